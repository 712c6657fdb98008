// The commands that start and stop jobs, verify and repair, and install.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/jobfiles.hpp"
#include "core/settings.hpp"
#include "tests/integration/install_fixture.hpp"
#include "tests/integration/job_fixture.hpp"

namespace vlt::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string other(std::string_view text) {
  return fmt::format(R"({{"detail":"{0}","kind":"other","message":"{0}","retryable":false}})",
                     text);
}

const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"game.bin", "the game itself"}, {"data/a.pak", "level one"}, {"data/b.pak", "level two"}};

TEST_F(JobTest, PauseThenResumeStartsANewJobThatFinishes) {
  // Without a job: the page is told all the same.
  EXPECT_EQ(h_.call("pause", R"({"gameId":"irm"})").json, "null");
  EXPECT_EQ(h_.event_names(), Names{"state-changed"});

  offer(publish(1, kFiles), 1);
  ProgressGate gate(h_, "downloading");
  ASSERT_EQ(h_.call("resume", R"({"gameId":"irm"})").json, "null");  // nothing installed
  gate.wait_reached();
  EXPECT_EQ(job()->kind, "installing");
  const auto old_token = job()->token;
  EXPECT_EQ(h_.call("pause", R"({"gameId":"irm"})").json, "null");
  gate.open();
  h_.wait_idle();
  auto entry = job();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->paused);
  EXPECT_FALSE(entry->finished);
  EXPECT_EQ(entry->error, std::nullopt);
  EXPECT_THAT(log_.messages(log::Level::info, kCommandsTarget),
              ::testing::Contains("installing irm: paused"));

  ASSERT_EQ(h_.call("resume", R"({"gameId":"irm"})").json, "null");
  entry = job();
  EXPECT_FALSE(entry->paused);
  EXPECT_FALSE(entry->token.is_cancelled());
  h_.wait_idle();
  EXPECT_TRUE(job()->finished);
  EXPECT_EQ(installed_build(), 1u);
  EXPECT_TRUE(old_token.is_cancelled());

  // Installed now: resume updates.
  ASSERT_EQ(h_.call("resume", R"({"gameId":"irm"})").json, "null");
  EXPECT_EQ(job()->kind, "updating");
  h_.wait_idle();
}

TEST_F(JobTest, UpdateAndResumeCarryTheStartRefusals) {
  h_.app().settings.lock()->offline_mode = true;
  for (const char* command : {"update", "resume"}) {
    SCOPED_TRACE(command);
    const auto reply = h_.call(command, R"({"gameId":"irm"})");
    EXPECT_FALSE(reply.ok);
    EXPECT_THAT(reply.json, HasSubstr(R"("kind":"offlineMode")"));
  }
  EXPECT_TRUE(h_.events().empty());
  EXPECT_EQ(job(), std::nullopt);
}

TEST_F(JobTest, VerifyFindsAnIntactGameThenRepairsExactlyTheDamage) {
  const auto build = publish(1, kFiles);
  offer(build, 1);
  ASSERT_EQ(h_.call("update", R"({"gameId":"irm"})").json, "null");
  h_.wait_idle();
  ASSERT_EQ(installed_build(), 1u);

  // Neither consent nor online mode is needed.
  h_.app().settings.lock()->consent.accepted_version = 0;
  ASSERT_EQ(h_.call("verify_repair", R"({"gameId":"irm"})").json, "null");
  h_.wait_idle();
  auto entry = job();
  EXPECT_EQ(entry->kind, "verifying");
  EXPECT_TRUE(entry->finished);
  EXPECT_EQ(entry->message, "All 3 files are intact.");
  auto installed = core::read_installed_state(h_.game_dir("irm"));
  ASSERT_TRUE(installed && *installed);
  EXPECT_TRUE((*installed)->state.last_verified_at.has_value());

  const fs::path dir = h_.game_dir("irm");
  test::write_text(dir / "game.bin", "the game, hacked");
  fs::remove(dir / "data/a.pak");
  fs::remove(dir / "data/b.pak");
  fs::remove(dir / ".vlt/manifest.json.sig");
  h_.hooks().calls();
  const auto notified = h_.hooks().calls().size();
  ASSERT_EQ(h_.call("verify_repair", R"({"gameId":"irm"})").json, "null");
  h_.wait_idle();
  entry = job();
  EXPECT_TRUE(entry->finished);
  EXPECT_EQ(entry->error, std::nullopt);
  EXPECT_EQ(entry->message, "Repaired 3 damaged or missing file(s); downloaded 0.0 MB.");
  EXPECT_EQ(test::game_tree(dir), test::BuildTree(kFiles.begin(), kFiles.end()));
  EXPECT_TRUE(fs::exists(dir / ".vlt/manifest.json.sig"));
  EXPECT_EQ(test::read_text(dir / ".vlt/manifest.json.sig"), "");
  EXPECT_EQ(h_.hooks().calls().size(), notified);  // a verify is never announced
}

TEST_F(JobTest, VerifyRefusalsAndFailures) {
  // Not installed: the job fails with notInstalled.
  ASSERT_EQ(h_.call("verify_repair", R"({"gameId":"irm"})").json, "null");
  h_.wait_idle();
  ASSERT_TRUE(job() && job()->error);
  EXPECT_EQ(job()->error->kind, "notInstalled");
  EXPECT_TRUE(job()->finished);

  // While an install runs: busy, the install untouched.
  offer(publish(1, kFiles), 1);
  ProgressGate gate(h_, "downloading");
  ASSERT_EQ(h_.call("update", R"({"gameId":"irm"})").json, "null");
  gate.wait_reached();
  const auto reply = h_.call("verify_repair", R"({"gameId":"irm"})");
  EXPECT_FALSE(reply.ok);
  EXPECT_THAT(reply.json, HasSubstr(R"("kind":"busy")"));
  EXPECT_EQ(job()->kind, "updating");
  gate.open();
  h_.wait_idle();
  EXPECT_EQ(installed_build(), 1u);
}

TEST_F(JobTest, SetChannelSavesAndSwitchesOnlyAnInstalledGame) {
  EXPECT_EQ(h_.call("set_channel", R"({"gameId":"irm","channel":"Stable"})").json,
            other("unknown channel"));
  EXPECT_TRUE(h_.app().settings.lock()->games.empty());

  // Not installed: only saved.
  EXPECT_EQ(h_.call("set_channel", R"({"gameId":"irm","channel":"stable"})").json, "null");
  EXPECT_EQ(h_.app().settings.lock()->games.at("irm").channel, "stable");
  EXPECT_EQ(core::load_settings(h_.data_dir(), h_.env()).games.at("irm").channel, "stable");
  EXPECT_EQ(job(), std::nullopt);
  EXPECT_EQ(h_.event_names(), Names{"state-changed"});

  const auto stable = publish(1, kFiles);
  const auto alpha =
      publisher_.publish_build(test::small_recipe(2, {{"game.bin", "the alpha game"}}, "alpha"));
  test::CatalogRecipe recipe;
  recipe.sequence = 1;
  auto game = test::game_offering(stable);
  game.channels["alpha"].latest = alpha;
  recipe.games = {game};
  publisher_.publish_catalog(recipe);
  ASSERT_EQ(h_.call("update", R"({"gameId":"irm"})").json, "null");
  h_.wait_idle();
  ASSERT_EQ(installed_build(), 1u);

  // Installed and offline: the refusal, but the channel is kept.
  h_.clear_events();
  h_.app().settings.lock()->offline_mode = true;
  auto reply = h_.call("set_channel", R"({"gameId":"irm","channel":"alpha"})");
  EXPECT_THAT(reply.json, HasSubstr(R"("kind":"offlineMode")"));
  EXPECT_EQ(h_.app().settings.lock()->games.at("irm").channel, "alpha");
  EXPECT_TRUE(h_.events().empty());

  // Installed: the switch starts, confirmed.
  h_.app().settings.lock()->offline_mode = false;
  EXPECT_EQ(h_.call("set_channel", R"({"gameId":"irm","channel":"alpha"})").json, "null");
  h_.wait_idle();
  ASSERT_TRUE(job());
  EXPECT_EQ(job()->error, std::nullopt);
  EXPECT_EQ(installed_build(), 2u);
  EXPECT_EQ(test::game_tree(h_.game_dir("irm")), (test::BuildTree{{"game.bin", "the alpha game"}}));
}

// The target folder rules, with offline mode on so that no job runs: an
// accepted folder is stored and the start is refused for offline mode.
TEST_F(JobTest, InstallTargetFolderRules) {
  h_.app().settings.lock()->offline_mode = true;
  struct Case {
    const char* name;
    std::function<void(const fs::path& target)> make;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, true},
      {"empty", [](const fs::path& t) { fs::create_directories(t); }, true},
      {"only saves",
       [](const fs::path& t) {
         test::write_text(t / "SAVED" / "slot", "x");
         test::write_text(t / "Profile" / "Saved" / "slot", "x");
       },
       true},
      {"an unrelated file", [](const fs::path& t) { test::write_text(t / "notes.txt", "x"); },
       false},
      {"a save folder and a file",
       [](const fs::path& t) {
         test::write_text(t / "Saved" / "slot", "x");
         test::write_text(t / "notes.txt", "x");
       },
       false},
      {"a launcher folder",
       [](const fs::path& t) {
         test::write_text(t / "notes.txt", "x");
         fs::create_directories(t / ".vlt");
       },
       true},
      {"an interrupted install",
       [](const fs::path& t) {
         test::write_text(t / "game.bin", "half");
         fs::create_directories(t / ".vlt");
         test::write_text(t / ".vlt" / "job.json", "{}");
       },
       true},
      {"a file at the target", [](const fs::path& t) { test::write_text(t, "x"); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path library = service_dir_ / ("lib" + std::to_string(++n));
    const fs::path target = library / "irm";
    fs::create_directories(library);
    c.make(target);
    h_.app().settings.lock()->games.clear();
    const auto reply = h_.call(
        "install",
        fmt::format(R"({{"args":{{"gameId":"irm","libraryDir":"  {}\t"}}}})", library.string()));
    if (c.accepted) {
      EXPECT_THAT(reply.json, HasSubstr(R"("kind":"offlineMode")"));
      EXPECT_EQ(h_.app().settings.lock()->games.at("irm").install_dir, target.string());
      EXPECT_EQ(core::load_settings(h_.data_dir(), h_.env()).games.at("irm").install_dir,
                target.string());
    } else {
      EXPECT_EQ(reply.json,
                other(target.string() + " already has files in it. Pick an empty folder."));
      EXPECT_TRUE(h_.app().settings.lock()->games.empty());
    }
  }
  EXPECT_TRUE(h_.events().empty());
}

TEST_F(JobTest, InstallArgumentForms) {
  h_.app().settings.lock()->offline_mode = true;
  struct Case {
    std::string args;
    std::string error;  // empty: taken (the start then meets offline mode)
  };
  const std::vector<Case> cases = {
      {R"({"args":["irm",null]})", ""},
      {R"({"args":{"gameId":"irm"}})", ""},
      {R"({"args":{"gameId":"irm","libraryDir":" \u3000 "}})", ""},
      {R"({"args":["irm"]})", "expected struct InstallArgs with 2 elements"},
      {R"({"args":["irm",null,"x"]})", "expected fewer elements"},
      {R"({"args":{"libraryDir":null}})", "missing field `gameId`"},
      {R"({"args":{"gameId":"irm","libraryDir":3}})", "invalid type"},
      {R"({"args":"irm"})", "invalid type"},
      {R"({})", "missing required key args"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto reply = h_.call("install", c.args);
    EXPECT_FALSE(reply.ok);
    if (c.error.empty()) {
      EXPECT_THAT(reply.json, HasSubstr(R"("kind":"offlineMode")"));
    } else {
      EXPECT_THAT(reply.json, StartsWith("\"invalid args `args` for command `install`: "));
      EXPECT_THAT(reply.json, HasSubstr(c.error));
    }
  }
  // Blanks and null keep the configured folder.
  EXPECT_TRUE(h_.app().settings.lock()->games.empty());
  EXPECT_EQ(h_.call("install", R"({"args":["../x",null]})").json, other("unknown game"));
}

TEST_F(JobTest, InstallIntoAChosenLibraryRunsToTheEnd) {
  offer(publish(1, kFiles), 1);
  ASSERT_EQ(h_.call("refresh").json, "null");  // the game's default channel comes from it
  const fs::path library = service_dir_ / "Chosen";
  ASSERT_EQ(h_.call("install", fmt::format(R"({{"args":["irm","{}"]}})", library.string())).json,
            "null");
  h_.wait_idle();
  EXPECT_TRUE(job()->finished);
  EXPECT_EQ(job()->error, std::nullopt);
  EXPECT_EQ(test::game_tree(library / "irm"), test::BuildTree(kFiles.begin(), kFiles.end()));
  EXPECT_FALSE(fs::exists(h_.game_dir("irm")));
}

}  // namespace
}  // namespace vlt::app
