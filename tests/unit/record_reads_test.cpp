// Every record the launcher reads by name, with something other than a
// regular file at that name (a named pipe above all, which a blocking open
// would wait on for good): read at once as unreadable, the record's own
// fallback taken, and the data folder's records named for the log.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "app/desktop/start.hpp"
#include "core/durable.hpp"
#include "core/installed.hpp"
#include "core/jobfiles.hpp"
#include "core/layout.hpp"
#include "core/ops/game_dir.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/env.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "tests/support/planted.hpp"
#include "tests/support/publisher.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `read` on a thread of its own. One still waiting after 20 s fails the
// test, and writers that come and go at `pipe` then let it end, so that the
// test ends even when the fault is back.
template <typename F>
auto read_within_bound(const fs::path& pipe, F read) {
  auto done = std::async(std::launch::async, std::move(read));
  if (done.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << pipe << ": the read still waits on what stands there";
    while (done.wait_for(100ms) != std::future_status::ready) {
      const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
  }
  return done.get();
}

std::string unread_note(const fs::path& at) {
  return fmt::format("{} is not a regular file: left unread", at.string());
}

constexpr test::Planted kNotFiles[] = {test::Planted::fifo, test::Planted::socket,
                                       test::Planted::folder};

TEST(RecordReadsTest, TheDataFoldersRecordsGiveTheirFallbackAndANote) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  core::platform::MapEnv env;
  test::Publisher publisher(tmp / "service");
  test::CatalogRecipe recipe;
  test::GameRecipe game;
  game.id = "irm";
  recipe.games.push_back(game);
  const auto published = publisher.publish_catalog(recipe);
  const auto keys = publisher.trusted_keys();

  struct Case {
    std::string name;
    // Whether the read, with the entry at `name`, gave the record's fallback.
    std::function<bool(core::RecordNotes&)> read;
  };
  const Case cases[] = {
      {"settings.json",
       [&](core::RecordNotes& notes) {
         core::Settings read = core::load_settings(data, env, &notes);
         core::Settings defaults = core::default_settings(env);
         defaults.install_id = read.install_id;
         return read == defaults && read.install_id.size() == 32;
       }},
      {"state.json",
       [&](core::RecordNotes& notes) {
         return core::load_launcher_state(data / "state.json", &notes) == core::LauncherState{};
       }},
      {"catalog-cache.json",
       [&](core::RecordNotes& notes) {
         test::write_text(data / "catalog-cache.json.sig", published.signature_bytes);
         return !app::load_cached_catalog(data, keys, &notes);
       }},
      {"catalog-cache.json.sig",
       [&](core::RecordNotes& notes) {
         test::write_text(data / "catalog-cache.json", published.bytes);
         return !app::load_cached_catalog(data, keys, &notes);
       }},
  };
  for (const auto& c : cases) {
    for (const test::Planted what : kNotFiles) {
      SCOPED_TRACE(fmt::format("{} at {}", test::planted_name(what), c.name));
      fs::remove_all(data);
      fs::create_directories(data);
      int socket_fd = -1;
      test::plant_entry(what, data / c.name, {}, socket_fd);
      core::RecordNotes notes;
      EXPECT_TRUE(read_within_bound(data / c.name, [&] { return c.read(notes); }));
      EXPECT_EQ(notes, std::vector<std::string>{unread_note(data / c.name)});
      if (socket_fd >= 0) ::close(socket_fd);
    }
  }
  // A record missing or broken is left silently, as before.
  fs::remove_all(data);
  test::write_text(data / "state.json", "{");
  core::RecordNotes notes;
  EXPECT_EQ(core::load_launcher_state(data / "state.json", &notes), core::LauncherState{});
  (void)core::load_settings(data, env, &notes);
  EXPECT_FALSE(app::load_cached_catalog(data, keys, &notes));
  EXPECT_TRUE(notes.empty());
}

// A save that merges with the file's current bytes finds nothing there and
// puts a real record in the pipe's place.
TEST(RecordReadsTest, AMergingSaveReplacesAPipeWithoutWaitingOnIt) {
  test::TempDir tmp;
  const fs::path state = tmp / "data" / "state.json";
  fs::create_directories(state.parent_path());
  ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
  std::optional<std::string> seen = "not called";
  auto saved = read_within_bound(state, [&] {
    return core::update_text_atomic(state, [&](std::optional<std::string> current) {
      seen = std::move(current);
      return std::string("{}");
    });
  });
  ASSERT_TRUE(saved) << saved.error().debug();
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state)));
  EXPECT_EQ(test::read_text(state), "{}");
}

// The records of a game's `.vlt` folder: unreadable at once, with the
// system's kind and the context "io", or their own fallback.
TEST(RecordReadsTest, AGameFoldersRecordsAreUnreadableAtOnce) {
  test::TempDir tmp;
  const fs::path game = tmp / "game";
  const fs::path vlt = game / ".vlt";
  const std::string manifest =
      R"({"schemaVersion":1,"gameId":"irm","channel":"stable","buildId":12,"version":"1.2",)"
      R"("releasedAt":"t","launch":{"exe":"bin/game"},"installSizeBytes":0,)"
      R"("downloadSizeBytes":0,"files":[]})";
  const std::string installed =
      R"({"schemaVersion": 1, "gameId": "irm", "channel": "stable", "buildId": 12,)"
      R"( "version": "1.2", "installedAt": "2030-01-02T03:04:05Z", "networkCompatId": ""})";

  // An io error whose text the caller shows with the context "io".
  const auto unreadable = [](const auto& result) {
    return !result && result.error().kind() == core::ErrorKind::io &&
           result.error().text().starts_with("io: ");
  };
  struct Case {
    std::string_view name;
    std::function<bool(const core::platform::Dir&)> read;
  };
  const Case cases[] = {
      {core::kInstalledName,
       [&](const core::platform::Dir& d) { return unreadable(core::read_installed_state(d)); }},
      {core::kManifestName,
       [&](const core::platform::Dir& d) { return unreadable(core::read_installed_state(d)); }},
      {core::kJobStateName,
       [](const core::platform::Dir& d) { return !core::read_job_state(d).has_value(); }},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (std::string_view name :
       {core::kManifestName, core::kSignatureName, core::kPreviousManifestName,
        core::kJobManifestName, core::kJobSignatureName, core::kJournalName}) {
    all.push_back({name, [name, &unreadable](const core::platform::Dir& d) {
                     return unreadable(core::read_vlt_record(d, name, core::kRecordMaxBytes, "x"));
                   }});
  }
  for (const auto& c : all) {
    for (const test::Planted what : kNotFiles) {
      SCOPED_TRACE(fmt::format("{} at {}", test::planted_name(what), c.name));
      fs::remove_all(game);
      test::write_text(vlt / core::kInstalledName, installed);
      test::write_text(vlt / core::kManifestName, manifest);
      test::write_text(vlt / core::kJobStateName, "{}");
      int socket_fd = -1;
      test::plant_entry(what, vlt / c.name, {}, socket_fd);
      auto dir = core::platform::Dir::open(vlt);
      ASSERT_TRUE(dir);
      EXPECT_TRUE(read_within_bound(vlt / c.name, [&] { return c.read(*dir); }));
      if (socket_fd >= 0) ::close(socket_fd);
    }
  }
}

}  // namespace
}  // namespace vlt
