// The data folder's records saved by the real commands, with something other
// than a regular file where a save writes (a named pipe above all, which a
// blocking open would wait on for good; a link, which it would write
// through): the command answers, the record is a whole regular file of ours
// and what a link pointed to is untouched. And game ids no record should
// keep: refused before anything is saved.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "core/folders.hpp"
#include "core/log/log.hpp"
#include "core/platform/fs.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "tests/support/command_harness.hpp"
#include "tests/support/planted.hpp"
#include "tests/support/publisher.hpp"
#include "tests/support/replies.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt {
namespace {
namespace fs = std::filesystem;

class RecordWritesTest : public ::testing::Test {
 protected:
  RecordWritesTest() {
    h_.service().serve_folder(publisher_.root());
    h_.app().settings.lock()->consent.accepted_version = 1;
    test::CatalogRecipe recipe;
    test::GameRecipe game;
    game.id = "irm";
    recipe.games.push_back(game);
    published_ = publisher_.publish_catalog(recipe);
  }

  const fs::path& data() const { return h_.data_dir(); }

  test::CommandHarness h_;
  test::TempDir tmp_;
  test::Publisher publisher_{tmp_ / "service", h_.release_key(), h_.dev_key()};
  test::PublishedCatalog published_;
};

constexpr test::Planted kPlanted[] = {test::Planted::fifo, test::Planted::link,
                                      test::Planted::folder, test::Planted::socket};

TEST_F(RecordWritesTest, ASaveReplacesWhateverStandsWhereItWritesAndNeverWaitsOnIt) {
  const core::platform::MapEnv env;
  const auto settings_saved = [&] {
    const core::Settings read = core::load_settings(data(), env);
    return read.consent.accepted_version == 1 && read.games.contains("irm") &&
           !read.games.at("irm").auto_update;
  };
  const auto state_saved = [&] {
    return core::load_launcher_state(data() / "state.json").update_when_closed ==
           std::vector<std::string>{"irm"};
  };
  const auto cache_saved = [&] {
    return core::platform::read_file(data() / "catalog-cache.json") == published_.bytes &&
           core::platform::read_file(data() / "catalog-cache.json.sig") ==
               published_.signature_bytes;
  };
  struct Case {
    std::string at;  // the entry's name in the data folder
    std::string command;
    std::string args;
    std::string record;
    std::function<bool()> saved;
  };
  const std::string auto_update = R"({"gameId":"irm","on":false})";
  const std::string when_closed = R"({"gameId":"irm"})";
  const Case cases[] = {
      // The temporary files the saves write through, and their locks.
      {"settings.tmp", "set_auto_update", auto_update, "settings.json", settings_saved},
      {"settings.lock", "set_auto_update", auto_update, "settings.json", settings_saved},
      {"state.tmp", "update_when_closed", when_closed, "state.json", state_saved},
      {"state.lock", "update_when_closed", when_closed, "state.json", state_saved},
      {"catalog-cache.tmp", "refresh", "{}", "catalog-cache.json", cache_saved},
      {"catalog-cache.json.tmp", "refresh", "{}", "catalog-cache.json.sig", cache_saved},
      // The catalogue cache itself, which was once written in place.
      {"catalog-cache.json", "refresh", "{}", "catalog-cache.json", cache_saved},
      {"catalog-cache.json.sig", "refresh", "{}", "catalog-cache.json.sig", cache_saved},
  };
  const fs::path victim = tmp_ / "elsewhere" / "own.txt";
  for (const auto& c : cases) {
    for (const test::Planted what : kPlanted) {
      // A folder at a record's own name may hold the player's files: it is
      // left alone, and that record's save fails (and is logged) instead.
      if (what == test::Planted::folder && c.at == c.record) continue;
      SCOPED_TRACE(fmt::format("{} at {}", test::planted_name(what), c.at));
      ASSERT_TRUE(data().string().starts_with(fs::temp_directory_path().string())) << data();
      fs::remove_all(data());
      fs::create_directories(data());
      test::write_text(victim, "a file of the player's");
      int socket_fd = -1;
      test::plant_entry(what, data() / c.at, victim, socket_fd);

      const auto reply = test::finish_within_bound(c.command, {data() / c.at},
                                                   [&] { return h_.call(c.command, c.args); });
      EXPECT_EQ(reply.json, "null");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data() / c.record)));
      EXPECT_TRUE(c.saved());
      EXPECT_EQ(test::read_text(victim), "a file of the player's");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(victim)));
      // What was there went as itself: only a file of ours, or nothing, stands there.
      const auto left = fs::symlink_status(data() / c.at).type();
      EXPECT_TRUE(left == fs::file_type::not_found || left == fs::file_type::regular);
      if (socket_fd >= 0) ::close(socket_fd);
    }
  }
}

// An id of 1 MiB was once saved into settings.json and state.json, so that the
// next start found both past their bound and lost consent, every game's
// settings and the catalogue floor.
TEST_F(RecordWritesTest, AGameIdLongerThanAnyFolderNameIsRefusedAndNothingIsSaved) {
  ASSERT_EQ(h_.call("set_auto_update", R"({"gameId":"irm","on":false})").json, "null");
  ASSERT_EQ(h_.call("update_when_closed", R"({"gameId":"irm"})").json, "null");
  ASSERT_EQ(h_.call("refresh").json, "null");
  const std::string settings_before = test::read_text(data() / "settings.json");
  const std::string state_before = test::read_text(data() / "state.json");

  for (const std::size_t length : {core::kMaxGameIdBytes + 1, std::size_t{1} << 20}) {
    const std::string id(length, 'a');
    const std::string refusal =
        test::other_reply(fmt::format("game id too long: {} bytes (at most 255)", length));
    struct Case {
      std::string command;
      std::string args;
    } cases[] = {
        {"set_auto_update", fmt::format(R"({{"gameId":"{}","on":true}})", id)},
        {"set_channel", fmt::format(R"({{"gameId":"{}","channel":"stable"}})", id)},
        {"update_when_closed", fmt::format(R"({{"gameId":"{}"}})", id)},
        {"dismiss_update", fmt::format(R"({{"gameId":"{}"}})", id)},
        {"install", fmt::format(R"({{"args":{{"gameId":"{}","libraryDir":"{}"}}}})", id,
                                (tmp_ / "Games").string())},
        {"save_settings",
         fmt::format(R"({{"settings":{{"games":{{"irm":{{}},"{}":{{"channel":"stable"}}}}}}}})",
                     id)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} with an id of {} bytes", c.command, length));
      const auto reply = h_.call(c.command, c.args);
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.json, refusal);
      // Compared whole, shown only as whether they match: a regression would
      // print megabytes.
      EXPECT_TRUE(test::read_text(data() / "settings.json") == settings_before);
      EXPECT_TRUE(test::read_text(data() / "state.json") == state_before);
      EXPECT_FALSE(h_.app().settings.lock()->games.contains(id));
      EXPECT_TRUE(h_.app().state.lock()->update_when_closed == std::vector<std::string>{"irm"});
    }
  }
  EXPECT_FALSE(fs::exists(tmp_ / "Games"));

  // The longest id is kept, and read back by the next start.
  const std::string longest(core::kMaxGameIdBytes, 'a');
  ASSERT_EQ(
      h_.call("set_auto_update", fmt::format(R"({{"gameId":"{}","on":false}})", longest)).json,
      "null");
  ASSERT_EQ(h_.call("update_when_closed", fmt::format(R"({{"gameId":"{}"}})", longest)).json,
            "null");
  const core::Settings read = core::load_settings(data(), core::platform::MapEnv{});
  EXPECT_EQ(read.consent.accepted_version, 1u);
  EXPECT_TRUE(read.games.contains(longest));
  const core::LauncherState state = core::load_launcher_state(data() / "state.json");
  EXPECT_EQ(state.update_when_closed, (std::vector<std::string>{"irm", longest}));
  EXPECT_EQ(state.catalog_sequence, 1u);
}

// Whatever else makes a record larger than its reader takes (a folder text of
// megabytes): the save fails, is logged, and the file on disk stays the one
// the next start can read.
TEST_F(RecordWritesTest, ARecordLargerThanItsReaderTakesIsNeverWritten) {
  ASSERT_EQ(h_.call("set_auto_update", R"({"gameId":"irm","on":false})").json, "null");
  const std::string before = test::read_text(data() / "settings.json");
  log::Capture capture;
  const std::string huge(1u << 20, 'x');
  const auto reply =
      h_.call("save_settings", fmt::format(R"({{"settings":{{"libraryDir":"/{}"}}}})", huge));
  EXPECT_TRUE(reply.ok);
  EXPECT_TRUE(test::read_text(data() / "settings.json") == before);
  EXPECT_EQ(core::load_settings(data(), core::platform::MapEnv{}).consent.accepted_version, 1u);
  const auto errors = capture.messages(log::Level::error, "vlt_launcher::state");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("saving settings failed: ")) << errors[0];
  EXPECT_NE(errors[0].find("settings.json would hold"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace vlt
