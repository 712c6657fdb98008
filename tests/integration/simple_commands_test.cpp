/*
 * Integration tests that drive the launcher's commands through CommandHarness by name with JSON
 * argument strings, then check the JSON reply, the in-memory settings and launcher state, the
 * files reloaded from the data folder, the emitted events and the fake platform's records. Errors
 * are compared as whole strings built by other(), so key order and wording matter. A few tests
 * swap in a real LinuxPlatform running small shell scripts as the opener, to show that an opener
 * failing after the command already replied still reaches the log and the page.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "app/events.hpp"
#include "app/linux/platform.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "tests/support/command_harness.hpp"

namespace vlt::app {
namespace {

using test::CommandHarness;
using Names = std::vector<std::string>;

// Builds the error record a command replies for a failure of kind "other", with detail and message
// both set to text and retryable false. The doubled braces are fmt escapes for literal braces, and
// the keys are in the order the reply string is expected to have.
std::string other(std::string_view text) {
  return fmt::format(R"({{"detail":"{0}","kind":"other","message":"{0}","retryable":false}})",
                     text);
}

// One-game catalogue whose only channel is "beta", holding build `latest`; default_channel is
// stored as given, even if it names a channel not in the map.
core::Catalog catalog_with(std::string id, std::string default_channel, std::uint64_t latest) {
  core::GameEntry game;
  game.id = std::move(id);
  game.display_name = "Zed";
  game.default_channel = std::move(default_channel);
  core::ChannelInfo info;
  info.latest_build = latest;
  game.channels["beta"] = info;
  core::Catalog catalog;
  catalog.schema_version = 1;
  catalog.games.push_back(std::move(game));
  return catalog;
}

// The seed snapshot lists three games and the harness service's base URL, and reading it emits
// nothing. quit replies null and asks the shell to exit exactly once, with code 0.
TEST(SimpleCommandsTest, GetSnapshotAndQuit) {
  CommandHarness h;
  const auto snap = h.call("get_snapshot");
  ASSERT_TRUE(snap.ok);
  const auto value = core::json::parse(snap.json);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->find("games")->as_array()->size(), 3u);
  EXPECT_EQ(*value->find("baseUrl")->as_string(), h.service().base_url());
  EXPECT_TRUE(h.event_names().empty());

  EXPECT_EQ(h.call("quit").json, "null");
  EXPECT_EQ(h.shell().exit_requests(), std::vector<int>{0});
}

TEST(SimpleCommandsTest, SetAutoUpdateStoresTheGamesRecordAndSaves) {
  CommandHarness h;
  *h.app().catalog.lock() = catalog_with("zed", "beta", 5);
  // zed is in the replaced catalogue, so its new record takes the catalogue's default channel
  // "beta".
  EXPECT_EQ(h.call("set_auto_update", R"({"gameId":"zed","on":false})").json, "null");
  // Not in the game list: the channel rule of a game without a default.
  EXPECT_EQ(h.call("set_auto_update", R"({"gameId":"irm","on":false})").json, "null");
  EXPECT_EQ(h.call("set_auto_update", R"({"gameId":"other","on":true})").json, "null");
  // Each record is channel, auto-update flag, then folder; an empty folder here means none was
  // set.
  const std::map<std::string, core::GameSettings> want = {
      {"irm", {"alpha", false, ""}}, {"other", {"stable", true, ""}}, {"zed", {"beta", false, ""}}};
  EXPECT_EQ(h.app().settings.lock()->games, want);
  // Reloading from the data folder shows each call saved to disk, not only to memory; each call
  // also emits one state-changed.
  EXPECT_EQ(core::load_settings(h.data_dir(), h.env()).games, want);
  EXPECT_EQ(h.event_names(), (Names{"state-changed", "state-changed", "state-changed"}));

  // An existing record keeps its channel and folder.
  h.app().settings.lock()->games["zed"] = {"stable", false, "/games/zed"};
  h.call("set_auto_update", R"({"gameId":"zed","on":true})");
  EXPECT_EQ(h.app().settings.lock()->games.at("zed"),
            (core::GameSettings{"stable", true, "/games/zed"}));
}

// Dismissing records the latest build of the game's default channel, so with "beta" at build 42
// the map holds zed -> 42.
TEST(SimpleCommandsTest, DismissUpdateStoresTheLatestBuildOfTheGamesChannel) {
  CommandHarness h;
  // Seed games have no channels: nothing to dismiss, the page is told all the same.
  EXPECT_EQ(h.call("dismiss_update", R"({"gameId":"irm"})").json, "null");
  EXPECT_TRUE(h.app().state.lock()->dismissed.empty());
  EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "state.json"));
  EXPECT_EQ(h.event_names(), Names{"state-changed"});

  *h.app().catalog.lock() = catalog_with("zed", "beta", 42);
  // Only this call has a build to store, so state.json appears only now.
  EXPECT_EQ(h.call("dismiss_update", R"({"gameId":"zed"})").json, "null");
  const std::map<std::string, std::uint64_t> want = {{"zed", 42}};
  EXPECT_EQ(h.app().state.lock()->dismissed, want);
  EXPECT_EQ(core::load_launcher_state(h.data_dir() / "state.json").dismissed, want);
  EXPECT_EQ(h.event_names(), (Names{"state-changed", "state-changed"}));
}

// The id is only checked for form, not against the catalogue, so "nowhere" is listed. Repeating
// irm leaves one entry, yet each of the three calls still emits state-changed.
TEST(SimpleCommandsTest, UpdateWhenClosedListsAGameOnce) {
  CommandHarness h;
  h.call("update_when_closed", R"({"gameId":"irm"})");
  h.call("update_when_closed", R"({"gameId":"irm"})");
  h.call("update_when_closed", R"({"gameId":"nowhere"})");
  const std::vector<std::string> want = {"irm", "nowhere"};
  EXPECT_EQ(h.app().state.lock()->update_when_closed, want);
  EXPECT_EQ(core::load_launcher_state(h.data_dir() / "state.json").update_when_closed, want);
  EXPECT_EQ(h.event_names(), (Names{"state-changed", "state-changed", "state-changed"}));
}

// The new id is 32 lowercase hex characters and differs from the old one. The reply is a full
// snapshot carrying it, the settings file holds it, and no event is sent.
TEST(SimpleCommandsTest, ResetInstallIdRepliesTheSnapshotWithTheNewId) {
  CommandHarness h;
  const std::string old_id = h.app().settings.lock()->install_id;
  const auto reply = h.call("reset_install_id");
  ASSERT_TRUE(reply.ok);
  const std::string new_id = h.app().settings.lock()->install_id;
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(new_id.size(), 32u);
  EXPECT_EQ(new_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*core::json::parse(reply.json)->find("settings")->find("installId")->as_string(),
            new_id);
  EXPECT_EQ(core::load_settings(h.data_dir(), h.env()).install_id, new_id);
  EXPECT_TRUE(h.event_names().empty());
}

// With no volumes the reply is an empty array, and "null" is accepted as arguments.
TEST(SimpleCommandsTest, DrivesAndFreeSpace) {
  CommandHarness h;
  EXPECT_EQ(h.call("drives", "null").json, "[]");
  h.platform().set_volumes({"/", "/mnt/with \"quote\""});
  // While this variable is set, every root and any path, even one that does not exist, reports
  // 1234 free bytes; the quote in the second root comes back JSON-escaped.
  h.env().set("VLT_FAKE_FREE_BYTES", "1234");
  EXPECT_EQ(h.call("drives").json,
            R"([{"root":"/","free":1234},{"root":"/mnt/with \"quote\"","free":1234}])");
  EXPECT_EQ(h.call("free_space", R"({"path":"/no/such/folder"})").json, "1234");

  h.env().unset("VLT_FAKE_FREE_BYTES");
  // Without the override a not-yet-created folder under the data folder still gives a positive
  // count.
  const auto real = h.call("free_space", R"({"path":")" + h.data_dir().string() + "/not/yet\"}");
  ASSERT_TRUE(real.ok);
  EXPECT_GT(std::stoull(real.json), 0u);
  // A missing path key makes the command fail.
  EXPECT_FALSE(h.call("free_space", "{}").ok);
}

TEST(SimpleCommandsTest, OpenLogsAndOpenFolder) {
  CommandHarness h;
  // open_logs creates the logs folder before opening it.
  EXPECT_EQ(h.call("open_logs").json, "null");
  EXPECT_TRUE(std::filesystem::is_directory(h.data_dir() / "logs"));

  // The game folder is checked before opening, so a missing one is refused without calling the
  // platform.
  EXPECT_EQ(h.call("open_folder", R"({"gameId":"irm"})").json,
            other("the folder does not exist yet"));
  std::filesystem::create_directories(h.game_dir("irm"));
  EXPECT_EQ(h.call("open_folder", R"({"gameId":"irm"})").json, "null");
  // The game's own folder setting wins; it need not be in the catalogue.
  std::filesystem::create_directories(h.library_dir() / "elsewhere");
  // A game's install_dir in the settings decides its folder, even for an id absent from the
  // catalogue.
  h.app().settings.lock()->games["x-1"].install_dir = (h.library_dir() / "elsewhere").string();
  EXPECT_EQ(h.call("open_folder", R"({"gameId":"x-1"})").json, "null");
  EXPECT_EQ(h.platform().opened_folders(),
            (std::vector<std::filesystem::path>{h.data_dir() / "logs", h.game_dir("irm"),
                                                h.library_dir() / "elsewhere"}));

  // From here every open fails with this text, which the command relays as an "other" error.
  h.platform().fail_open("No such file or directory (os error 2)");
  EXPECT_EQ(h.call("open_logs").json, other("No such file or directory (os error 2)"));
  EXPECT_TRUE(h.event_names().empty());
}

// On a busy machine xdg-open may take seconds to say that nothing opens a
// folder or a link (its exit code 3), long after the command answered: the
// failure is still logged and reaches the page as "open-failed" with the
// error record a timely failure would have replied. A slow opener that
// succeeds tells nothing.
TEST(SimpleCommandsTest, AnOpenersLateFailureIsLoggedAndShown) {
  // Each case writes a script that sleeps a second and exits with a set code, and makes it
  // executable.
  CommandHarness h;
  log::Capture capture;
  test::TempDir tools;
  const auto opener = [&](std::string name, std::string body) {
    test::write_text(tools / name, "#!/bin/sh\n" + body + "\n");
    ::chmod((tools / name).c_str(), 0700);
    return tools / name;
  };
  std::filesystem::create_directories(h.game_dir("irm"));
  struct Case {
    std::filesystem::path opener;
    std::string command, args, target, failure;
  } cases[] = {
      {opener("slow-none", "sleep 1; exit 3"), "open_logs", "{}", (h.data_dir() / "logs").string(),
       "No file manager is installed. Install one to open folders."},
      {opener("slow-none", "sleep 1; exit 3"), "open_folder", R"({"gameId":"irm"})",
       h.game_dir("irm").string(), "No file manager is installed. Install one to open folders."},
      {opener("slow-none", "sleep 1; exit 3"), "open_url", R"({"url":"https://veltrane.example/"})",
       "https://veltrane.example/", "No web browser is installed. Install one to open links."},
      {opener("slow-fails", "sleep 1; exit 4"), "open_url",
       R"({"url":"https://veltrane.example/"})", "https://veltrane.example/",
       "slow-fails could not open it (exit code 4)"},
      {opener("slow-works", "sleep 1; exit 0"), "open_logs", "{}", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opener.filename().string() + " " + c.command);
    h.clear_events();
    AppHandle handle = h.handle();
    auto done = std::make_shared<std::promise<void>>();
    // The verdict is awaited 100 ms here; the opener answers after a second.
    handle.platform = std::make_shared<linux_forms::LinuxPlatform>(c.opener, "/proc/self/mounts",
                                                                   std::chrono::milliseconds(100));
    const auto dispatcher = make_dispatcher(handle);
    std::promise<CommandReply> reply;
    dispatcher->handle(c.command, c.args, [&](CommandReply r) { reply.set_value(std::move(r)); });
    // get() blocks until the callback above fills the promise.
    EXPECT_EQ(reply.get_future().get().json, "null");
    // Queued tasks finish here, but the opener's late verdict can still come afterwards, hence the
    // waits below.
    handle.tasks->wait_idle();
    if (c.failure.empty()) {
      // The opener's end, and some more: nothing may come.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_TRUE(h.events().empty());
      continue;
    }
    // Generous: the machine may be busy.
    for (int i = 0; i < 600 && h.events().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Exit code 3 gives the no-file-manager text for folders and the no-browser text for links;
    // any other non-zero code names the script and its code, as in exit code 4.
    EXPECT_EQ(h.events(), (std::vector<test::RecordedEvent>{{"open-failed", other(c.failure)}}));
    const auto warnings = capture.messages(log::Level::warn, "vlt_launcher");
    ASSERT_FALSE(warnings.empty());
    // The warning names the folder path or URL being opened, then the same failure text the page
    // receives.
    EXPECT_EQ(warnings.back(), fmt::format("could not open {}: {}", c.target, c.failure));
  }
}

TEST(SimpleCommandsTest, OpenUrlOpensOnlyPlainHttpsLinks) {
  CommandHarness h;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://veltrane.example/news?a=1", true},
      {"https://", true},
      {"http://veltrane.example/", false},
      {"HTTPS://veltrane.example/", false},
      {" https://veltrane.example/", false},
      {"https://veltrane.example/a b", false},
      {"https://veltrane.example/\n--help", false},
      {"https://veltrane.example/\t", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  std::vector<std::string> opened;
  for (const auto& [url, ok] : cases) {
    const auto reply =
        h.call("open_url", core::json::to_json(core::json::Value::Object{{"url", url}}));
    EXPECT_EQ(reply.json, ok ? "null" : other("only https links open from the launcher")) << url;
    if (ok) opened.push_back(url);
  }
  // Refused links never reach the platform; accepted ones are opened in call order.
  EXPECT_EQ(h.platform().opened_urls(), opened);
  h.platform().fail_open("spawn failed");
  EXPECT_EQ(h.call("open_url", R"({"url":"https://x"})").json, other("spawn failed"));
}

TEST(SimpleCommandsTest, MalformedGameIdsAreRefusedBeforeAnyChange) {
  CommandHarness h;
  std::filesystem::create_directories(h.library_dir());
  const auto settings_before = core::clone_settings(*h.app().settings.lock());
  const std::vector<std::string> commands = {"set_auto_update", "dismiss_update",
                                             "update_when_closed", "open_folder"};
  // Each malformed id gets "unknown game" from all four commands, even though "on" is sent to
  // each.
  for (const std::string id : {"", "..", "/x", "a/b", ".", "irm/../..", "ir m"}) {
    for (const auto& command : commands) {
      const std::string args =
          core::json::to_json(core::json::Value::Object{{"gameId", id}, {"on", true}});
      EXPECT_EQ(h.call(command, args).json, other("unknown game")) << command << " " << id;
    }
  }
  // Nothing changed: settings equal the clone, state is still default, the data folder was never
  // created, nothing was opened and no event was sent.
  EXPECT_EQ(*h.app().settings.lock(), settings_before);
  EXPECT_EQ(*h.app().state.lock(), core::LauncherState{});
  EXPECT_FALSE(std::filesystem::exists(h.data_dir()));
  EXPECT_TRUE(h.platform().opened_folders().empty());
  EXPECT_TRUE(h.event_names().empty());
}

TEST(CommandHarnessTest, AnAsyncCommandIsAnsweredFromItsTask) {
  CommandHarness h;
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  // An async handler runs off the caller's thread, and its returned reply, or the error from
  // game_id_arg, is what the caller receives.
  h.dispatcher().add("probe", CommandMode::async,
                     [&](const AppHandle& handle, const CommandArgs& args) {
                       ran_on = std::this_thread::get_id();
                       auto id = game_id_arg(args);
                       if (!id) return id.error();
                       emit_state_changed(handle);
                       return reply_json("\"" + *id + "\"");
                     });
  EXPECT_EQ(h.call("probe", R"({"gameId":"irm"})").json, R"("irm")");
  EXPECT_NE(ran_on, caller);
  // A missing gameId returns before emit_state_changed, so only the first call adds an event.
  EXPECT_EQ(
      h.call("probe", "{}").json,
      R"("invalid args `gameId` for command `probe`: command probe missing required key gameId")");
  EXPECT_EQ(h.event_names(), Names{"state-changed"});
}

}  // namespace
}  // namespace vlt::app
