// The commands that start and stop jobs, verify and repair, and install.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <random>
#include <thread>

#include "core/engine/journal.hpp"
#include "core/jobfiles.hpp"
#include "core/json/json.hpp"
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

// What the page heard of a job's progress, in order.
struct HeardProgress {
  std::string phase;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t chunks_done = 0;
  std::uint64_t chunks_total = 0;
};

std::vector<HeardProgress> heard_progress(const std::vector<RecordedEvent>& events) {
  std::vector<HeardProgress> out;
  for (const auto& e : events) {
    if (e.name != "progress") continue;
    const auto v = core::json::parse(e.payload);
    const core::json::Value* p = v ? v->find("progress") : nullptr;
    if (p == nullptr) {
      ADD_FAILURE() << "progress event " << e.payload;
      continue;
    }
    out.push_back({*p->find("phase")->as_string(), *p->find("bytesDone")->as_u64(),
                   *p->find("bytesTotal")->as_u64(), *p->find("chunksDone")->as_u64(),
                   *p->find("chunksTotal")->as_u64()});
  }
  return out;
}

// Four chunks of 256 KiB that zstd cannot shrink; the last two come slowly:
// three quarters of each, then nothing until the stalls end. The page hears
// the bytes of the chunks in flight; a pause there and a resume, which
// fetches those two chunks again and no others, never make the bytes done
// or the total fall.
TEST_F(JobTest, ProgressCountsBytesInFlightAndNeverFallsOverAPause) {
  std::mt19937 generator(52);
  std::string data(1024 * 1024, '\0');
  for (char& c : data) c = static_cast<char>(generator());
  auto recipe = test::small_recipe(1, {{"game.bin", std::move(data)}});
  recipe.chunk_size = 256 * 1024;
  const auto build = publisher_.publish_build(recipe);
  offer(build, 1);
  ASSERT_EQ(build.chunks.size(), 4u);
  const std::uint64_t first_two = build.chunks[0].compressed_size + build.chunks[1].compressed_size;
  stall_chunks(build, 2, 4);

  ASSERT_EQ(h_.call("resume", R"({"gameId":"irm"})").json, "null");
  // The first two chunks stored, and bytes of the others counted.
  bool in_flight_heard = false;
  for (int i = 0; i < 3000 && !in_flight_heard; ++i) {
    const auto entry = job();
    in_flight_heard = entry && entry->progress && entry->progress->chunks_done == 2 &&
                      entry->progress->bytes_done > first_two;
    if (!in_flight_heard) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(h_.call("pause", R"({"gameId":"irm"})").json, "null");
  h_.wait_idle();
  h_.service().release_stalls();
  ASSERT_TRUE(in_flight_heard) << "no report counted the bytes of the chunks in flight";
  ASSERT_TRUE(job() && job()->paused);
  const std::size_t before_resume = heard_progress(h_.events()).size();

  ASSERT_EQ(h_.call("resume", R"({"gameId":"irm"})").json, "null");
  h_.wait_idle();
  ASSERT_TRUE(job() && job()->finished) << (job() && job()->error ? job()->error->detail : "");
  EXPECT_EQ(installed_build(), 1u);
  EXPECT_EQ(h_.service().count(build.chunks[0].service_path()), 1u);
  EXPECT_EQ(h_.service().count(build.chunks[2].service_path()), 2u);

  const auto heard = heard_progress(h_.events());
  std::size_t downloading_after_resume = 0;
  const HeardProgress* last = nullptr;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    const HeardProgress& p = heard[i];
    if (p.phase != "downloading") continue;
    SCOPED_TRACE(testing::Message() << "event " << i << ": " << p.bytes_done << " of "
                                    << p.bytes_total << ", chunks " << p.chunks_done);
    EXPECT_EQ(p.bytes_total, build.download_size);
    EXPECT_EQ(p.chunks_total, 4u);
    if (last != nullptr) {
      EXPECT_GE(p.bytes_done, last->bytes_done);
      EXPECT_GE(p.chunks_done, last->chunks_done);
    }
    last = &p;
    downloading_after_resume += i >= before_resume;
  }
  EXPECT_GT(downloading_after_resume, 0u);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->bytes_done, build.download_size);
  EXPECT_EQ(last->chunks_done, 4u);
}

// Four files of two chunks each that zstd cannot shrink; the chunks of the
// last two files come slowly: three quarters of each, then nothing until the
// stalls end. The player pauses once the first two files are staged beside
// the download. The paused job keeps the download's figures (its chunk count,
// and no less than it showed), not those of the staged files, which lag
// behind; the resumed job starts from them; the finished job gives the whole
// download, not its last run's share.
TEST_F(JobTest, APausedJobKeepsItsFiguresAndTheFinishedJobGivesTheWholeDownload) {
  std::mt19937 generator(56);
  std::vector<std::pair<std::string, std::string>> files;
  for (int f = 0; f < 4; ++f) {
    std::string data(128 * 1024, '\0');
    for (char& c : data) c = static_cast<char>(generator());
    files.emplace_back(fmt::format("f{}.bin", f), std::move(data));
  }
  auto recipe = test::small_recipe(1, files);
  recipe.chunk_size = 64 * 1024;
  const auto build = publisher_.publish_build(recipe);
  offer(build, 1);
  ASSERT_EQ(build.chunks.size(), 8u);
  std::uint64_t first_four = 0;
  for (std::size_t i = 0; i < 4; ++i) first_four += build.chunks[i].compressed_size;
  stall_chunks(build, 4, 8);
  const fs::path staging = h_.game_dir("irm") / ".vlt" / "staging";
  auto staged_whole = [&](const char* name) {
    std::error_code ec;
    return fs::file_size(staging / name, ec) == 128 * 1024 && !ec;
  };

  ASSERT_EQ(h_.call("resume", R"({"gameId":"irm"})").json, "null");
  bool ready = false;
  for (int i = 0; i < 3000 && !ready; ++i) {
    const auto entry = job();
    ready = entry && entry->progress && entry->progress->chunks_done == 4 &&
            entry->progress->bytes_done > first_four && staged_whole("f0.bin") &&
            staged_whole("f1.bin");
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The assembly has reported the two files it staged.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const core::JobProgress shown = *job()->progress;
  EXPECT_EQ(h_.call("pause", R"({"gameId":"irm"})").json, "null");
  h_.wait_idle();
  h_.service().release_stalls();
  ASSERT_TRUE(ready) << "the first two files were not staged beside the download";

  const auto paused = job();
  ASSERT_TRUE(paused && paused->paused && paused->progress);
  EXPECT_EQ(paused->progress->phase, core::JobPhase::downloading);
  EXPECT_EQ(paused->progress->chunks_done, 4u);
  EXPECT_EQ(paused->progress->chunks_total, 8u);
  EXPECT_GE(paused->progress->bytes_done, shown.bytes_done);
  EXPECT_EQ(paused->progress->bytes_total, build.download_size);
  // Nothing the page heard of the first run went below what it had shown.
  const auto first_run = heard_progress(h_.events());
  for (std::size_t i = 0; i < first_run.size(); ++i) {
    const HeardProgress& p = first_run[i];
    SCOPED_TRACE(testing::Message() << "event " << i << ": " << p.phase << " " << p.bytes_done
                                    << " of " << p.bytes_total);
    EXPECT_EQ(p.phase, "downloading");
    if (i > 0) {
      EXPECT_GE(p.bytes_done, first_run[i - 1].bytes_done);
    }
  }

  // The new job shows where the paused one stood, without a rate, until it
  // reports; its own reports never go below.
  ASSERT_EQ(h_.call("resume", R"({"gameId":"irm"})").json, "null");
  if (const auto resumed = job(); resumed && resumed->progress) {
    EXPECT_GE(resumed->progress->bytes_done, paused->progress->bytes_done);
    EXPECT_GE(resumed->progress->chunks_done, 4u);
    EXPECT_EQ(resumed->progress->bytes_total, build.download_size);
  } else {
    ADD_FAILURE() << "the resumed job shows nothing";
  }
  h_.wait_idle();
  const auto finished = job();
  ASSERT_TRUE(finished && finished->finished)
      << (finished && finished->error ? finished->error->detail : "");
  EXPECT_EQ(installed_build(), 1u);
  EXPECT_EQ(finished->message, fmt::format("Downloaded {:.1f} MB (4 files changed)",
                                           static_cast<double>(build.download_size) / 1048576.0));
  ASSERT_TRUE(finished->progress);
  EXPECT_EQ(finished->progress->phase, core::JobPhase::done);
  EXPECT_EQ(finished->progress->bytes_done, build.download_size);
  EXPECT_EQ(finished->progress->bytes_total, build.download_size);

  const auto all = heard_progress(h_.events());
  for (std::size_t i = first_run.size(); i < all.size(); ++i) {
    if (all[i].phase != "downloading") continue;
    SCOPED_TRACE(testing::Message() << "event " << i << ": " << all[i].bytes_done);
    EXPECT_GE(all[i].bytes_done, paused->progress->bytes_done);
    EXPECT_GE(all[i].chunks_done, 4u);
  }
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

// Whatever stands at journal.json and cannot be read, or names a path outside
// the game folder, keeps the game from starting and stops an update, and
// Verify and repair is the way out: once every file is found right, or
// rewritten, it is gone and the game starts. Nothing outside the folder is
// touched, nor is a game file the journal names beside such a path.
TEST_F(JobTest, AJournalThatCannotBeReadStopsPlayUntilVerifyAndRepair) {
  offer(publish(1, kFiles), 1);
  ASSERT_EQ(h_.call("update", R"({"gameId":"irm"})").json, "null");
  h_.wait_idle();
  ASSERT_EQ(installed_build(), 1u);
  // A newer build on offer: an update has something to do.
  offer(publish(2, {{"game.bin", "the game, improved"}}), 2);
  ASSERT_EQ(h_.call("refresh").json, "null");
  const fs::path dir = h_.game_dir("irm");
  const fs::path journal = dir / ".vlt/journal.json";
  const fs::path elsewhere = service_dir_ / "elsewhere.json";
  test::write_text(elsewhere, R"({"fromBuild":1,"toBuild":2,"backup":"backup/1","ops":[],)"
                              R"("removed":[]})");
  const fs::path victim = h_.library_dir().parent_path() / "outside/victim.txt";
  ASSERT_EQ((dir / "../../outside/victim.txt").lexically_normal(), victim);
  test::write_text(victim, "not the game's");
  // Undone last to first, the game's own files would go before the refusal.
  const auto leading_out = [&](const std::string& path) {
    core::Journal j{1, 2, "backup/1", {{path, false}}, {}};
    for (const auto& [file, text] : kFiles) j.ops.push_back({file, false});
    test::write_text(journal, core::journal_to_json(j));
  };
  struct Kind {
    const char* name;
    std::function<void()> make;
  };
  const Kind kinds[] = {
      {"damaged", [&] { test::write_text(journal, "{\"fromBuild\": 1,"); }},
      {"larger than any journal",
       [&] {
         test::write_text(journal, "{}");
         fs::resize_file(journal, 2ull << 40);  // sparse
       }},
      {"a folder", [&] { test::write_text(journal / "inside", "x"); }},
      {"a link", [&] { fs::create_symlink(elsewhere, journal); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); }},
      {"a path out of the folder", [&] { leading_out("../../outside/victim.txt"); }},
      {"an absolute path", [&] { leading_out(victim.string()); }},
  };
  const std::string refusal =
      other("an update was interrupted; open the launcher to finish it, or run Verify and repair");
  std::size_t starts = 0;
  const auto play_then_end = [&] {
    ASSERT_EQ(h_.call("play", R"({"gameId":"irm"})").json, "null");
    auto child = h_.platform().child(starts++);
    {
      std::lock_guard lock(child->mutex);
      child->status = {ChildStatus::State::exited, 0};
    }
    h_.wait_idle();
  };
  for (const auto& kind : kinds) {
    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", kind.name, damaged ? "a damaged file" : "intact"));
      kind.make();
      if (damaged) test::write_text(dir / "data/a.pak", "level 1");
      EXPECT_EQ(h_.call("play", R"({"gameId":"irm"})").json, refusal);
      const auto before = test::game_tree(dir);

      // The start's recovery and an update stop there, touching nothing;
      // the update says the way out.
      EXPECT_FALSE(core::recover_at_start(dir));
      ASSERT_EQ(h_.call("update", R"({"gameId":"irm"})").json, "null");
      h_.wait_idle();
      ASSERT_TRUE(job() && job()->error);
      EXPECT_THAT(job()->error->message, HasSubstr("run Verify and repair"));
      EXPECT_EQ(installed_build(), 1u);
      EXPECT_EQ(test::game_tree(dir), before);
      EXPECT_TRUE(fs::exists(fs::symlink_status(journal)));

      ASSERT_EQ(h_.call("verify_repair", R"({"gameId":"irm"})").json, "null");
      h_.wait_idle();
      ASSERT_TRUE(job());
      EXPECT_EQ(job()->error, std::nullopt) << job()->error->message;
      EXPECT_EQ(job()->message, damaged
                                    ? "Repaired 1 damaged or missing file(s); downloaded 0.0 MB."
                                    : "All 3 files are intact.");
      EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
      EXPECT_EQ(test::game_tree(dir), test::BuildTree(kFiles.begin(), kFiles.end()));
      play_then_end();
    }
  }
  EXPECT_EQ(test::read_text(elsewhere).substr(0, 13), R"({"fromBuild":)");  // never followed
  EXPECT_EQ(test::read_text(victim), "not the game's");
  EXPECT_EQ(h_.platform().starts().size(), starts);
}

// A signature larger than any the service sends is neither read nor kept: the
// repair writes the empty one back, as for a missing one.
TEST_F(JobTest, RepairOverASignatureLargerThanAnySignature) {
  offer(publish(1, kFiles), 1);
  ASSERT_EQ(h_.call("update", R"({"gameId":"irm"})").json, "null");
  h_.wait_idle();
  const fs::path dir = h_.game_dir("irm");
  fs::resize_file(dir / ".vlt/manifest.json.sig", 2ull << 40);  // sparse
  fs::remove(dir / "game.bin");
  ASSERT_EQ(h_.call("verify_repair", R"({"gameId":"irm"})").json, "null");
  h_.wait_idle();
  ASSERT_TRUE(job());
  EXPECT_EQ(job()->error, std::nullopt) << job()->error->message;
  EXPECT_EQ(job()->message, "Repaired 1 damaged or missing file(s); downloaded 0.0 MB.");
  EXPECT_EQ(fs::file_size(dir / ".vlt/manifest.json.sig"), 0u);
  EXPECT_EQ(test::game_tree(dir), test::BuildTree(kFiles.begin(), kFiles.end()));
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

// A folder or path text holding a NUL: every file call would take only the
// text before it, so a game would go into (and an uninstall that removes
// saves would empty) a folder the player never chose. Every command that
// takes a path refuses it, before anything is stored, created or removed.
TEST_F(JobTest, APathTextHoldingANulIsRefusedByEveryCommandThatTakesOne) {
  offer(publish(1, kFiles), 1);
  ASSERT_EQ(h_.call("refresh").json, "null");
  const fs::path library = service_dir_ / "empty-lib";
  test::write_text(library / "mine.txt", "a player's file");
  const auto text = [&](std::string_view tail) {
    return core::json::to_json(library.string() + std::string(tail));
  };
  const std::string cut = text(std::string_view("\0/junk", 6));
  const std::string at_end = text(std::string_view("\0", 1));
  struct Case {
    std::string command;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"install", R"({"args":{"gameId":"irm","libraryDir":)" + cut + "}}"},
      {"install", R"({"args":["irm",)" + at_end + "]}"},
      {"save_settings", R"({"settings":{"libraryDir":)" + cut + "}}"},
      {"save_settings", R"({"settings":{"games":{"irm":{"installDir":)" + at_end + "}}}}"},
      {"free_space", R"({"path":)" + cut + "}"},
  };
  const core::Settings before = *h_.app().settings.lock();
  h_.clear_events();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto reply = h_.call(c.command, c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_THAT(reply.json, HasSubstr("cannot be used as a path: it holds a NUL character"));
    h_.wait_idle();
    EXPECT_EQ(*h_.app().settings.lock(), before);
    EXPECT_EQ(job(), std::nullopt);
    EXPECT_EQ(test::game_tree(library, test::TreeFolders::yes),
              (test::BuildTree{{"mine.txt", "a player's file"}}));
  }
  EXPECT_FALSE(fs::exists(h_.data_dir() / "settings.json"));
  EXPECT_TRUE(h_.events().empty());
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
