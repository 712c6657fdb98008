/*
 * Tests the app's state saving: settings and launcher state saved into a data folder that does not
 * yet exist and loaded back, a failed save logged once, the latest values kept under concurrent
 * changes and saves, and the empty contents of a fresh App together with any_job_active over job
 * flags. Each test builds its own App, mostly through make_app with default settings for a fixed
 * home and an empty launcher state.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/state.hpp"
#include "core/log/log.hpp"
#include "core/platform/env.hpp"
#include "core/platform/fs.hpp"
#include "tests/support/fault_guard.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::app {
namespace {

// A fixed HOME keeps default_settings independent of the machine running the tests.
const core::platform::MapEnv kEnv{{"HOME", "/home/u"}};

using test::FaultGuard;

App make_app(const std::filesystem::path& dir) {
  return App(dir, {}, core::default_settings(kEnv), core::LauncherState{});
}

TEST(AppStateTest, SavesCreateTheDataFolderAndLoadBack) {
  test::TempDir root;
  // Two folder levels that do not exist yet, which the saves below must create.
  const auto dir = root / "not/yet";
  App app(dir, {}, core::default_settings(kEnv), core::LauncherState{});
  {
    auto s = app.settings.lock();
    s->theme = "light";
    s->games["irm"].channel = "alpha";
  }
  app.state.lock()->catalog_sequence = 9;
  save_settings_file(app);
  save_launcher_state(app);
  EXPECT_EQ(core::load_settings(dir, kEnv), *app.settings.lock());
  EXPECT_EQ(core::load_launcher_state(dir / "state.json"), *app.state.lock());
}

TEST(AppStateTest, AFailedSettingsSaveIsLoggedOnce) {
  FaultGuard guard;
  test::TempDir dir;
  App app = make_app(dir.path());
  test::write_text(dir / "settings.json", "old");
  log::Capture capture;
  // Injects an EIO failure at the rename step; the checks below show the old settings.json kept
  // and settings.tmp left beside it.
  core::platform::set_fault({core::platform::FileStep::rename, 1, EIO, false, true});
  save_settings_file(app);
  EXPECT_EQ(capture.messages(log::Level::error, "vlt_launcher::state"),
            std::vector<std::string>{
                "saving settings failed: settings: Input/output error (os error 5)"});
  EXPECT_EQ(test::read_text(dir / "settings.json"), "old");
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.tmp"));

  capture.clear();
  test::write_text(dir / "state.json", "old");
  // The state save that follows also leaves state.json as it was, yet adds no log record; that is
  // the "once" of the test's name.
  save_launcher_state(app);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(test::read_text(dir / "state.json"), "old");
}

TEST(AppStateTest, ConcurrentChangesAndSavesLeaveTheLatestRecord) {
  test::TempDir dir;
  App app = make_app(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&app] {
      for (int i = 0; i < 25; ++i) {
        {
          auto s = app.settings.lock();
          ++s->bandwidth_limit;
        }
        save_settings_file(app);
        app.state.lock()->catalog_sequence += 1;
        save_launcher_state(app);
      }
    });
  for (auto& t : threads) t.join();
  // Six threads of 25 rounds give 150 increments of each value; both files must end at 150, so no
  // save may leave an older record over a newer one.
  EXPECT_EQ(core::load_settings(dir.path(), kEnv).bandwidth_limit, 150u);
  EXPECT_EQ(core::load_launcher_state(dir / "state.json").catalog_sequence, 150u);
}

TEST(AppStateTest, AFreshAppHoldsNoJobsNoErrorAndNoUpdate) {
  // These tests save nothing, so the folder need not exist.
  App app = make_app("/nonexistent");
  EXPECT_TRUE(app.jobs.lock()->empty());
  EXPECT_TRUE(app.running.lock()->empty());
  EXPECT_FALSE(*app.catalog_error.lock());
  EXPECT_FALSE(app.catalog.lock()->has_value());
  EXPECT_FALSE(*app.checking.lock());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*app.launcher_update.lock()));
  EXPECT_FALSE(any_job_active(app));
}

TEST(AppStateTest, AJobIsActiveWhileNeitherPausedNorFinished) {
  struct Case {
    std::string kind;
    bool paused, finished, active;
  };
  // Active only when both paused and finished are false, whatever the job kind.
  const std::vector<Case> cases = {
      {"installing", false, false, true}, {"updating", false, false, true},
      {"verifying", false, false, true},  {"installing", true, false, false},
      {"updating", false, true, false},   {"verifying", true, true, false},
  };
  for (const auto& c : cases) {
    App app = make_app("/nonexistent");
    // try_emplace builds the entry from the kind string; .first->second is the entry, whether new
    // or already there.
    auto& entry = app.jobs.lock()->try_emplace("irm", c.kind).first->second;
    entry.paused = c.paused;
    entry.finished = c.finished;
    EXPECT_EQ(any_job_active(app), c.active) << c.kind << c.paused << c.finished;
    // Any one active entry among inactive ones counts.
    app.jobs.lock()->try_emplace("zed", "updating").first->second.finished = true;
    EXPECT_EQ(any_job_active(app), c.active);
  }
}

}  // namespace
}  // namespace vlt::app
