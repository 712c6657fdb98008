// The job frame, cancel and the catalogue refresh.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "app/snapshot.hpp"
#include "core/platform/step_hook.hpp"
#include "core/state.hpp"
#include "tests/integration/install_fixture.hpp"
#include "tests/integration/job_fixture.hpp"
#include "tests/support/fault_guard.hpp"
#include "tests/support/planted.hpp"

namespace vlt::app {
namespace {

using test::Planted;
using ::testing::Contains;
constexpr std::string_view kCommands = kCommandsTarget;

TEST_F(JobTest, InstallThenUpToDateUpdateRecordOutcomesSaveStateAndNotify) {
  const auto b1 = publish(1, {{"game.bin", "the first build's game"}, {"data/a.pak", "level"}});
  offer(b1, 4);
  h_.app().state.lock()->update_when_closed = {"irm", "other"};

  ASSERT_TRUE(start().has_value());
  h_.wait_idle();

  // Job start, the catalogue refresh's two, progress, the job's end.
  const auto names = h_.event_names();
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(Names(names.begin(), names.begin() + 3),
            (Names{"state-changed", "state-changed", "state-changed"}));
  EXPECT_EQ(names.back(), "state-changed");
  EXPECT_EQ(count_events("state-changed"), 4u);
  EXPECT_THAT(h_.events(), Contains(::testing::Field(&RecordedEvent::payload,
                                                     ::testing::HasSubstr("\"phase\":\"done\""))));

  auto entry = job();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->finished);
  EXPECT_FALSE(entry->paused);
  EXPECT_EQ(entry->error, std::nullopt);
  EXPECT_EQ(entry->message, "Downloaded 0.0 MB (2 files changed)");
  EXPECT_EQ(installed_build(), 1u);
  EXPECT_EQ(test::game_tree(h_.game_dir("irm")),
            (test::BuildTree{{"game.bin", "the first build's game"}, {"data/a.pak", "level"}}));

  const auto saved = core::load_launcher_state(h_.data_dir() / "state.json");
  EXPECT_EQ(saved.highest_seen, (std::map<std::string, std::uint64_t>{{"irm:stable", 1}}));
  EXPECT_EQ(saved.update_when_closed, Names{"other"});
  EXPECT_EQ(saved.catalog_sequence, 4u);
  EXPECT_EQ(h_.hooks().calls(), Names{"notify_job_finished Iron Reach installing"});
  EXPECT_EQ(log_.messages(log::Level::info, kCommands),
            (Names{"installing irm: started", "installing irm: done"}));

  // Already on the latest build: finished without a message, notified all the same.
  h_.clear_events();
  h_.app().state.lock()->update_when_closed = {"irm"};
  ASSERT_TRUE(start(kJobUpdating).has_value());
  h_.wait_idle();
  entry = job();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->finished);
  EXPECT_EQ(entry->message, std::nullopt);
  EXPECT_EQ(entry->error, std::nullopt);
  EXPECT_TRUE(h_.app().state.lock()->update_when_closed.empty());
  EXPECT_EQ(h_.event_names(), (Names{"state-changed", "state-changed"}));
  EXPECT_EQ(h_.hooks().calls().back(), "notify_job_finished Iron Reach updating");
}

TEST_F(JobTest, RefusedStartsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(core::Settings&)> set;
    std::string kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no consent", [](core::Settings& s) { s.consent.accepted_version = 0; }, "other",
       "Please read and accept the first-run screen first."},
      {"offline mode", [](core::Settings& s) { s.offline_mode = true; }, "offlineMode", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Settings settings = core::clone_settings(*h_.app().settings.lock());
    c.set(*h_.app().settings.lock());
    auto started = start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(started.error().message, c.message);
    }
    EXPECT_EQ(job(), std::nullopt);
    EXPECT_TRUE(h_.events().empty());
    *h_.app().settings.lock() = std::move(settings);
  }
}

TEST_F(JobTest, ASecondStartWhileOneRunsIsBusyAndLeavesTheFirstAlone) {
  offer(publish(1, {{"game.bin", "sixteen bytes ok"}}), 1);
  ProgressGate gate(h_, "downloading");
  ASSERT_TRUE(start().has_value());
  gate.wait_reached();
  const auto before = job();
  ASSERT_TRUE(before && before->progress);

  auto second = start(kJobUpdating);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, "busy");
  const auto during = job();
  ASSERT_TRUE(during);
  EXPECT_EQ(during->number, before->number);
  EXPECT_EQ(during->kind, "installing");
  EXPECT_EQ(during->progress, before->progress);
  EXPECT_FALSE(during->token.is_cancelled());

  gate.open();
  h_.wait_idle();
  EXPECT_TRUE(job()->finished);
  EXPECT_EQ(installed_build(), 1u);
}

// After a pause the player starts again before the old task has noticed:
// the old task's late reports and outcome must not touch the new entry.
TEST_F(JobTest, APausedTaskEndingLateLeavesTheNewEntryAlone) {
  offer(publish(1, {{"game.bin", "sixteen bytes ok"}}), 1);
  ProgressGate gate(h_, "downloading");
  ASSERT_TRUE(start().has_value());
  gate.wait_reached();  // the old task holds the game lock here
  const auto old_entry = job();
  {
    auto jobs = h_.app().jobs.lock();
    jobs->at("irm").paused = true;
    jobs->at("irm").token.cancel();
  }

  ASSERT_TRUE(start().has_value());
  // The new job meets the old one's game lock and fails with busy.
  h_.event_sink().wait_until([](const std::vector<RecordedEvent>& events) {
    return std::count_if(events.begin(), events.end(), [](const RecordedEvent& e) {
             return e.name == "state-changed";
           }) >= 5;  // two starts, the refresh's two, the new job's end
  });
  auto fresh = job();
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(old_entry->progress);
  core::JobProgress stood = *old_entry->progress;
  stood.rate_bps = 0;
  EXPECT_EQ(fresh->progress, stood);  // where the paused job stood
  EXPECT_NE(fresh->number, old_entry->number);
  EXPECT_FALSE(fresh->token.is_cancelled());
  EXPECT_TRUE(fresh->finished);
  ASSERT_TRUE(fresh->error);
  EXPECT_EQ(fresh->error->kind, "busy");

  gate.open();
  h_.wait_idle();
  const auto after = job();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->number, fresh->number);
  EXPECT_EQ(after->error, fresh->error);
  EXPECT_EQ(after->progress, fresh->progress);
  EXPECT_TRUE(after->finished);
}

// A job that goes on from one of its kind stopped during its download
// (paused, paused on a metered connection, or failed) shows where that one
// stood, without a rate, until it reports itself; after a finished job, one
// that stopped before reporting or past the download, or one of another
// kind, it starts with nothing.
TEST_F(JobTest, AJobGoingOnFromAStoppedDownloadShowsWhereItStood) {
  const core::JobProgress downloading{.bytes_done = 300,
                                      .bytes_total = 800,
                                      .chunks_done = 3,
                                      .chunks_total = 8,
                                      .rate_bps = 5000,
                                      .phase = core::JobPhase::downloading};
  const core::JobProgress assembling{.bytes_done = 200,
                                     .bytes_total = 900,
                                     .files_done = 1,
                                     .files_total = 4,
                                     .phase = core::JobPhase::assembling};
  const core::JobProgress verifying{
      .files_done = 2, .files_total = 4, .phase = core::JobPhase::verifying};
  const core::JobProgress done{.bytes_done = 800,
                               .bytes_total = 800,
                               .files_done = 4,
                               .files_total = 4,
                               .phase = core::JobPhase::done};
  struct Case {
    const char* name;
    bool paused;
    bool finished;
    std::optional<core::ErrorKind> error;
    std::optional<core::JobProgress> progress;
    bool shown;
    std::string_view kind = kJobInstalling;  // of the job before
  };
  const Case cases[] = {
      {"paused", true, false, std::nullopt, downloading, true},
      {"paused while assembling", true, false, std::nullopt, assembling, true},
      {"paused on a metered connection", true, false, core::ErrorKind::metered, downloading, true},
      {"failed", false, true, core::ErrorKind::offline, downloading, true},
      {"paused before any report", true, false, std::nullopt, std::nullopt, false},
      {"failed in its check", false, true, core::ErrorKind::corrupt, verifying, false},
      {"finished", false, true, std::nullopt, done, false},
      {"paused in its commit, then finished", true, true, std::nullopt, done, false},
      {"a paused repair", true, false, std::nullopt, downloading, false, kJobVerifying},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobEntry before{std::string(c.kind)};
    before.number = new_job_number();
    before.paused = c.paused;
    before.finished = c.finished;
    if (c.error) before.error = core::to_error_info(core::CoreError(*c.error));
    before.progress = c.progress;
    h_.app().jobs.lock()->insert_or_assign("irm", before);

    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    ASSERT_TRUE(spawn_job(h_.handle(), "irm", kJobInstalling, [released](const JobContext&) {
                  released.wait();
                  return core::Result<std::optional<std::string>>(std::nullopt);
                }).has_value());
    std::optional<core::JobProgress> expected;
    if (c.shown) {
      expected = c.progress;
      expected->rate_bps = 0;
    }
    EXPECT_EQ(job()->progress, expected);
    go.set_value();
    h_.wait_idle();
  }
}

TEST_F(JobTest, CancelDuringTheDownloadRemovesTheJobAndItsFolder) {
  offer(publish(1, {{"game.bin", "sixteen bytes ok"}, {"b.bin", "more bytes here"}}), 1);
  ProgressGate gate(h_, "downloading");
  ASSERT_TRUE(start().has_value());
  gate.wait_reached();
  EXPECT_TRUE(fs::exists(h_.game_dir("irm") / ".vlt" / "job.json"));

  auto reply = send("cancel", R"({"gameId":"irm"})");
  while (!job() || !job()->token.is_cancelled()) std::this_thread::yield();
  gate.open();
  EXPECT_EQ(reply.get().json, "null");
  h_.wait_idle();

  EXPECT_EQ(job(), std::nullopt);
  EXPECT_FALSE(fs::exists(h_.game_dir("irm")));
  EXPECT_EQ(h_.event_names().back(), "state-changed");
  EXPECT_TRUE(log_.messages(log::Level::warn, kCommands).empty());
  EXPECT_EQ(log_.messages(log::Level::info, kCommands).back(), "cancelled installing irm");
}

// The commit no longer stops for the token: cancel waits for the task and
// only then deletes, so the folder holds the whole new build.
TEST_F(JobTest, CancelDuringTheCommitWaitsForTheTask) {
  offer(publish(1, {{"game.bin", "first build game"}, {"keep.txt", "unchanged"}}), 1);
  ASSERT_TRUE(start().has_value());
  h_.wait_idle();
  offer(publish(2, {{"game.bin", "second build game"}, {"keep.txt", "unchanged"}}), 2);
  h_.call("refresh");

  ProgressGate gate(h_, "committing");
  ASSERT_TRUE(start(kJobUpdating).has_value());
  gate.wait_reached();
  auto reply = send("cancel", R"({"gameId":"irm"})");
  while (!job()->token.is_cancelled()) std::this_thread::yield();
  gate.open();
  EXPECT_EQ(reply.get().json, "null");
  h_.wait_idle();

  EXPECT_EQ(job(), std::nullopt);
  EXPECT_EQ(installed_build(), 2u);
  EXPECT_EQ(test::game_tree(h_.game_dir("irm")),
            (test::BuildTree{{"game.bin", "second build game"}, {"keep.txt", "unchanged"}}));
  EXPECT_FALSE(fs::exists(h_.game_dir("irm") / ".vlt" / "staging"));
  EXPECT_FALSE(fs::exists(h_.game_dir("irm") / ".vlt" / "job.json"));
}

// Cancel of a game without a job entry (a paused job of an earlier run)
// waits 400 ms before deleting; a job started during that wait keeps its
// entry and its files, runs to its end alone, and a second start meanwhile
// is refused.
TEST_F(JobTest, AJobStartedDuringCancelsWaitKeepsItsEntryAndFiles) {
  offer(publish(1, {{"game.bin", "sixteen bytes ok"}, {"b.bin", "more bytes here"}}), 1);
  ProgressGate gate(h_, "downloading");
  std::optional<std::uint64_t> started_number;
  h_.clock().set_on_sleep([&](std::chrono::nanoseconds d) {
    if (d != std::chrono::milliseconds(400) || started_number) return;
    ASSERT_TRUE(start().has_value());
    gate.wait_reached();
    started_number = job()->number;
  });
  EXPECT_EQ(send("cancel", R"({"gameId":"irm"})").get().json, "null");
  h_.clock().set_on_sleep(nullptr);
  ASSERT_TRUE(started_number);

  const auto during = job();
  ASSERT_TRUE(during);
  EXPECT_EQ(during->number, *started_number);
  EXPECT_TRUE(during->active());
  EXPECT_FALSE(during->token.is_cancelled());
  EXPECT_TRUE(fs::exists(h_.game_dir("irm") / ".vlt" / "job.json"));
  auto second = start();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, "busy");

  gate.open();
  h_.wait_idle();
  EXPECT_TRUE(job() && job()->finished && !job()->error);
  EXPECT_EQ(installed_build(), 1u);
  const auto infos = log_.messages(log::Level::info, kCommands);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "installing irm: started"), 1);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "installing irm: done"), 1);
}

// The cancelled task removes its entry, and in that moment a new job starts
// (the page's Install pressed again): cancel waits for the cancelled task,
// not for the new job's whole run, and leaves the new job its entry and files.
TEST_F(JobTest, CancelDoesNotWaitForAJobStartedAfterTheCancelledTaskEnded) {
  offer(publish(1, {{"game.bin", "sixteen bytes ok"}, {"b.bin", "more bytes here"}}), 1);
  struct Gates {
    std::mutex mutex;
    std::condition_variable changed;
    bool first_reached = false, first_open = false;
    bool second_reached = false, second_open = false;
    bool second_asked = false;
    std::optional<JobStart> second;
  };
  auto g = std::make_shared<Gates>();
  const auto hold = [g](bool& reached, bool& open) {
    std::unique_lock lock(g->mutex);
    reached = true;
    g->changed.notify_all();
    g->changed.wait(lock, [&] { return open; });
  };
  h_.event_sink().set_on_emit([this, g, hold](const RecordedEvent& e) {
    if (e.name == "progress") {
      h_.clock().advance(std::chrono::seconds(1));
      if (e.payload.find("downloading") == std::string::npos) return;
      bool first = false, second = false;
      {
        std::lock_guard lock(g->mutex);
        first = !g->first_reached;
        // Once the second job is started the first task has ended: every
        // report is the second job's.
        second = g->second.has_value() && !g->second_reached;
      }
      if (first) hold(g->first_reached, g->first_open);
      if (second) hold(g->second_reached, g->second_open);
      return;
    }
    // The first "state-changed" after the cancelled job was let go: its task
    // has removed its entry and is about to end.
    {
      std::lock_guard lock(g->mutex);
      if (!g->first_open || g->second_asked) return;
      g->second_asked = true;
    }
    if (job()) return;
    auto started = start();
    std::lock_guard lock(g->mutex);
    g->second = started;
    g->changed.notify_all();
  });
  const auto open = [g](bool& gate) {
    std::lock_guard lock(g->mutex);
    gate = true;
    g->changed.notify_all();
  };

  ASSERT_TRUE(start().has_value());
  {
    std::unique_lock lock(g->mutex);
    g->changed.wait(lock, [&] { return g->first_reached; });
  }
  const std::uint64_t cancelled = job()->number;
  auto reply = send("cancel", R"({"gameId":"irm"})");
  while (!job()->token.is_cancelled()) std::this_thread::yield();
  open(g->first_open);
  {
    std::unique_lock lock(g->mutex);
    g->changed.wait(lock, [&] { return g->second_reached || (g->second && !*g->second); });
  }
  ASSERT_TRUE(g->second && g->second->has_value());

  // The new job is held in its download; the reply comes all the same.
  const bool answered = reply.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(answered);
  const auto during = job();
  open(g->second_open);
  EXPECT_EQ(reply.get().json, "null");
  ASSERT_TRUE(during);
  EXPECT_NE(during->number, cancelled);
  EXPECT_TRUE(during->active());
  EXPECT_FALSE(during->token.is_cancelled());
  h_.wait_idle();
  h_.event_sink().set_on_emit(nullptr);
  EXPECT_TRUE(job() && job()->finished && !job()->error);
  EXPECT_EQ(installed_build(), 1u);
}

// While cancel deletes the job files it keeps the game's entry: Pause does
// not turn it into a paused job, so Resume (or Install) cannot start a job
// on the files being deleted.
TEST_F(JobTest, CancelsHeldEntryCannotBePausedOrResumed) {
  test::FaultGuard guard;
  offer(publish(1, {{"game.bin", "sixteen bytes ok"}}), 1);
  const fs::path dir = h_.game_dir("irm");
  test::write_text(dir / ".vlt" / "job.json", "{}");
  test::write_text(dir / ".vlt" / "staging" / "game.bin", "half");
  std::atomic<bool> fired{false};
  std::vector<std::string> during;
  core::platform::set_step_hook(core::platform::FileStep::unlink, [&] {
    if (fired.exchange(true)) return;
    EXPECT_EQ(h_.call("pause", R"({"gameId":"irm"})").json, "null");
    const auto held = job();
    during.push_back(held && held->active() ? "active" : "not active");
    const auto resumed = h_.call("resume", R"({"gameId":"irm"})");
    during.push_back(resumed.ok ? "started" : resumed.json);
    auto installed = start();
    during.push_back(installed ? "started" : installed.error().kind);
  });
  EXPECT_EQ(h_.call("cancel", R"({"gameId":"irm"})").json, "null");
  core::platform::clear_fault();
  h_.wait_idle();
  ASSERT_TRUE(fired);
  ASSERT_EQ(during.size(), 3u);
  EXPECT_EQ(during[0], "active");
  EXPECT_THAT(during[1], ::testing::HasSubstr(R"("kind":"busy")"));
  EXPECT_EQ(during[2], "busy");
  EXPECT_EQ(job(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(log_.messages(log::Level::warn, kCommands).empty());
}

// An update asked for while uninstall deletes the game's files is refused:
// it would run on a folder going away, lose its entry at the uninstall's end
// (so that a second one is accepted) and bring the game back. The
// uninstall's hold is no job the page sees, and it is gone at the end.
TEST_F(JobTest, NoJobStartsOnAGameBeingUninstalled) {
  test::FaultGuard guard;
  offer(publish(1, {{"game.bin", "first build game"}, {"data/a.pak", "level"}}), 1);
  ASSERT_TRUE(start().has_value());
  h_.wait_idle();
  offer(publish(2, {{"game.bin", "second build game"}, {"data/a.pak", "level two"}}), 2);
  ASSERT_EQ(h_.call("refresh").json, "null");

  std::atomic<bool> fired{false};
  std::vector<std::string> during;
  std::optional<bool> job_shown;
  core::platform::set_step_hook(core::platform::FileStep::unlink, [&] {
    if (fired.exchange(true)) return;
    for (int i = 0; i < 2; ++i) {
      auto started = start(kJobUpdating);
      during.push_back(started ? "started" : started.error().kind);
    }
    EXPECT_EQ(h_.call("pause", R"({"gameId":"irm"})").json, "null");
    const auto resumed = h_.call("resume", R"({"gameId":"irm"})");
    during.push_back(resumed.ok ? "started" : resumed.json);
    const auto snap = build_snapshot(h_.handle());
    for (const auto& view : snap.games)
      if (view.entry.id == "irm") job_shown = view.job.has_value();
  });
  EXPECT_EQ(h_.call("uninstall", R"({"gameId":"irm","removeSaves":false})").json, "null");
  core::platform::clear_fault();
  h_.wait_idle();
  ASSERT_TRUE(fired);
  ASSERT_EQ(during.size(), 3u);
  EXPECT_EQ(during[0], "busy");
  EXPECT_EQ(during[1], "busy");
  EXPECT_THAT(during[2], ::testing::HasSubstr(R"("kind":"busy")"));
  EXPECT_EQ(job_shown, false);
  EXPECT_EQ(job(), std::nullopt);
  EXPECT_EQ(installed_build(), std::nullopt);
  EXPECT_FALSE(fs::exists(h_.game_dir("irm")));
  const auto infos = log_.messages(log::Level::info, kCommands);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "updating irm: started"), 0);
}

TEST_F(JobTest, CancelWithoutAJobCleansTheFolderOnlyWhenItHoldsNothingElse) {
  const fs::path dir = h_.game_dir("irm");
  fs::create_directories(dir / ".vlt" / "staging");
  test::write_text(dir / ".vlt" / "job.json", "{}");
  EXPECT_EQ(h_.call("cancel", R"({"gameId":"irm"})").json, "null");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(h_.event_names(), Names{"state-changed"});

  fs::create_directories(dir / ".vlt" / "cache");
  test::write_text(dir / "Saved" / "slot1.sav", "progress");
  EXPECT_EQ(h_.call("cancel", R"({"gameId":"irm"})").json, "null");
  EXPECT_TRUE(fs::exists(dir / "Saved" / "slot1.sav"));
  EXPECT_FALSE(fs::exists(dir / ".vlt" / "cache"));
}

// Entries that are not files at the job files' names and at
// previous-manifest.json, as any program of the player's could plant them: a
// job clears them and runs, cancel removes them, and what a link points to
// stays as it was.
TEST_F(JobTest, EntriesAtRecordNamesNeverBlockAJob) {
  offer(publish(1, {{"game.bin", "build 1"}}), 1);
  ASSERT_TRUE(start().has_value());
  h_.wait_idle();
  ASSERT_EQ(installed_build(), 1u);
  const fs::path vlt = h_.game_dir("irm") / ".vlt";
  const fs::path outside = h_.data_dir().parent_path() / "outside";
  test::write_text(outside / "kept", "outside");
  int socket_fd = -1;
  const auto plant = [&](const std::string& name, Planted what) {
    test::plant_entry(what, vlt / name, outside, socket_fd);
  };
  const auto not_blocking = [&](const std::string& name) {
    std::error_code ec;
    const auto st = fs::symlink_status(vlt / name, ec);
    return st.type() == fs::file_type::not_found || st.type() == fs::file_type::regular;
  };

  const std::vector<std::pair<std::string, Planted>> planted = {
      {"job.json", Planted::folder},
      {"job.json", Planted::link},
      {"job-manifest.json", Planted::folder},
      {"job-manifest.json", Planted::link},
      {"job-manifest.json.next", Planted::folder},
      {"job-manifest.json.next", Planted::link},
      {"previous-manifest.json", Planted::folder},
      {"previous-manifest.json", Planted::link},
      {"previous-manifest.json", Planted::fifo},
      {"previous-manifest.json", Planted::socket},
  };
  std::uint64_t build = 1;
  for (const auto& [name, what] : planted) {
    SCOPED_TRACE(name + " as a " + test::planted_name(what));
    plant(name, what);
    ++build;
    offer(publish(build, {{"game.bin", fmt::format("build {}", build)}}), build);
    ASSERT_EQ(h_.call("refresh").json, "null");
    ASSERT_TRUE(start(kJobUpdating).has_value());
    h_.wait_idle();
    const auto entry = job();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->error, std::nullopt) << entry->error->message << " " << entry->error->detail;
    EXPECT_EQ(installed_build(), build);
    EXPECT_TRUE(not_blocking(name));
    EXPECT_EQ(test::read_text(outside / "kept"), "outside");
    if (socket_fd >= 0) ::close(std::exchange(socket_fd, -1));
  }

  // Cancel removes whatever stands at the job files' names.
  for (const char* name :
       {"job.json", "job-manifest.json", "job-manifest.json.sig", "job-manifest.json.next"})
    plant(name, Planted::folder);
  plant("cache", Planted::link);
  EXPECT_EQ(h_.call("cancel", R"({"gameId":"irm"})").json, "null");
  for (const char* name :
       {"job.json", "job-manifest.json", "job-manifest.json.sig", "job-manifest.json.next"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::exists(fs::symlink_status(vlt / name)));
  }
  EXPECT_EQ(test::read_text(outside / "kept"), "outside");
  EXPECT_EQ(installed_build(), build);
}

// A folder whose installed.json cannot be read may still hold a game whose
// record was damaged: cancel keeps it, whatever else it holds.
TEST_F(JobTest, CancelKeepsAFolderWhoseRecordCannotBeRead) {
  const fs::path dir = h_.game_dir("irm");
  for (const char* record : {"not json", "{\"schemaVersion\":1}"}) {
    SCOPED_TRACE(record);
    test::write_text(dir / ".vlt" / "installed.json", record);
    test::write_text(dir / ".vlt" / "job.json", "{}");
    EXPECT_EQ(h_.call("cancel", R"({"gameId":"irm"})").json, "null");
    EXPECT_EQ(test::read_text(dir / ".vlt" / "installed.json"), record);
    EXPECT_FALSE(fs::exists(dir / ".vlt" / "job.json"));
  }
}

TEST_F(JobTest, MeteredConnectionPausesTheJob) {
  offer(publish(1, {{"game.bin", "sixteen bytes ok"}}), 1);
  h_.env().set("VLT_FAKE_METERED", "1");
  ASSERT_TRUE(start().has_value());
  h_.wait_idle();
  const auto entry = job();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->paused);
  EXPECT_FALSE(entry->finished);
  ASSERT_TRUE(entry->error);
  EXPECT_EQ(entry->error->kind, "metered");
  EXPECT_EQ(log_.messages(log::Level::warn, kCommands).size(), 1u);
  EXPECT_TRUE(h_.hooks().calls().empty());

  // Not active: a new start may take it up again.
  h_.env().set("VLT_FAKE_METERED", "0");
  ASSERT_TRUE(start().has_value());
  h_.wait_idle();
  EXPECT_EQ(installed_build(), 1u);
}

TEST_F(JobTest, WithoutACatalogueAnUnreachableServiceFailsTheJob) {
  h_.service().script("catalog.json", test::status_answer(404));
  ASSERT_TRUE(start().has_value());
  h_.wait_idle();
  const auto entry = job();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->finished);
  ASSERT_TRUE(entry->error);
  EXPECT_EQ(entry->error->kind, "http");
  EXPECT_EQ(*h_.app().catalog_error.lock(), entry->error);
  const auto warnings = log_.messages(log::Level::warn, kCommands);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("catalog check failed: "));
  EXPECT_TRUE(warnings[1].starts_with("installing irm: "));
}

TEST_F(JobTest, RefreshGatesAndEvents) {
  // Offline: refused, nothing happens.
  h_.app().settings.lock()->offline_mode = true;
  auto reply = h_.call("refresh");
  EXPECT_FALSE(reply.ok);
  EXPECT_THAT(reply.json, ::testing::HasSubstr(R"("kind":"offlineMode")"));
  EXPECT_TRUE(h_.events().empty());
  h_.app().settings.lock()->offline_mode = false;

  // No consent: nothing fetched.
  h_.app().settings.lock()->consent.accepted_version = 0;
  EXPECT_EQ(h_.call("refresh").json, "null");
  EXPECT_EQ(h_.service().count("/catalog.json"), 0u);
  EXPECT_TRUE(h_.events().empty());
  h_.app().settings.lock()->consent.accepted_version = 1;

  // A failure: two events, the error stored, the catalogue kept.
  h_.service().script("catalog.json", test::status_answer(500));
  std::vector<bool> checking;
  h_.event_sink().set_on_emit(
      [&](const RecordedEvent&) { checking.push_back(*h_.app().checking.lock()); });
  reply = h_.call("refresh");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(checking, (std::vector<bool>{true, false}));
  ASSERT_TRUE(h_.app().catalog_error.lock()->has_value());
  EXPECT_EQ(reply.json, error_info_to_json(**h_.app().catalog_error.lock()));
  EXPECT_FALSE(h_.app().state.lock()->last_check_at.has_value());

  // A success: cache as served, the error cleared, the check time stored.
  h_.service().script("catalog.json", std::vector<test::Answer>{});
  test::CatalogRecipe recipe;
  recipe.sequence = 3;
  recipe.games = {test::game_offering(publish(1, {{"game.bin", "x"}}))};
  const auto published = publisher_.publish_catalog(recipe);
  checking.clear();
  EXPECT_EQ(h_.call("refresh").json, "null");
  EXPECT_EQ(checking, (std::vector<bool>{true, false}));
  EXPECT_EQ(*h_.app().catalog_error.lock(), std::nullopt);
  EXPECT_EQ(test::read_text(h_.data_dir() / "catalog-cache.json"), published.bytes);
  EXPECT_EQ(test::read_text(h_.data_dir() / "catalog-cache.json.sig"), published.signature_bytes);
  const auto last_check = h_.app().state.lock()->last_check_at;
  ASSERT_TRUE(last_check);
  EXPECT_THAT(*last_check, ::testing::MatchesRegex(R"(....-..-..T..:..:..(\.[0-9]+)?\+00:00)"));
  EXPECT_EQ(core::load_launcher_state(h_.data_dir() / "state.json").catalog_sequence, 3u);
  h_.event_sink().set_on_emit(nullptr);
}

// Two refreshes overlap: the first fetches sequence 5 while the second
// brings 7 and finishes first.
TEST_F(JobTest, AnOlderCatalogueArrivingLastNeverLowersTheFloor) {
  const auto b1 = publish(1, {{"game.bin", "x"}});
  test::CatalogRecipe recipe;
  recipe.games = {test::game_offering(b1)};
  recipe.sequence = 7;
  const auto newer = publisher_.publish_catalog(recipe);
  recipe.sequence = 5;
  const auto older = publisher_.publish_catalog(recipe);
  test::Answer held = test::ok(older.bytes);
  held.declared_length = older.bytes.size() + 100;  // the first try stalls, then breaks off
  held.stall = true;
  h_.service().script("catalog.json", {held, test::ok(newer.bytes), test::ok(older.bytes)});
  h_.service().script("catalog.json.sig",
                      {test::ok(newer.signature_bytes), test::ok(older.signature_bytes)});

  auto slow = send("refresh", "{}");
  while (h_.service().count("/catalog.json") < 1) std::this_thread::yield();
  ASSERT_EQ(h_.call("refresh").json, "null");
  EXPECT_EQ(h_.app().state.lock()->catalog_sequence, 7u);
  h_.service().release_stalls();
  ASSERT_EQ(slow.get().json, "null");
  EXPECT_EQ(h_.service().count("/catalog.json"), 3u);

  EXPECT_EQ(h_.app().state.lock()->catalog_sequence, 7u);
  EXPECT_EQ((*h_.app().catalog.lock())->sequence, 7u);
  EXPECT_EQ(test::read_text(h_.data_dir() / "catalog-cache.json"), newer.bytes);
  EXPECT_EQ(test::read_text(h_.data_dir() / "catalog-cache.json.sig"), newer.signature_bytes);
  EXPECT_EQ(core::load_launcher_state(h_.data_dir() / "state.json").catalog_sequence, 7u);
}

}  // namespace
}  // namespace vlt::app
