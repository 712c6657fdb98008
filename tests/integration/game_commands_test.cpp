// play and its watcher, install_prereqs, rollback and uninstall, run through
// the dispatcher against game folders on disk.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "app/linux/elevated.hpp"
#include "app/linux/platform.hpp"
#include "app/linux/spawn.hpp"
#include "app/runtime.hpp"
#include "app/snapshot.hpp"
#include "core/client/catalog_fetch.hpp"
#include "core/client/update.hpp"
#include "core/crypto/sha256.hpp"
#include "core/installed.hpp"
#include "core/log/log.hpp"
#include "core/ops/lock.hpp"
#include "core/ops/probes.hpp"
#include "core/platform/step_hook.hpp"
#include "tests/integration/install_fixture.hpp"
#include "tests/support/command_harness.hpp"
#include "tests/support/fault_guard.hpp"
#include "tests/support/installed_state.hpp"
#include "tests/support/publisher.hpp"
#include "tests/support/replies.hpp"

namespace vlt::app {
namespace {

namespace fs = std::filesystem;
using test::CommandHarness;
using test::other_reply;
using test::reply_kind;
using Names = std::vector<std::string>;
using Files = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// An installed build written straight into a game folder.
struct FakeBuild {
  // The default build is a launch file and one data file. install writes each file with its
  // content and lists its byte count and SHA-256 in the manifest, so commands that check files see
  // them as intact.
  Files files = {{"bin/game", "#!/bin/sh\n"}, {"data/a.pak", "pak"}};
  // The launch file's path relative to the game folder, written as launch.exe. A test may point it
  // outside the folder, as RefusalsInOrder does with "../outside".
  std::string exe = "bin/game";
  // The manifest's own launch arguments. The play tests expect these first, before the launcher's
  // -VLT arguments.
  std::vector<std::string> args;
  // Written as networkCompatId. The play cases expect -VLTNetCompat only when this is non-empty.
  std::string compat;
  // Globs written as the manifest's preserve list. A save-keeping uninstall keeps the files they
  // match.
  std::vector<std::string> preserve;
  std::vector<core::Redist> redists;
  // Becomes InstalledState.previous. nullopt means no earlier build is recorded as kept.
  std::optional<core::PreviousInfo> previous;
};

// Serialises a list of strings as a JSON array. It is used for the launch args, redist args and
// preserve globs.
std::string json_list(const std::vector<std::string>& items) { return core::json::to_json(items); }

// Puts a game in place without the update engine: the files, a manifest describing them, and an
// installed-state record. The build id is fixed at 12 and the version at "1.2", which is why play
// passes -VLTBuild=12. A second call over the same folder rewrites the manifest and state but
// leaves files written earlier on disk.
void install(CommandHarness& h, std::string_view id, const FakeBuild& b) {
  const fs::path dir = h.game_dir(id);
  std::string files;
  for (const auto& [path, content] : b.files) {
    test::write_text(dir / path, content);
    // Every entry after the first gets a leading comma, so two files give "{...},{...}". chunks
    // stays empty.
    files += fmt::format(R"({}{{"path":{},"size":{},"sha256":"{}","chunks":[]}})",
                         files.empty() ? "" : ",", core::json::to_json(path), content.size(),
                         core::sha256_hex(content));
  }
  // Redist entries are joined the same way. installer and args go through to_json, while id and
  // name are inserted as they stand, so they must hold no quotes.
  std::string redists;
  for (const auto& r : b.redists)
    redists += fmt::format(R"({}{{"id":"{}","name":"{}","installer":{},"args":{}}})",
                           redists.empty() ? "" : ",", r.id, r.name,
                           core::json::to_json(r.installer), json_list(r.args));
  // Doubled braces are fmt's escape for literal braces. Both size totals are 0.
  test::write_text(
      dir / ".vlt/manifest.json",
      fmt::format(
          R"({{"schemaVersion":1,"gameId":"{}","channel":"stable","buildId":12,"version":"1.2",)"
          R"("releasedAt":"t","launch":{{"exe":{},"args":{}}},"installSizeBytes":0,)"
          R"("downloadSizeBytes":0,"files":[{}],"requires":{{"redistributables":[{}]}},)"
          R"("networkCompatId":"{}","preserve":{}}})",
          id, core::json::to_json(b.exe), json_list(b.args), files, redists, b.compat,
          json_list(b.preserve)));
  // Starts from the shared sample state and changes only the game id and the previous build.
  core::InstalledState state = test::sample_installed_state();
  state.game_id = std::string(id);
  state.previous = b.previous;
  // A fatal assertion in a void helper only returns from the helper. The calling test goes on and
  // fails later if the state is missing.
  ASSERT_TRUE(core::write_installed_state(dir, state));
}

// Reads the installed state back. If the read fails, or finds nothing, it records a non-fatal
// failure and returns a default state, so the caller's later checks still run.
core::InstalledState installed_state(CommandHarness& h, std::string_view id) {
  auto read = core::read_installed_state(h.game_dir(id));
  EXPECT_TRUE(read && *read);
  return read && *read ? (*read)->state : core::InstalledState{};
}

// A catalog with schema version 1 and the given games, used to set the app's catalog directly.
core::Catalog catalog_of(std::vector<core::GameEntry> games) {
  core::Catalog catalog;
  catalog.schema_version = 1;
  catalog.games = std::move(games);
  return catalog;
}

// A catalog entry with one "stable" channel. By default latest_build is 12, matching FakeBuild's
// build, and min_build is 0. With min_build 20 the installed build 12 counts as too old to play.
core::GameEntry game_entry(std::string id, std::uint64_t latest = 12, std::uint64_t min_build = 0) {
  core::GameEntry game;
  game.id = std::move(id);
  game.display_name = game.id;
  game.default_channel = "stable";
  core::ChannelInfo info;
  info.latest_build = latest;
  info.min_build = min_build;
  game.channels["stable"] = info;
  return game;
}

// Ends the n-th program the fake platform started, with exit code 0.
void end_child(CommandHarness& h, std::size_t n) {
  // With a fresh harness the first play's child is index 0.
  auto child = h.platform().child(n);
  std::lock_guard lock(child->mutex);
  child->status = {ChildStatus::State::exited, 0};
}

// A copy of `sleep` started from inside a game folder: a game that runs.
class RunningGame {
 public:
  // Copies /bin/sleep into bin/running-copy and starts it for 600 seconds, so a real process whose
  // image lies inside the game folder exists for the life of this object. Commands that look for
  // processes running from the folder find it.
  explicit RunningGame(const fs::path& game_dir) {
    const fs::path exe = game_dir / "bin/running-copy";
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    auto child =
        linux_forms::spawn_program(ProgramStart{exe, {"600"}, std::nullopt, true, nullptr});
    EXPECT_TRUE(child.has_value());
    // If the spawn failed, child_ stays empty and the destructor does nothing.
    if (child) child_ = std::move(*child);
  }
  // Sends SIGKILL, then polls every millisecond until the child is no longer running. The process
  // has ended before a test removes bin/running-copy or checks the folder again.
  ~RunningGame() {
    if (!child_) return;
    ::kill(static_cast<pid_t>(child_->pid()), SIGKILL);
    while (child_->poll().state == ChildStatus::State::running) ::usleep(1000);
  }

 private:
  // Empty when the spawn failed.
  std::unique_ptr<ChildProcess> child_;
};

// ---- play ----

TEST(PlayTest, ArgumentsAndWorkingFolder) {
  // One launch layout: which launch file, which network-compat id, the exact argument list play
  // must pass, and the expected working folder.
  struct Case {
    const char* name;
    std::string exe;
    std::string compat;
    std::vector<std::string> args;
    std::string workdir;  // relative to the game folder
  };
  // The expected arguments are the manifest args, then -VLTDistribution=vlt and -VLTBuild=12. Next
  // comes -VLTNetCompat, only when the compat id is set, and last -VLTLauncher=1. The working
  // folder is the launch file's parent, or the game folder itself when the file sits at the top.
  const std::vector<Case> cases = {
      {"without a network-compat id",
       "bin/game",
       "",
       {"-windowed", "two words", "-VLTDistribution=vlt", "-VLTBuild=12", "-VLTLauncher=1"},
       "bin"},
      {"with a network-compat id",
       "bin/game",
       "net-7",
       {"-windowed", "two words", "-VLTDistribution=vlt", "-VLTBuild=12", "-VLTNetCompat=net-7",
        "-VLTLauncher=1"},
       "bin"},
      {"executable at the top",
       "game",
       "",
       {"-windowed", "two words", "-VLTDistribution=vlt", "-VLTBuild=12", "-VLTLauncher=1"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case, so the child is always index 0 and the same fake pid and
    // launch id come back.
    CommandHarness h;
    log::Capture capture;
    FakeBuild build;
    build.files = {{c.exe, "#!/bin/sh\n"}};
    build.exe = c.exe;
    build.args = {"-windowed", "two words"};
    build.compat = c.compat;
    install(h, "irm", build);
    // The game keeps running until the test has looked; the watcher's polls
    // meanwhile are slowed down a little.
    h.clock().set_on_sleep([](std::chrono::nanoseconds) { std::this_thread::sleep_for(1ms); });
    // play answers "null" as soon as the game has started. Watching it continues on the harness's
    // tasks.
    ASSERT_EQ(h.call("play", R"({"gameId":"irm"})").json, "null");

    const auto starts = h.platform().starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].program, h.game_dir("irm") / c.exe);
    EXPECT_EQ(starts[0].args, c.args);
    EXPECT_EQ(starts[0].working_dir,
              c.workdir.empty() ? h.game_dir("irm") : h.game_dir("irm") / c.workdir);
    EXPECT_FALSE(starts[0].quiet);
    // The desktop was told of the start, so the game's window comes in front.
    using Launch = std::pair<fs::path, std::string>;
    EXPECT_EQ(h.shell().launches(),
              (std::vector<Launch>{{h.game_dir("irm") / c.exe, "Ironmarch"}}));
    // The only change to the environment is DESKTOP_STARTUP_ID, carrying the id the fake shell
    // gave this launch.
    EXPECT_EQ(starts[0].environment, (EnvironmentChanges{{"DESKTOP_STARTUP_ID", "fake-launch-1"}}));
    // After play, the launch file must carry the owner's execute bit.
    EXPECT_NE(fs::status(h.game_dir("irm") / c.exe).permissions() & fs::perms::owner_exec,
              fs::perms::none);
    // The running record maps the game id to the pid the fake platform reported for the start.
    EXPECT_EQ(h.app().running.lock()->at("irm"), 4000u);
    EXPECT_EQ(capture.messages(log::Level::info, "vlt_launcher::commands"),
              Names{"launched irm (pid 4000)"});
    // The desktop follows the start to the game's first window or its end.
    EXPECT_EQ(h.shell().started_launches(), std::vector<std::uint32_t>{4000u});
    EXPECT_EQ(h.shell().ended_launches(), 0);

    {
      // The watcher's next poll sees this exit.
      auto child = h.platform().child(0);
      std::lock_guard lock(child->mutex);
      child->status = {ChildStatus::State::exited, 0};
    }
    // Returns only after the watcher task has handled the exit.
    h.wait_idle();
    EXPECT_TRUE(h.app().running.lock()->empty());
    EXPECT_EQ(h.shell().ended_launches(), 1);
    // One state change when the game started and one when it ended.
    EXPECT_EQ(h.event_names(), (Names{"state-changed", "state-changed"}));
  }
}

// Each step clears one obstacle, so the next check in play's order becomes the one that answers.
// The order is: unknown id, an active job, a build below min_build, an interrupted update, and an
// unsafe launch path. After those come the not-installed and unreadable-state cases.
TEST(PlayTest, RefusalsInOrder) {
  CommandHarness h;
  FakeBuild build;
  // A launch path that leaves the game folder. It is the last refusal reached for irm.
  build.exe = "../outside";
  install(h, "irm", build);
  // Only the journal file's presence matters here. Its content "{}" is enough to trigger the
  // interrupted-update refusal.
  test::write_text(h.game_dir("irm") / ".vlt/journal.json", "{}");
  *h.app().catalog.lock() = catalog_of({game_entry("irm", 30, 20), game_entry("zed")});
  // An active job answers busy before the build age is even checked.
  h.app().jobs.lock()->emplace("irm", JobEntry("updating"));

  const auto play = [&] { return h.call("play", R"({"gameId":"irm"})"); };
  EXPECT_EQ(h.call("play", R"({"gameId":"nope"})").json, other_reply("unknown game"));
  // An id that looks like a path is answered as an unknown game, not as a path error.
  EXPECT_EQ(h.call("play", R"({"gameId":"../x"})").json, other_reply("unknown game"));
  EXPECT_EQ(reply_kind(play()), "busy");
  h.app().jobs.lock()->erase("irm");
  EXPECT_EQ(play().json, other_reply("This version is too old to play. Update it first."));
  *h.app().catalog.lock() = catalog_of({game_entry("irm", 30, 0), game_entry("zed")});
  EXPECT_EQ(play().json, other_reply("an update was interrupted; open the launcher to finish it, "
                                     "or run Verify and repair"));
  fs::remove(h.game_dir("irm") / ".vlt/journal.json");
  EXPECT_EQ(reply_kind(play()), "unsafePath");
  // zed is in the catalog but has no folder.
  EXPECT_EQ(reply_kind(h.call("play", R"({"gameId":"zed"})")), "notInstalled");
  // A state file that does not parse answers badFormat, not notInstalled.
  test::write_text(h.game_dir("zed") / ".vlt/installed.json", "{broken");
  EXPECT_EQ(reply_kind(h.call("play", R"({"gameId":"zed"})")), "badFormat");

  // None of the refusals started a program, recorded a running game or sent an event.
  EXPECT_TRUE(h.platform().starts().empty());
  EXPECT_TRUE(h.app().running.lock()->empty());
  EXPECT_TRUE(h.event_names().empty());

  // A paused download of an installed game does not stop its launch.
  install(h, "irm", FakeBuild{});
  // emplace returns an iterator and bool pair. The new job entry is marked paused through the
  // iterator.
  h.app().jobs.lock()->emplace("irm", JobEntry("updating")).first->second.paused = true;
  // The watcher's first sleep ends the child, so its thread finishes instead of polling on.
  h.clock().set_on_sleep([&](std::chrono::nanoseconds) {
    auto child = h.platform().child(0);
    std::lock_guard lock(child->mutex);
    child->status = {ChildStatus::State::exited, 0};
  });
  EXPECT_EQ(play().json, "null");
}

// A game already running from its folder, then start failures at the platform level and what the
// desktop hears of them.
TEST(PlayTest, AGameAlreadyRunningAndStartFailures) {
  CommandHarness h;
  install(h, "irm", FakeBuild{});
  {
    // The sleep copy is killed when this scope ends, before the next step.
    RunningGame running(h.game_dir("irm"));
    EXPECT_EQ(h.call("play", R"({"gameId":"irm"})").json,
              other_reply("The game is already running."));
  }
  // The launch file is gone: the start fails with the system's text.
  fs::remove(h.game_dir("irm") / "bin/game");
  // An io reply whose detail and message both carry the system's text, and which is not retryable.
  EXPECT_EQ(h.call("play", R"({"gameId":"irm"})").json,
            R"j({"detail":"launch: No such file or directory (os error 2)","kind":"io",)j"
            R"j("message":"launch: No such file or directory (os error 2)","retryable":false})j");
  // A link planted at the launch file is not followed.
  fs::create_symlink("/bin/sh", h.game_dir("irm") / "bin/game");
  // The planted link to /bin/sh is not run. The reply kind is io.
  EXPECT_EQ(reply_kind(h.call("play", R"({"gameId":"irm"})")), "io");

  // A plain file replaces the link, so play gets as far as asking the platform to start it.
  fs::remove(h.game_dir("irm") / "bin/game");
  test::write_text(h.game_dir("irm") / "bin/game", "x");
  // None of the earlier refusals told the desktop of a launch.
  EXPECT_TRUE(h.shell().launches().empty());
  // The fake platform's next start fails with EACCES, which the reply reports as permissionDenied.
  h.platform().fail_start(core::platform::io_error_from_errno(EACCES));
  EXPECT_EQ(reply_kind(h.call("play", R"({"gameId":"irm"})")), "permissionDenied");
  // The desktop hears that the start it was told of came to nothing.
  EXPECT_EQ(h.shell().launches().size(), 1u);
  // The launch is reported to the desktop before the start is tried, then marked as failed.
  EXPECT_EQ(h.shell().failed_launches(), 1);
  EXPECT_TRUE(h.shell().started_launches().empty());
  EXPECT_EQ(h.shell().ended_launches(), 0);
  EXPECT_TRUE(h.app().running.lock()->empty());
  EXPECT_TRUE(h.event_names().empty());
}

// The watcher polls every 500 ms of fake time. The first-launch mark is set by a clean exit or by
// running longer than 20 s. An exit at exactly 20 s with code 1 leaves the game unmarked, while
// the same exit at 20.5 s marks it.
TEST(PlayTest, FirstLaunchMarkAndExitLine) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ends_after;
    ChildStatus end;
    std::optional<std::chrono::milliseconds> seen_running;  // mark first seen by the test
    // Whether the installed state carries the mark after the watcher is done.
    bool marked_at_end;
    // The exit line expected in the log. nullptr means none is logged, as for a process whose
    // status became unknown.
    const char* line;
  };
  const ChildStatus ok{ChildStatus::State::exited, 0};
  const ChildStatus failed{ChildStatus::State::exited, 1};
  const ChildStatus killed{ChildStatus::State::signalled, 9};
  // Unknown state: the watcher lost the process, and no exit line is expected for it.
  const ChildStatus lost{ChildStatus::State::unknown, 0};
  const std::vector<Case> cases = {
      {"clean exit at 3 s", 3s, ok, {}, true, "irm exited (exit code: 0)"},
      {"failed exit at 3 s", 3s, failed, {}, false, "irm exited (exit code: 1)"},
      {"killed by a signal at 3 s", 3s, killed, {}, false, "irm exited (signal: 9)"},
      {"process lost at 3 s", 3s, lost, {}, false, nullptr},
      {"failed exit at exactly 20 s", 20s, failed, {}, false, "irm exited (exit code: 1)"},
      {"failed exit at 20.5 s", 20500ms, failed, {}, true, "irm exited (exit code: 1)"},
      // Marked by the poll at 20.5 s; the test then clears the mark, and the
      // exit does not mark again.
      {"running 25 s",
       25s,
       {ChildStatus::State::exited, 3},
       21s,
       false,
       "irm exited (exit code: 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness h;
    log::Capture capture;
    FakeBuild build;
    // Build 11 is recorded as kept, with a backup folder, so the test can see the mark drop the
    // kept build.
    build.previous = core::PreviousInfo{11, "stable", "1.1"};
    install(h, "irm", build);
    test::write_text(h.game_dir("irm") / ".vlt/backup/11/bin/game", "old");

    // Elapsed time is measured on the fake clock that the watcher's sleeps advance.
    const auto start = h.clock().now();
    std::optional<std::chrono::milliseconds> seen;
    // Runs on the watcher thread at each sleep. It records the elapsed time at which the mark is
    // first found, then clears it, so the final state shows whether the exit marked again. It ends
    // the child with the case's status once the elapsed time reaches ends_after.
    h.clock().set_on_sleep([&](std::chrono::nanoseconds) {
      const auto at =
          std::chrono::duration_cast<std::chrono::milliseconds>(h.clock().now() - start);
      if (!seen && installed_state(h, "irm").first_launch_ok) {
        seen = at;
        core::InstalledState unmarked = installed_state(h, "irm");
        unmarked.first_launch_ok = false;
        // A fatal assertion here leaves only the lambda, not the test.
        ASSERT_TRUE(core::write_installed_state(h.game_dir("irm"), unmarked));
      }
      if (at >= c.ends_after) {
        auto child = h.platform().child(0);
        std::lock_guard lock(child->mutex);
        child->status = c.end;
      }
    });
    ASSERT_EQ(h.call("play", R"({"gameId":"irm"})").json, "null");
    h.wait_idle();

    // seen stays empty when the mark only came with the exit. In the 25 s case it holds the first
    // sleep after the poll that marked.
    EXPECT_EQ(seen, c.seen_running);
    const core::InstalledState after = installed_state(h, "irm");
    EXPECT_EQ(after.first_launch_ok, c.marked_at_end);
    // cleanPreviousAfterLaunch is on by default: marking drops the kept build.
    const bool dropped = c.marked_at_end || c.seen_running;
    EXPECT_EQ(after.previous.has_value(), !dropped);
    EXPECT_EQ(fs::exists(h.game_dir("irm") / ".vlt/backup"), !dropped);

    Names want = {"launched irm (pid 4000)"};
    // Lost processes log only the launch line.
    if (c.line) want.push_back(c.line);
    EXPECT_EQ(capture.messages(log::Level::info, "vlt_launcher::commands"), want);
    EXPECT_TRUE(h.app().running.lock()->empty());
    EXPECT_EQ(h.event_names(), (Names{"state-changed", "state-changed"}));
    // Every sleep of the watcher is its 500 ms poll; no other wait happens in these cases.
    for (const auto sleep : h.clock().sleeps()) EXPECT_EQ(sleep, 500ms);
  }
}

// When the game is on the update-when-closed list, the watcher waits 2 s after the exit and then
// starts an updating job. Otherwise it ends after its last poll.
TEST(PlayTest, AnUpdateAskedForWhileRunningStartsTwoSecondsAfterTheExit) {
  // asked decides whether irm is on the update-when-closed list.
  for (const bool asked : {true, false}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    CommandHarness h;
    install(h, "irm", FakeBuild{});
    h.app().settings.lock()->consent.accepted_version = 1;
    if (asked) h.app().state.lock()->update_when_closed = {"zed", "irm"};

    // What the pause sees: the game gone from the running record, no job yet.
    std::vector<std::string> at_pause;
    // A 2 s sleep is the pause after the exit. It only records what it sees and ends nothing.
    // Every other sleep is a poll and ends the child with exit code 1, so even a failed exit leads
    // to the update.
    h.clock().set_on_sleep([&](std::chrono::nanoseconds d) {
      if (d == 2s) {
        at_pause.push_back(fmt::format("running {} jobs {} events {}",
                                       h.app().running.lock()->size(), h.app().jobs.lock()->size(),
                                       h.event_names().size()));
        return;
      }
      auto child = h.platform().child(0);
      std::lock_guard lock(child->mutex);
      child->status = {ChildStatus::State::exited, 1};
    });
    ASSERT_EQ(h.call("play", R"({"gameId":"irm"})").json, "null");
    h.wait_idle();

    const auto sleeps = h.clock().sleeps();
    ASSERT_FALSE(sleeps.empty());
    // Without the request, the last sleep is a poll, and there is no pause and no job.
    if (!asked) {
      EXPECT_EQ(sleeps.back(), 500ms);
      EXPECT_TRUE(at_pause.empty());
      EXPECT_TRUE(h.app().jobs.lock()->empty());
      EXPECT_EQ(h.event_names(), (Names{"state-changed", "state-changed"}));
      continue;
    }
    EXPECT_EQ(sleeps.back(), 2s);
    // By the pause the game is gone from the running record, no job exists yet, and the launch and
    // exit events are already sent.
    EXPECT_EQ(at_pause, Names{"running 0 jobs 0 events 2"});
    {
      auto jobs = h.app().jobs.lock();
      ASSERT_TRUE(jobs->contains("irm"));
      EXPECT_EQ(jobs->at("irm").kind, kJobUpdating);
    }
    // Launch, exit, then the job entry's creation (and whatever the job's end sends).
    const auto names = h.event_names();
    // Further events may follow from the job's own progress, so only the first three are compared.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(Names(names.begin(), names.begin() + 3),
              (Names{"state-changed", "state-changed", "state-changed"}));
  }
}

// What happens during the watcher's pause decides: the update starts only
// for a game still installed, still asked for, in the folder it ran from.
TEST(PlayTest, TheUpdateAfterThePauseNeedsTheGameStillThereAndAskedFor) {
  // during_pause runs inside the 2 s pause, between the game's exit and the decision to start the
  // update. job is whether an update job for irm must exist afterwards.
  struct Case {
    const char* name;
    std::function<void(CommandHarness&)> during_pause;
    bool job;
  };
  const std::vector<Case> cases = {
      {"nothing changes", [](CommandHarness&) {}, true},
      {"uninstalled with its saves",
       [](CommandHarness& h) {
         EXPECT_EQ(h.call("uninstall", R"({"gameId":"irm","removeSaves":true})").json, "null");
       },
       false},
      {"uninstalled keeping its saves",
       [](CommandHarness& h) {
         EXPECT_EQ(h.call("uninstall", R"({"gameId":"irm","removeSaves":false})").json, "null");
       },
       false},
      {"no longer asked for",
       [](CommandHarness& h) { h.app().state.lock()->update_when_closed = {"zed"}; }, false},
      {"installed into another folder since",
       [](CommandHarness& h) {
         // irm's settings now name another install folder, so the game folder no longer matches
         // the one the game ran from.
         core::GameSettings moved;
         moved.install_dir = (h.library_dir() / "elsewhere").string();
         h.app().settings.lock()->games.insert_or_assign("irm", moved);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness h;
    install(h, "irm", FakeBuild{});
    h.app().settings.lock()->consent.accepted_version = 1;
    h.app().state.lock()->update_when_closed = {"zed", "irm"};
    h.clock().set_on_sleep([&](std::chrono::nanoseconds d) {
      // Inside the pause, the case's change is applied. Any other sleep ends the child cleanly.
      if (d == 2s) return c.during_pause(h);
      auto child = h.platform().child(0);
      std::lock_guard lock(child->mutex);
      child->status = {ChildStatus::State::exited, 0};
    });
    ASSERT_EQ(h.call("play", R"({"gameId":"irm"})").json, "null");
    h.wait_idle();
    EXPECT_EQ(h.app().jobs.lock()->contains("irm"), c.job);
    // The uninstall cases also check that the uninstall really took effect, not only that the
    // update was skipped.
    if (std::string_view(c.name).starts_with("uninstalled")) {
      EXPECT_FALSE(fs::exists(h.game_dir("irm") / ".vlt"));
    }
  }
}

// Every command of the page answers by its exact name.
TEST(DispatcherNamesTest, TheThirtyCommands) {
  // EXPECT_EQ on vectors compares order too, so names() must list the commands in exactly this
  // alphabetical order.
  CommandHarness h;
  const Names want = {"accept_consent",
                      "apply_launcher_update",
                      "cancel",
                      "check_launcher_update",
                      "diagnostics",
                      "dismiss_update",
                      "drives",
                      "free_space",
                      "get_news",
                      "get_snapshot",
                      "install",
                      "install_prereqs",
                      "open_folder",
                      "open_logs",
                      "open_url",
                      "pause",
                      "pick_folder",
                      "play",
                      "quit",
                      "refresh",
                      "reset_install_id",
                      "resume",
                      "rollback",
                      "save_settings",
                      "set_auto_update",
                      "set_channel",
                      "uninstall",
                      "update",
                      "update_when_closed",
                      "verify_repair"};
  // Checks the expected list itself, so a changed entry can't slip through as a miscount.
  ASSERT_EQ(want.size(), 30u);
  EXPECT_EQ(make_dispatcher(h.handle())->names(), want);
}

// Uses the real Linux platform, the system clock and a thread task runner, so /bin/sh actually
// runs the script. The script records its working folder, arguments, open descriptors and startup
// id, then exits with code 3.
TEST(PlayTest, ARealStart) {
  CommandHarness h;
  log::Capture capture;
  const std::string script =
      "#!/bin/sh\n"
      "pwd > pwd.txt\n"
      "printf '%s\\n' \"$@\" > args.txt\n"
      "ls -l /proc/$$/fd > fds.txt\n"
      "printf '%s' \"$DESKTOP_STARTUP_ID\" > startup-id.txt\n"
      "exit 3\n";
  FakeBuild build;
  build.files = {{"bin/start.sh", script}};
  build.exe = "bin/start.sh";
  // An argument with an apostrophe and one with a space must each arrive as a single argument,
  // unchanged.
  build.args = {"it's", "two words"};
  install(h, "irm", build);

  // A descriptor of ours without close-on-exec, which the game must not get.
  const fs::path marker = h.data_dir() / "inherit-marker";
  test::write_text(marker, "x");
  // Opened without O_CLOEXEC. /proc/$$/fd lists link targets, so if the game inherited this
  // descriptor, fds.txt would name the marker file.
  const int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);

  // Only the platform, clock and task runner are swapped. The shell stays the harness's fake,
  // hence the "fake-launch-1" startup id.
  AppHandle handle = h.handle();
  handle.platform = std::make_shared<linux_forms::LinuxPlatform>();
  handle.clock = std::make_shared<SystemClock>();
  handle.tasks = std::make_shared<ThreadTaskRunner>();
  const auto dispatcher = make_dispatcher(handle);
  // The reply may arrive on another thread, so a promise carries it and get() blocks until it is
  // set.
  std::promise<CommandReply> reply;
  dispatcher->handle("play", R"({"gameId":"irm"})",
                     [&](CommandReply r) { reply.set_value(std::move(r)); });
  EXPECT_EQ(reply.get_future().get().json, "null");
  // Waits for the watcher to see exit code 3 before the files and log lines are read.
  handle.tasks->wait_idle();
  ::close(leaked);

  const fs::path bin = h.game_dir("irm") / "bin";
  // pwd prints the launch file's folder, so play ran the game from bin.
  EXPECT_EQ(test::read_text(bin / "pwd.txt"), bin.string() + "\n");
  EXPECT_EQ(test::read_text(bin / "args.txt"),
            "it's\ntwo words\n-VLTDistribution=vlt\n-VLTBuild=12\n-VLTLauncher=1\n");
  const std::string fds = test::read_text(bin / "fds.txt");
  EXPECT_EQ(fds.find("inherit-marker"), std::string::npos) << fds;
  EXPECT_EQ(test::read_text(bin / "startup-id.txt"), "fake-launch-1");
  const auto lines = capture.messages(log::Level::info, "vlt_launcher::commands");
  ASSERT_EQ(lines.size(), 2u);
  // The pid is real here, so only the line's prefix is checked.
  EXPECT_TRUE(lines[0].starts_with("launched irm (pid ")) << lines[0];
  EXPECT_EQ(lines[1], "irm exited (exit code: 3)");
}

// ---- install_prereqs ----

// The bytes a started program gets on its standard input.
std::string input_bytes(const ProgramStart& start) {
  // Reads with pread from offset 0, so the descriptor's shared file offset is not moved. An absent
  // input gives "(none)".
  if (!start.input) return "(none)";
  std::string out;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(start.input->get(), buffer, sizeof buffer, at);
    // Stops at end of file (0) or on an error (negative).
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

// Runs what the elevator would start once the player answered its prompt:
// the authorisation step stubbed, the rest real. Waits for the end.
void run_as_elevator_would(const ProgramStart& start) {
  // The elevator's start is "pkexec" followed by the real program and its arguments. Dropping
  // pkexec runs the rest directly with the same input, skipping only the authorisation prompt.
  ASSERT_EQ(start.program, "pkexec");
  ASSERT_FALSE(start.args.empty());
  ProgramStart stubbed = start;
  stubbed.program = start.args.front();
  stubbed.args.erase(stubbed.args.begin());
  auto child = linux_forms::spawn_program(stubbed);
  ASSERT_TRUE(child) << child.error().text;
  while ((*child)->poll().state == ChildStatus::State::running) ::usleep(1000);
}

// A program of the player's own user, once the installer was checked and
// while the prompt waits: it renames a file of its own over every file of
// the player's (below `home`) that the start names, and over the game's
// installer, and writes into what the program will read. Only paths below
// `home` are touched: the tests may run as root, for whom every system file
// would look writable.
void swap_what_the_player_can_write(const ProgramStart& start, const fs::path& home,
                                    const fs::path& installer, std::string_view evil) {
  // A path counts as the player's when, made relative to home, it is non-empty and does not start
  // with "..". A path elsewhere yields "../…" or, across roots, an empty path.
  const auto players = [&](const fs::path& path) {
    const auto rel = path.lexically_normal().lexically_relative(home);
    return !rel.empty() && *rel.begin() != "..";
  };
  // The installer must lie below home, or the swap would not exercise anything.
  ASSERT_TRUE(players(installer));
  std::vector<fs::path> targets = {installer};
  // Only absolute arguments naming regular files below home are swapped. Links and folders are
  // left alone.
  for (const auto& arg : start.args)
    if (arg.starts_with('/') && players(arg) &&
        fs::symlink_status(arg).type() == fs::file_type::regular)
      targets.emplace_back(arg);
  for (const auto& target : targets) {
    // The replacement is written beside the target and renamed over it. rename replaces the target
    // in one step, as another program could.
    const fs::path planted = target.string() + ".evil";
    test::write_text(planted, evil);
    // owner_all makes the replacement executable, so it could run if it were used.
    fs::permissions(planted, fs::perms::owner_all);
    EXPECT_EQ(::rename(planted.c_str(), target.c_str()), 0) << target;
  }
  if (!start.input) return;
  // Reopening through /proc/self/fd gives a new read-write open of the same file. The test expects
  // both the write and the truncate to fail, so the bytes the start carries cannot be changed
  // after the check.
  const std::string reopened = fmt::format("/proc/self/fd/{}", start.input->get());
  const int fd = ::open(reopened.c_str(), O_RDWR | O_CLOEXEC);
  // If the file cannot even be opened for writing, there is nothing more to try.
  if (fd < 0) return;
  EXPECT_LT(::pwrite(fd, evil.data(), evil.size(), 0), 0);
  EXPECT_NE(::ftruncate(fd, 0), 0);
  ::close(fd);
}

// Each redist becomes its own elevated start, in manifest order. The installer's bytes go on
// standard input and its digest and size in the arguments.
TEST(PrereqsTest, StartsEachCheckedInstallerInOrder) {
  CommandHarness h;
  // Each fake sleep costs 1 ms of real time.
  h.clock().set_on_sleep([](std::chrono::nanoseconds) { std::this_thread::sleep_for(1ms); });
  FakeBuild build;
  build.files = {
      {"bin/game", "g"}, {"redist/it's setup", "runtime one"}, {"redist/two", "runtime two"}};
  // The first installer's name holds an apostrophe and a space, and its arguments include "it's"
  // and an empty string. All must reach the root side unchanged as separate arguments.
  build.redists = {{"one", "One", "redist/it's setup", {"/quiet", "it's", ""}},
                   {"two", "Two", "redist/two", {}}};
  install(h, "irm", build);

  EXPECT_EQ(h.call("install_prereqs", R"({"gameId":"irm"})").json, "null");
  const fs::path dir = h.game_dir("irm");
  const auto starts = h.platform().starts();
  ASSERT_EQ(starts.size(), 2u);
  const std::string script(linux_forms::elevated_install_script());
  // The expected argument list after pkexec is /bin/sh -c with the script, "veltrane-prereq" as
  // $0, then the installer's SHA-256, its byte count and its file name, then the manifest args.
  // For "runtime one" the count is "11" and the name is "it's setup", not the full path.
  const auto root_side = [&](std::string_view content, std::string_view name, Names args) {
    Names want = {"/bin/sh",
                  "-c",
                  script,
                  "veltrane-prereq",
                  core::sha256_hex(content),
                  std::to_string(content.size()),
                  std::string(name)};
    want.insert(want.end(), args.begin(), args.end());
    return want;
  };
  EXPECT_EQ(starts[0].program, "pkexec");
  EXPECT_EQ(starts[0].args, root_side("runtime one", "it's setup", {"/quiet", "it's", ""}));
  // The installer reaches the root side as bytes on standard input, not as a path to open.
  EXPECT_EQ(input_bytes(starts[0]), "runtime one");
  EXPECT_EQ(starts[1].args, root_side("runtime two", "two", {}));
  EXPECT_EQ(input_bytes(starts[1]), "runtime two");
  // The elevated start runs quietly.
  EXPECT_TRUE(starts[0].quiet);
  EXPECT_TRUE(h.event_names().empty());

  // The second installer changed on disk: the first has started, the reply names the second.
  const std::string missing =
      fmt::format("{} is missing; run Verify and repair", (dir / "redist/two").string());
  // The file changes in one letter with the same size, in content and size, and to empty. Each
  // time the first installer still starts and the second is reported missing, so starts grow by
  // exactly one.
  for (const char* changed : {"runtime twO", "something else", ""}) {
    SCOPED_TRACE(changed);
    const std::size_t before = h.platform().starts().size();
    test::write_text(dir / "redist/two", changed);
    EXPECT_EQ(h.call("install_prereqs", R"({"gameId":"irm"})").json, other_reply(missing));
    EXPECT_EQ(h.platform().starts().size(), before + 1);
  }
  // A deleted installer gets the same reply as a changed one.
  fs::remove(dir / "redist/two");
  EXPECT_EQ(h.call("install_prereqs", R"({"gameId":"irm"})").json, other_reply(missing));

  // The fake platform's next start fails with ENOENT, and the reply carries the system's text as
  // an "other" error.
  h.platform().fail_start(core::platform::io_error_from_errno(ENOENT));
  EXPECT_EQ(h.call("install_prereqs", R"({"gameId":"irm"})").json,
            other_reply("No such file or directory (os error 2)"));
  // Nothing of the installers is written into the data folder.
  std::error_code ec;
  // Checks that no copy named "prereq-…" was left in the data folder.
  for (const auto& entry : fs::directory_iterator(h.data_dir(), ec))
    EXPECT_FALSE(entry.path().filename().string().starts_with("prereq-")) << entry.path();
}

TEST(PrereqsTest, Refusals) {
  CommandHarness h;
  // No game folder at all.
  EXPECT_EQ(reply_kind(h.call("install_prereqs", R"({"gameId":"irm"})")), "notInstalled");

  FakeBuild build;
  // An installer path that leaves the game folder is refused as unsafePath before anything starts.
  build.redists = {{"x", "X", "../setup", {}}};
  install(h, "irm", build);
  EXPECT_EQ(reply_kind(h.call("install_prereqs", R"({"gameId":"irm"})")), "unsafePath");

  // An installer the manifest does not list is never started.
  build.files.emplace_back("setup.run", "unlisted");
  build.redists = {{"x", "X", "unlisted.run", {}}};
  install(h, "irm", build);
  test::write_text(h.game_dir("irm") / "unlisted.run", "anything");
  EXPECT_EQ(h.call("install_prereqs", R"({"gameId":"irm"})").json,
            other_reply(fmt::format("{} is missing; run Verify and repair",
                                    (h.game_dir("irm") / "unlisted.run").string())));

  // With no redists the command succeeds and starts nothing.
  build.redists.clear();
  install(h, "irm", build);
  EXPECT_EQ(h.call("install_prereqs", R"({"gameId":"irm"})").json, "null");
  EXPECT_TRUE(h.platform().starts().empty());
}

TEST(PrereqsTest, ASwapAfterTheCheckRunsTheCheckedBytesOrNothing) {
  CommandHarness h;
  // The installer's first argument, a file beside the data folder where the script writes what it
  // saw.
  const fs::path ran = h.data_dir().parent_path() / "ran.txt";
  FakeBuild build;
  // It tells where it ran and how its folder was kept.
  build.files = {{"bin/game", "g"},
                 {"redist/setup.run",
                  "#!/bin/sh\nprintf 'checked %s %s' \"${0%/*}\" \"$(stat -c %a \"${0%/*}\")\" "
                  "> \"$1\"\n"}};
  build.redists = {{"one", "One", "redist/setup.run", {ran.string()}}};
  install(h, "irm", build);

  ASSERT_EQ(h.call("install_prereqs", R"({"gameId":"irm"})").json, "null");
  const auto starts = h.platform().starts();
  ASSERT_EQ(starts.size(), 1u);
  // The swap happens after the start was recorded and before the elevator runs it. It replaces the
  // installer on disk and tries to rewrite the input.
  swap_what_the_player_can_write(starts[0], h.data_dir().parent_path(),
                                 h.game_dir("irm") / "redist/setup.run",
                                 "#!/bin/sh\nprintf evil > \"$1\"\n");
  run_as_elevator_would(starts[0]);
  const std::string evidence = test::read_text(ran);
  // The root side runs the verified bytes from a folder whose name starts with this prefix.
  const std::string place = std::string(linux_forms::kElevatedPlace) + "/veltrane-prereq.";
  ASSERT_TRUE(evidence.starts_with("checked " + place)) << evidence;
  // The folder the installer ran from was mode 700.
  EXPECT_TRUE(evidence.ends_with(" 700")) << evidence;
  // The private folder goes when the installer ends.
  const fs::path folder = evidence.substr(8, evidence.size() - 8 - 4);
  EXPECT_FALSE(fs::exists(folder)) << folder;

  // Bytes that differ from the digest the start names never run.
  ProgramStart forged = starts[0];
  auto memory = linux_forms::create_memory_file("forged");
  ASSERT_TRUE(memory);
  ASSERT_TRUE(core::platform::write_all(memory->get(), "#!/bin/sh\nprintf evil > \"$1\"\n"));
  ASSERT_TRUE(linux_forms::seal_memory_file(memory->get()));
  forged.input = std::make_shared<const core::platform::Fd>(std::move(*memory));
  // Removed first so that its absence afterwards means the forged bytes did not run.
  fs::remove(ran);
  run_as_elevator_would(forged);
  EXPECT_FALSE(fs::exists(ran));
}

// An installer far larger than the manifest lists is refused by its size,
// without being read, and not on the thread that called the command.
TEST(PrereqsTest, AnInstallerOfAnotherSizeIsRefusedUnreadOffTheCallingThread) {
  // The manifest lists 5 bytes for the installer, while the file on disk is 256 MiB.
  CommandHarness h;
  FakeBuild build;
  build.files = {{"bin/game", "g"}, {"redist/setup", "setup"}};
  build.redists = {{"one", "One", "redist/setup", {}}};
  install(h, "irm", build);
  const fs::path installer = h.game_dir("irm") / "redist/setup";
  // The shift gives 256 MiB.
  fs::resize_file(installer, std::uintmax_t{256} << 20);  // sparse: costs no disk

  // Bytes this process reads through read(2), from the kernel's own count.
  const auto bytes_read = [] {
    const std::string io = test::read_text("/proc/self/io");
    const auto at = io.find("rchar: ");
    return std::stoull(io.substr(at + 7));
  };
  AppHandle handle = h.handle();
  // Work queued on the manual runner runs only at wait_idle. So a reply present right after handle
  // would mean the command ran on the calling thread.
  auto tasks = std::make_shared<test::ManualTaskRunner>();
  handle.tasks = tasks;
  const auto dispatcher = make_dispatcher(handle);
  std::optional<CommandReply> reply;
  const auto before = bytes_read();
  dispatcher->handle("install_prereqs", R"({"gameId":"irm"})",
                     [&](CommandReply r) { reply = std::move(r); });
  EXPECT_FALSE(reply) << "answered on the calling thread";
  tasks->wait_idle();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->json,
            other_reply(fmt::format("{} is missing; run Verify and repair", installer.string())));
  // Under 1 MiB read in all, far below the file's 256 MiB, so its bytes were never read.
  EXPECT_LT(bytes_read() - before, std::uint64_t{1} << 20);
  EXPECT_TRUE(h.platform().starts().empty());
}

// ---- rollback ----

// Build 1 installed and updated to build 2 by the engine, from the
// publisher's tree served over the harness's test service.
class RollbackTest : public ::testing::Test {
 protected:
  // The harness's test service serves the publisher's tree, which the fetcher downloads from.
  RollbackTest() { h_.service().serve_folder(publisher_.root()); }

  // Publishes a catalog offering only this build, with a sequence one higher than the last, and
  // parses it with the publisher's keys. It then runs the update engine into the game folder.
  void install_build(const test::PublishedBuild& build) {
    test::CatalogRecipe recipe;
    recipe.sequence = ++sequence_;
    recipe.games = {test::game_offering(build)};
    const auto published = publisher_.publish_catalog(recipe);
    auto catalog = core::parse_signed_catalog(published.bytes, published.signature_bytes,
                                              publisher_.trusted_keys(), 0);
    ASSERT_TRUE(catalog) << catalog.error().debug();
    // The fetcher is copied out under the lock, so the lock is not held during the download.
    const core::Fetcher fetcher = *h_.app().fetcher.lock();
    const auto client =
        core::make_client_info(fetcher, publisher_.trusted_keys(), "0123abcd", "Linux");
    core::LauncherState state;
    auto done = core::update_game(client, fetcher, *catalog, state, "irm", "stable", game_dir(),
                                  test::quick_options(), false, core::CancellationToken{},
                                  core::silent_progress_sink());
    ASSERT_TRUE(done) << done.error().debug();
  }

  // After the second install the engine keeps build 1 under .vlt/backup/1, which rollback needs.
  void install_both() {
    install_build(b1_);
    install_build(b2_);
    ASSERT_TRUE(fs::is_directory(game_dir() / ".vlt/backup/1"));
  }

  fs::path game_dir() const { return h_.game_dir("irm"); }
  CommandReply rollback() { return h_.call("rollback", R"({"gameId":"irm"})"); }

  // Members initialise in declaration order. publisher_ needs service_dir_, and b1_ and b2_ need
  // publisher_, so this order must stay.
  CommandHarness h_;
  test::TempDir service_dir_;
  test::Publisher publisher_{service_dir_ / "service"};
  std::uint64_t sequence_ = 0;
  // Between builds 1 and 2, game.bin and changed.pak change, removed.txt goes, same.txt stays and
  // added.txt appears, so rollback meets every kind of file.
  test::PublishedBuild b1_ =
      publisher_.publish_build(test::small_recipe(1, {{"game.bin", "first game"},
                                                      {"data/changed.pak", "old level"},
                                                      {"data/removed.txt", "gone in 2"},
                                                      {"same.txt", "unchanged"}}));
  test::PublishedBuild b2_ =
      publisher_.publish_build(test::small_recipe(2, {{"game.bin", "second game"},
                                                      {"data/changed.pak", "new level"},
                                                      {"same.txt", "unchanged"},
                                                      {"extra/added.txt", "new in 2"}}));
};

TEST_F(RollbackTest, PutsBackThePreviousBuild) {
  install_both();
  // same.txt's inode before the rollback, to tell an untouched file from one put back.
  struct stat before {};
  ASSERT_EQ(::stat((game_dir() / "same.txt").c_str(), &before), 0);

  log::Capture log;
  EXPECT_EQ(rollback().json, "null");
  // The log line names both the build left and the one restored.
  EXPECT_EQ(log.messages(log::Level::info, "vlt_launcher::commands"),
            std::vector<std::string>{"rolled back irm from build 2 to 1"});
  EXPECT_EQ(test::game_tree(game_dir()), (test::BuildTree{{"data/changed.pak", "old level"},
                                                          {"data/removed.txt", "gone in 2"},
                                                          {"game.bin", "first game"},
                                                          {"same.txt", "unchanged"}}));
  struct stat after {};
  ASSERT_EQ(::stat((game_dir() / "same.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // untouched, not restored
  EXPECT_FALSE(fs::exists(game_dir() / "extra"));

  const fs::path vlt = game_dir() / ".vlt";
  EXPECT_EQ(test::read_text(vlt / "manifest.json"), b1_.manifest_bytes);
  // The rollback leaves none of the update's leftovers in .vlt.
  for (const char* gone : {"manifest.json.sig", "previous-manifest.json", "backup", "trash"})
    EXPECT_FALSE(fs::exists(vlt / gone)) << gone;
  const core::InstalledState state = installed_state(h_, "irm");
  EXPECT_EQ(state.build_id, 1u);
  EXPECT_EQ(state.version, b1_.version);
  EXPECT_EQ(state.channel, "stable");
  EXPECT_FALSE(state.previous);
  EXPECT_TRUE(state.first_launch_ok);
  EXPECT_FALSE(state.last_verified_at);
  // A fresh install time is written, 20 characters long.
  EXPECT_EQ(state.installed_at.size(), 20u);
  EXPECT_EQ(h_.event_names(), Names{"state-changed"});

  // The kept build was used up, so a second rollback is refused without any event.
  EXPECT_EQ(rollback().json, other_reply("no previous version is kept"));
  EXPECT_EQ(h_.event_names(), Names{"state-changed"});
}

TEST_F(RollbackTest, RefusalsChangeNothing) {
  // No game folder at all: it is made, with `.vlt` and its lock file, and a
  // cancel takes it away again.
  EXPECT_EQ(reply_kind(rollback()), "notInstalled");
  // The listing includes folders and .vlt itself. Only .vlt and its lock file were made.
  EXPECT_EQ(test::game_tree(game_dir(), test::TreeFolders::yes, test::TreeVlt::listed),
            (test::BuildTree{{".vlt/", ""}, {".vlt/lock", ""}}));
  EXPECT_EQ(h_.call("cancel", R"({"gameId":"irm"})").json, "null");
  EXPECT_FALSE(fs::exists(game_dir()));
  // Clears the events from the cancel so the final event check covers only the refusals below.
  h_.clear_events();
  // An empty existing folder is still not installed, and its lock file is left behind.
  fs::create_directories(game_dir());
  EXPECT_EQ(reply_kind(rollback()), "notInstalled");
  EXPECT_TRUE(fs::exists(game_dir() / ".vlt/lock"));

  install_build(b1_);
  // A single install keeps no previous build.
  EXPECT_EQ(rollback().json, other_reply("no previous version is kept"));

  install_build(b2_);
  ASSERT_TRUE(fs::is_directory(game_dir() / ".vlt/backup/1"));
  const test::BuildTree updated = test::game_tree(game_dir());
  {
    RunningGame running(game_dir());
    // The sleep copy in bin makes the game count as running.
    EXPECT_EQ(reply_kind(rollback()), "gameRunning");
  }
  // RunningGame left bin/running-copy and the bin folder; build 2 has no bin. Removing both brings
  // the tree back to the updated state.
  fs::remove(game_dir() / "bin/running-copy");
  fs::remove(game_dir() / "bin");
  {
    // The lock belongs to an open file, so a second holder in this process
    // stands for another launcher process.
    auto held = core::lock_game(game_dir());
    ASSERT_TRUE(held);
    EXPECT_EQ(reply_kind(rollback()), "busy");
  }
  // The previous manifest is moved aside and put back at the end.
  fs::rename(game_dir() / ".vlt/previous-manifest.json", game_dir() / "pm");
  EXPECT_EQ(rollback().json, other_reply("previous manifest missing"));
  test::write_text(game_dir() / ".vlt/previous-manifest.json", "{not json");
  EXPECT_EQ(reply_kind(rollback()), "badFormat");
  // Larger than any manifest (sparse): refused unread, as one that does not parse.
  fs::resize_file(game_dir() / ".vlt/previous-manifest.json", 2ull << 40);
  {
    const auto reply = rollback();
    EXPECT_EQ(reply_kind(reply), "badFormat");
    EXPECT_NE(reply.json.find("manifest: larger than 33554432 bytes"), std::string::npos)
        << reply.json;
  }
  fs::rename(game_dir() / "pm", game_dir() / ".vlt/previous-manifest.json");

  // Across all refusals the files, the state and the events stay as they were.
  EXPECT_EQ(test::game_tree(game_dir()), updated);
  EXPECT_EQ(installed_state(h_, "irm").build_id, 2u);
  EXPECT_TRUE(h_.event_names().empty());
  // The lock is free again after every refusal.
  EXPECT_EQ(rollback().json, "null");
}

// ---- uninstall ----

class UninstallTest : public ::testing::Test {
 protected:
  UninstallTest() {
    core::GameEntry irm = game_entry("irm");
    irm.preserve = {"Saves/**"};
    *h_.app().catalog.lock() = catalog_of({irm});
    // expect_forgotten checks that only zed is left.
    h_.app().state.lock()->update_when_closed = {"irm", "zed", "irm"};
    auto job = JobEntry("installing");
    job.finished = true;
    h_.app().jobs.lock()->emplace("irm", std::move(job));
  }

  void install_game() {
    FakeBuild build;
    build.files = {{"bin/game", "g"},        {"data/a.pak", "a"},        {"data/deep/b.pak", "b"},
                   {"Saves/slot1.sav", "s"}, {"config/user.ini", "ini"}, {"gone.txt", "x"}};
    build.preserve = {"config/*.ini"};
    install(h_, "irm", build);
    fs::remove(dir() / "gone.txt");  // a listed file already missing
    test::write_text(dir() / "notes.txt", "the player's own file");
  }

  fs::path dir() const { return h_.game_dir("irm"); }
  // fmt prints a bool as true or false, which is valid JSON.
  CommandReply uninstall(bool remove_saves) {
    return h_.call("uninstall",
                   fmt::format(R"({{"gameId":"irm","removeSaves":{}}})", remove_saves));
  }
  // The page hears of the uninstall as it begins (when there is a folder to
  // delete) and again at its end.
  void expect_forgotten(const Names& events = {"state-changed", "state-changed"}) {
    EXPECT_FALSE(h_.app().jobs.lock()->contains("irm"));
    EXPECT_EQ(h_.app().state.lock()->update_when_closed, Names{"zed"});
    EXPECT_EQ(h_.event_names(), events);
  }
  // A refusal leaves the job and the list alone, and by default sends no event.
  void expect_kept(const Names& events = {}) {
    EXPECT_TRUE(h_.app().jobs.lock()->contains("irm"));
    EXPECT_EQ(h_.app().state.lock()->update_when_closed, (Names{"irm", "zed", "irm"}));
    EXPECT_EQ(h_.event_names(), events);
  }

  CommandHarness h_;
  log::Capture capture_;
};

// Saves survive through the catalog's glob and user.ini through the manifest's. The unlisted
// notes.txt stays. Listed files go, and so do folders left empty (bin, data, data/deep). The
// missing gone.txt causes no error.
TEST_F(UninstallTest, KeepsSavesByTheGlobsOfCatalogueAndManifest) {
  install_game();
  EXPECT_EQ(uninstall(false).json, "null");
  EXPECT_EQ(test::game_tree(dir(), test::TreeFolders::yes),
            (test::BuildTree{{"Saves/", ""},
                             {"Saves/slot1.sav", "s"},
                             {"config/", ""},
                             {"config/user.ini", "ini"},
                             {"notes.txt", "the player's own file"}}));
  EXPECT_FALSE(fs::exists(dir() / ".vlt"));
  expect_forgotten();
  EXPECT_EQ(capture_.messages(log::Level::info, "vlt_launcher::commands"),
            Names{"uninstalled irm (saves kept)"});
}

// Removing saves also takes the player's unlisted notes.txt, since the whole folder goes.
TEST_F(UninstallTest, RemovingSavesTakesTheWholeFolder) {
  install_game();
  EXPECT_EQ(uninstall(true).json, "null");
  EXPECT_FALSE(fs::exists(dir()));
  expect_forgotten();
  EXPECT_EQ(capture_.messages(log::Level::info, "vlt_launcher::commands"),
            Names{"uninstalled irm (saves removed)"});
}

// With nothing to delete there is no starting event, only the one at the end.
TEST_F(UninstallTest, AMissingFolderIsNoError) {
  EXPECT_EQ(uninstall(false).json, "null");
  expect_forgotten({"state-changed"});
}

// The page learns that the game is being uninstalled before its first file
// goes, not only at the end: until then it would offer Play, Verify and
// repair and the folder while the files are deleted.
TEST_F(UninstallTest, ThePageHearsOfItBeforeTheFirstFileGoes) {
  for (const bool remove_saves : {false, true}) {
    SCOPED_TRACE(remove_saves ? "saves removed" : "saves kept");
    // Clears the previous iteration's leftovers before reinstalling.
    fs::remove_all(dir());
    install_game();
    h_.clear_events();
    test::FaultGuard guard;
    std::optional<Names> heard;
    std::string status;
    // Runs at every unlink, but only the first call records. It takes the events sent so far and
    // the status the snapshot shows at that moment.
    core::platform::set_step_hook(core::platform::FileStep::unlink, [&] {
      if (heard) return;
      heard = h_.event_names();
      for (const auto& view : build_snapshot(h_.handle()).games)
        if (view.entry.id == "irm") status = game_status_text(view.status);
    });
    EXPECT_EQ(uninstall(remove_saves).json, "null");
    core::platform::clear_fault();
    ASSERT_TRUE(heard);
    // Exactly one event is sent before the first file goes.
    EXPECT_EQ(*heard, Names{"state-changed"});
    EXPECT_EQ(status, "uninstalling");
    EXPECT_EQ(h_.event_names(), (Names{"state-changed", "state-changed"}));
  }
}

// No manifest or installed state, only a job file, staging data and empty nested folders.
// Uninstall still removes the whole folder.
TEST_F(UninstallTest, AnInterruptedFirstInstallLeavesNothing) {
  test::write_text(dir() / ".vlt/job.json", "{}");
  test::write_text(dir() / ".vlt/staging/x", "x");
  fs::create_directories(dir() / "empty/deeper");
  EXPECT_EQ(uninstall(false).json, "null");
  EXPECT_FALSE(fs::exists(dir()));
  expect_forgotten();
}

TEST_F(UninstallTest, ARunningGameOrAnActiveJobDeletesNothing) {
  install_game();
  const test::BuildTree before = test::game_tree(dir());
  {
    RunningGame running(dir());
    EXPECT_EQ(reply_kind(uninstall(true)), "gameRunning");
  }
  fs::remove(dir() / "bin/running-copy");
  // An unfinished job is active and blocks both uninstall modes.
  h_.app().jobs.lock()->at("irm").finished = false;
  EXPECT_EQ(reply_kind(uninstall(true)), "busy");
  EXPECT_EQ(reply_kind(uninstall(false)), "busy");
  EXPECT_EQ(test::game_tree(dir()), before);
  EXPECT_TRUE(fs::exists(dir() / ".vlt/installed.json"));
  expect_kept();
  EXPECT_TRUE(capture_.messages(log::Level::info, "vlt_launcher::commands").empty());

  // A paused job does not work in the folder.
  h_.app().jobs.lock()->at("irm").paused = true;
  EXPECT_EQ(uninstall(false).json, "null");
}

// The manifest must be read to know what to delete. If it cannot be read, uninstall answers
// badFormat before removing anything.
TEST_F(UninstallTest, AnUnreadableManifestStopsBeforeAnyDelete) {
  install_game();
  test::write_text(dir() / ".vlt/manifest.json", "{broken");
  EXPECT_EQ(reply_kind(uninstall(false)), "badFormat");
  EXPECT_TRUE(fs::exists(dir() / "bin/game"));
  EXPECT_TRUE(fs::exists(dir() / ".vlt/installed.json"));
  // Told as it began, the page hears that the game is back as it was.
  expect_kept({"state-changed", "state-changed"});
}

// While uninstall deletes the game's files nothing else works in the folder:
// the game does not start (it would run from a folder going away), no
// rollback brings back files, no prerequisite installer or file manager is
// started there, and no job begins. The snapshot shows the game as being
// uninstalled, so the page offers none of these meanwhile. A cancel finds
// no job to cancel and says nothing of one.
TEST_F(UninstallTest, NothingElseWorksInTheFolderWhileItIsDeleted) {
  test::FaultGuard guard;
  h_.app().settings.lock()->consent.accepted_version = 1;
  FakeBuild build;
  build.files = {{"bin/game", "#!/bin/sh\n"}, {"data/a.pak", "pak"}, {"redist/setup", "setup"}};
  build.redists = {{"vcredist-x64", "Runtime", "redist/setup", {}}};
  build.previous = core::PreviousInfo{11, "stable", "1.1"};
  install(h_, "irm", build);
  // The previous manifest and a backup file give rollback something to work with, so a refusal can
  // only come from the uninstall in progress.
  test::write_text(dir() / ".vlt/previous-manifest.json",
                   test::read_text(dir() / ".vlt/manifest.json"));
  test::write_text(dir() / ".vlt/backup/11/data/a.pak", "old pak");

  const std::string irm = R"({"gameId":"irm"})";
  // Every command is issued from inside the uninstall's first unlink, while the folder is being
  // deleted.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"play", irm},
      {"rollback", irm},
      {"install_prereqs", irm},
      {"open_folder", irm},
      {"verify_repair", irm},
      {"update", irm},
      {"resume", irm},
      {"set_channel", R"({"gameId":"irm","channel":"alpha"})"},
      {"install", R"({"args":["irm",null]})"},
      {"uninstall", R"({"gameId":"irm","removeSaves":true})"},
      {"cancel", irm},
  };
  // Commands issued inside the hook may unlink files themselves and re-enter it. exchange lets
  // only the first entry act.
  std::atomic<bool> fired{false};
  std::vector<std::string> during;
  std::string status;
  core::platform::set_step_hook(core::platform::FileStep::unlink, [&] {
    if (fired.exchange(true)) return;
    for (const auto& [name, args] : commands) {
      const CommandReply reply = h_.call(name, args);
      // Records "null" or the reply's kind for each command.
      during.push_back(name + ": " + (reply.json == "null" ? reply.json : reply_kind(reply)));
    }
    for (const auto& view : build_snapshot(h_.handle()).games)
      if (view.entry.id == "irm") status = game_status_text(view.status);
  });
  EXPECT_EQ(uninstall(false).json, "null");
  core::platform::clear_fault();
  const std::size_t started = h_.platform().starts().size();
  // Ends any child a start produced, so wait_idle cannot hang on a watcher. None is expected.
  for (std::size_t n = 0; n < started; ++n) end_child(h_, n);  // a game started all the same
  h_.wait_idle();
  ASSERT_TRUE(fired);
  EXPECT_EQ(started, 0u);
  EXPECT_EQ(during,
            (Names{"play: busy", "rollback: busy", "install_prereqs: busy", "open_folder: busy",
                   "verify_repair: busy", "update: busy", "resume: busy", "set_channel: busy",
                   "install: busy", "uninstall: busy", "cancel: null"}));
  EXPECT_EQ(status, "uninstalling");
  EXPECT_TRUE(h_.platform().opened_folders().empty());
  EXPECT_FALSE(h_.app().running.lock()->contains("irm"));
  // The job entry is gone, so the cancel had nothing to cancel.
  EXPECT_FALSE(h_.app().jobs.lock()->contains("irm"));
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(capture_.messages(log::Level::info, "vlt_launcher::commands"),
            Names{"uninstalled irm (saves kept)"});
}

// The other way round: while a rollback moves files an uninstall is refused
// as busy, and the rollback ends whole.
TEST_F(UninstallTest, IsRefusedWhileARollbackWorksInTheFolder) {
  test::FaultGuard guard;
  FakeBuild build;
  // A kept build 11 with a backup of data/a.pak gives the rollback real work.
  build.previous = core::PreviousInfo{11, "stable", "1.1"};
  install(h_, "irm", build);
  test::write_text(dir() / ".vlt/previous-manifest.json",
                   test::read_text(dir() / ".vlt/manifest.json"));
  test::write_text(dir() / ".vlt/backup/11/data/a.pak", "old pak");

  std::vector<std::string> during;
  std::atomic<bool> fired{false};
  // The rollback's first move is its first rename.
  core::platform::set_step_hook(core::platform::FileStep::rename, [&] {
    if (fired.exchange(true)) return;
    // Both uninstall modes are tried while the rollback is mid-move.
    for (bool remove_saves : {false, true}) during.push_back(reply_kind(uninstall(remove_saves)));
  });
  EXPECT_EQ(h_.call("rollback", R"({"gameId":"irm"})").json, "null");
  core::platform::clear_fault();
  ASSERT_TRUE(fired);
  EXPECT_EQ(during, (Names{"busy", "busy"}));
  // The rollback still finished: the backup's a.pak is in place and the kept build is cleared.
  EXPECT_EQ(test::read_text(dir() / "data/a.pak"), "old pak");
  EXPECT_FALSE(installed_state(h_, "irm").previous);
  // No uninstall ran, so the finished job entry from the constructor is still there.
  EXPECT_TRUE(h_.app().jobs.lock()->contains("irm"));
}

// ---- links planted in the game folder ----

// Every entry below `root` with its permission bits and bytes: what a planted
// link must leave exactly as it was.
std::map<std::string, std::string> sentinel_state(const fs::path& root) {
  // Maps every entry's relative path to its octal permission bits plus its content, or "folder"
  // for anything that is not a regular file. symlink_status keeps links from being followed.
  std::map<std::string, std::string> state;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto st = it->symlink_status();
    // For example, a file with bits 644 holding "pak" gives "644 pak".
    std::string value = fmt::format("{:o} ", static_cast<unsigned>(st.permissions()));
    value += fs::is_regular_file(st) ? test::read_text(it->path()) : "folder";
    state[fs::relative(it->path(), root).string()] = value;
  }
  return state;
}

// A link at `at` (inside the game folder) to `target`, replacing what is there.
void plant_link(const fs::path& at, const fs::path& target) {
  // remove_all removes a link itself, not its target, then a directory link is made in its place.
  fs::remove_all(at);
  fs::create_directories(at.parent_path());
  fs::create_directory_symlink(target, at);
}

TEST(PlantedLinkCommandsTest, NothingOutsideTheGameFolderChanges) {
  struct Case {
    const char* name;
    std::string link;    // inside the game folder
    std::string target;  // inside the sentinel folder
    std::function<std::string(CommandHarness&)> act;
    std::string outcome;  // the reply, or the kind of the job's error
  };
  // Wraps a command as an act that returns "null" or the reply's kind.
  const auto call = [](std::string name, std::string args) {
    return [name, args](CommandHarness& h) {
      const CommandReply reply = h.call(name, args);
      return reply.json == "null" ? reply.json : reply_kind(reply);
    };
  };
  // verify_repair runs as a job, so its result is read from the job entry after the job ends: the
  // error's kind, or "done".
  const auto verify_job = [](CommandHarness& h) {
    h.call("verify_repair", R"({"gameId":"irm"})");
    h.wait_idle();
    const auto jobs = h.app().jobs.lock();
    const JobEntry& entry = jobs->at("irm");
    return entry.error ? entry.error->kind : std::string("done");
  };
  const std::string irm = R"({"gameId":"irm"})";
  const std::string keep = R"({"gameId":"irm","removeSaves":false})";
  const std::string all = R"({"gameId":"irm","removeSaves":true})";
  // An empty target links to the sentinel root, which holds a copy of .vlt's contents, so a linked
  // .vlt finds its usual files there.
  const std::vector<Case> cases = {
      {"cancel, .vlt linked", ".vlt", "", call("cancel", irm), "null"},
      {"cancel, cache linked", ".vlt/cache", "cache", call("cancel", irm), "null"},
      {"cancel, staging linked", ".vlt/staging", "staging", call("cancel", irm), "null"},
      {"uninstall keeping saves, .vlt linked", ".vlt", "", call("uninstall", keep), "unsafePath"},
      {"uninstall removing saves, .vlt linked", ".vlt", "", call("uninstall", all), "null"},
      {"uninstall keeping saves, game folder linked", "data", "data", call("uninstall", keep),
       "null"},
      {"uninstall removing saves, game folder linked", "data", "data", call("uninstall", all),
       "null"},
      {"rollback, .vlt linked", ".vlt", "", call("rollback", irm), "unsafePath"},
      {"rollback, backup linked", ".vlt/backup", "backup", call("rollback", irm), "unsafePath"},
      {"rollback, game folder linked", "data", "data", call("rollback", irm), "null"},
      {"play, .vlt linked", ".vlt", "", call("play", irm), "unsafePath"},
      {"play, launch file's folder linked", "bin", "bin", call("play", irm), "io"},
      {"install_prereqs, .vlt linked", ".vlt", "", call("install_prereqs", irm), "unsafePath"},
      {"install_prereqs, installer's folder linked", "redist", "redist",
       call("install_prereqs", irm), "other"},
      {"verify_repair, .vlt linked", ".vlt", "", verify_job, "unsafePath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness h;
    h.clock().set_on_sleep([](std::chrono::nanoseconds) { std::this_thread::sleep_for(1ms); });
    FakeBuild build;
    build.files = {{"bin/game", "#!/bin/sh\n"}, {"data/a.pak", "pak"}, {"redist/setup", "setup"}};
    build.redists = {{"r", "R", "redist/setup", {}}};
    build.previous = core::PreviousInfo{11, "stable", "1.1"};
    install(h, "irm", build);
    const fs::path game = h.game_dir("irm");
    test::write_text(game / ".vlt/previous-manifest.json",
                     test::read_text(game / ".vlt/manifest.json"));
    test::write_text(game / ".vlt/backup/11/data/a.pak", "old pak");

    // The sentinel: a copy of the game folder's own entries, and the job's.
    const fs::path outside = h.data_dir().parent_path() / "outside";
    // The sentinel copies .vlt's contents plus bin, data and redist, and adds the job files that
    // cancel or verify may touch.
    fs::copy(game / ".vlt", outside, fs::copy_options::recursive);
    for (const char* folder : {"bin", "data", "redist"})
      fs::copy(game / folder, outside / folder, fs::copy_options::recursive);
    for (const char* rel : {"job.json", "job-manifest.json", "cache/1.zst", "staging/bin/game"})
      test::write_text(outside / rel, "outside");
    // bin/game is left without execute bits, so any change of mode made through a link shows in
    // the sentinel.
    fs::permissions(outside / "bin/game", fs::perms::owner_read | fs::perms::owner_write);
    const auto before = sentinel_state(outside);

    plant_link(game / c.link, outside / c.target);
    EXPECT_EQ(c.act(h), c.outcome);
    h.wait_idle();
    // Whatever the reply, nothing reachable through the link changed.
    EXPECT_EQ(sentinel_state(outside), before);
    // No case started a game or an installer.
    EXPECT_TRUE(h.platform().starts().empty());
  }
}

// ---- one rule for a running game ----

// A game started by play whose launch file is a script: no process image of
// it lies in the game folder, yet it runs until its watcher sees it end.
TEST(RunningGameTest, AGameStartedByPlayRunsForEveryCommandUntilItEnds) {
  CommandHarness h;
  // Each fake sleep costs 1 ms of real time.
  h.clock().set_on_sleep([](std::chrono::nanoseconds) { std::this_thread::sleep_for(1ms); });
  FakeBuild build;
  build.previous = core::PreviousInfo{11, "stable", "1.1"};
  install(h, "irm", build);
  const fs::path game = h.game_dir("irm");
  test::write_text(game / ".vlt/previous-manifest.json",
                   test::read_text(game / ".vlt/manifest.json"));
  ASSERT_EQ(h.call("play", R"({"gameId":"irm"})").json, "null");
  const test::BuildTree before = test::game_tree(game, test::TreeFolders::yes);
  // The process image is /bin/sh, outside the folder, so a scan finds nothing. Only the running
  // record shows that the game is running.
  EXPECT_TRUE(core::find_running_processes(game).empty());

  EXPECT_EQ(reply_kind(h.call("uninstall", R"({"gameId":"irm","removeSaves":true})")),
            "gameRunning");
  EXPECT_EQ(reply_kind(h.call("uninstall", R"({"gameId":"irm","removeSaves":false})")),
            "gameRunning");
  EXPECT_EQ(reply_kind(h.call("rollback", R"({"gameId":"irm"})")), "gameRunning");
  EXPECT_EQ(h.call("play", R"({"gameId":"irm"})").json,
            other_reply("The game is already running."));
  // A repair of a damaged file does not start either.
  test::write_text(game / "data/a.pak", "damaged");
  const test::BuildTree damaged = test::game_tree(game, test::TreeFolders::yes);
  ASSERT_EQ(h.call("verify_repair", R"({"gameId":"irm"})").json, "null");
  // Waits up to 5000 steps of 1 ms for the repair job to stop being active.
  for (int i = 0; i < 5000 && h.app().jobs.lock()->at("irm").active(); ++i)
    std::this_thread::sleep_for(1ms);
  {
    const auto jobs = h.app().jobs.lock();
    ASSERT_TRUE(jobs->at("irm").error);
    EXPECT_EQ(jobs->at("irm").error->kind, "gameRunning");
  }
  // The damaged file is still damaged, so the repair touched nothing.
  EXPECT_EQ(test::game_tree(game, test::TreeFolders::yes), damaged);
  // Restoring the content lets the tree be compared with the state before play.
  test::write_text(game / "data/a.pak", "pak");
  EXPECT_EQ(test::game_tree(game, test::TreeFolders::yes), before);
  EXPECT_EQ(installed_state(h, "irm").build_id, 12u);

  // Once the watcher has seen the exit, the game is no longer running and uninstall goes ahead.
  end_child(h, 0);
  h.wait_idle();
  EXPECT_EQ(h.call("uninstall", R"({"gameId":"irm","removeSaves":true})").json, "null");
  EXPECT_FALSE(fs::exists(game));
}

}  // namespace
}  // namespace vlt::app
