// The desktop hooks of the running launcher put together from fakes: one
// background loop per process with the real pass operations, the settings
// side effects with the tray, and the launcher update installed at exit
// after the single-instance release and the tray removal.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/desktop/hooks.hpp"
#include "core/platform/fs.hpp"
#include "tests/support/command_harness.hpp"
#include "tests/support/desktop_fakes.hpp"
#include "tests/support/minisign.hpp"

namespace vlt::test {
namespace {

namespace fs = std::filesystem;

// Wires the fakes into DesktopServices; end_process, release_instance and reclaim_instance append
// to steps with the tray's state and the platform's start count at that moment, so tests can check
// the order of the exit and update steps.
struct DesktopHooksTest : ::testing::Test {
  DesktopHooksTest() {
    tray->present = true;
    services.tray = tray;
    services.notifier = notifier;
    services.winint.config_home = h.data_dir() / "config";
    services.winint.systemctl = h.data_dir() / "no-systemctl";
    services.winint.program = "/opt/veltrane/launcher";
    services.self_update = app::default_self_update_config();
    // Updates signed with this test key verify against the configured public key.
    services.self_update.public_key = key.public_key();
    // Records the exit code and how many programs the fake platform had started by then, instead
    // of ending the test process.
    services.self_update.end_process = [this](int code) {
      steps.push_back(fmt::format("end {} after {} start(s)", code, h.platform().starts().size()));
    };
    services.release_instance = [this] {
      steps.push_back(fmt::format("release, tray {}", tray->present ? "shown" : "gone"));
    };
    services.reclaim_instance = [this] {
      steps.push_back(fmt::format("reclaim, tray {}", tray->present ? "shown" : "gone"));
    };
    // The same token the background-loop test cancels to end the loop.
    services.stop_loop = stop;
  }

  // The harness's handle with the hooks under test.
  app::AppHandle handle(std::shared_ptr<app::LauncherHooks> hooks) {
    // A copy of the harness's handle with the hooks under test put in place.
    app::AppHandle out = h.handle();
    out.hooks = std::move(hooks);
    return out;
  }

  CommandHarness h;
  MinisignKey key;
  std::shared_ptr<FakeTrayHost> tray = std::make_shared<FakeTrayHost>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  core::CancellationToken stop;
  app::DesktopServices services;
  std::vector<std::string> steps;
};

TEST_F(DesktopHooksTest, BackgroundLoopStartsOnceAndRunsTheRealPass) {
  {
    auto s = h.app().settings.lock();
    s->consent.accepted_version = 1;
    s->check_on_open = true;
  }
  h.service().script("catalog.json", status_answer(404));
  // The hooks take the fixture's services by move, so each test builds its hooks once from them.
  auto hooks = std::make_shared<app::LauncherHooks>(std::move(services));
  app::AppHandle with_hooks = handle(hooks);
  auto tasks = std::make_shared<ManualTaskRunner>();
  with_hooks.tasks = tasks;

  hooks->start_background_loop(with_hooks);
  // A second start adds no loop: only one task is pending.
  hooks->start_background_loop(with_hooks);
  EXPECT_EQ(tasks->pending(), 1u);

  // The first pause cancels the stop token, so the loop runs one pass and sleeps exactly once, for
  // kBackgroundPause.
  h.clock().set_on_sleep([this](std::chrono::nanoseconds) { stop.cancel(); });
  tasks->wait_idle();
  EXPECT_EQ(h.clock().sleeps(), std::vector<std::chrono::nanoseconds>{app::kBackgroundPause});
  // The refresh went out and failed, so the pass ended before the launcher check.
  EXPECT_GE(h.service().count("catalog.json"), 1u);
  EXPECT_TRUE(h.app().catalog_error.lock()->has_value());
  EXPECT_EQ(h.service().count("launcher/stable/latest.json"), 0u);
}

TEST_F(DesktopHooksTest, SettingsSideEffectsReachTheTrayAndTheAutostartEntry) {
  tray->present = false;
  // The autostart entry lives under the config home set in the fixture.
  const fs::path entry = h.data_dir() / "config/autostart/example.veltrane.launcher.desktop";
  auto hooks = std::make_shared<app::LauncherHooks>(std::move(services));
  {
    auto s = h.app().settings.lock();
    s->tray = true;
    s->start_with_windows = true;
  }
  // Turning on the tray creates it once and writes an autostart entry that starts the program
  // minimized; turning both off removes the tray and deletes the entry.
  hooks->apply_settings_effects(handle(hooks));
  EXPECT_TRUE(tray->present);
  EXPECT_EQ(tray->creates, 1);
  EXPECT_NE(core::platform::read_file(entry).value_or("").find(
                "Exec=\"/opt/veltrane/launcher\" --minimized"),
            std::string::npos);

  {
    auto s = h.app().settings.lock();
    s->tray = false;
    s->start_with_windows = false;
  }
  hooks->apply_settings_effects(handle(hooks));
  EXPECT_FALSE(tray->present);
  EXPECT_FALSE(core::platform::path_exists(entry));
}

TEST_F(DesktopHooksTest, ExitInstallsAReadyUpdateAfterTheCleanUpThenEnds) {
  auto hooks = std::make_shared<app::LauncherHooks>(std::move(services));
  // With no update ready the exit request records no steps and leaves the tray.
  hooks->on_exit_request(handle(hooks));  // nothing ready: the normal exit
  EXPECT_TRUE(steps.empty());
  EXPECT_TRUE(tray->present);

  *h.app().launcher_update.lock() = app::LauncherUpdateReady{
      "0.2.0", std::nullopt, "installer bytes", key.sign("installer bytes")};
  // A ready, signed update: the instance is released while the tray is still shown, the installer
  // is started with --passive, and only then the process ends with code 0; the tray is gone and
  // the update state is reset.
  hooks->on_exit_request(handle(hooks));
  EXPECT_EQ(steps, (std::vector<std::string>{"release, tray shown", "end 0 after 1 start(s)"}));
  EXPECT_FALSE(tray->present);
  ASSERT_EQ(h.platform().starts().size(), 1u);
  EXPECT_EQ(h.platform().starts()[0].args, std::vector<std::string>{"--passive"});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*h.app().launcher_update.lock()));
}

// The installer does not start: the launcher runs on as one instance with its
// tray icon, and the exit goes ahead.
TEST_F(DesktopHooksTest, AnInstallerThatDoesNotStartGetsTheInstanceAndTheTrayBack) {
  auto hooks = std::make_shared<app::LauncherHooks>(std::move(services));
  // Every start now fails with ENOEXEC, so the installer never runs.
  h.platform().fail_start(core::platform::IoError{ENOEXEC, "Exec format error (os error 8)"});
  // Both paths, the explicit apply and the exit request, must release the instance, reclaim it
  // once the tray is gone, and show the tray again.
  for (bool on_exit : {false, true}) {
    steps.clear();
    tray->present = true;
    *h.app().launcher_update.lock() = app::LauncherUpdateReady{
        "0.2.0", std::nullopt, "installer bytes", key.sign("installer bytes")};
    if (on_exit) {
      hooks->on_exit_request(handle(hooks));
    } else {
      const auto applied = hooks->apply_launcher_update(handle(hooks));
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error(), "Exec format error (os error 8)");
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"release, tray shown", "reclaim, tray gone"}))
        << on_exit;
    EXPECT_TRUE(tray->present) << on_exit;
  }
  // Without an icon before, none after.
  steps.clear();
  // With no tray before the attempt none is made after it; creates stays at 2, one from each loop
  // pass.
  tray->present = false;
  *h.app().launcher_update.lock() = app::LauncherUpdateReady{
      "0.2.0", std::nullopt, "installer bytes", key.sign("installer bytes")};
  (void)hooks->apply_launcher_update(handle(hooks));
  EXPECT_FALSE(tray->present);
  EXPECT_EQ(tray->creates, 2);
}

TEST_F(DesktopHooksTest, LauncherUpdateCommandsUseTheUpdaterOfTheHooks) {
  auto hooks = std::make_shared<app::LauncherHooks>(std::move(services));
  // Without a ready update the apply fails with this text before anything is released.
  const auto applied = hooks->apply_launcher_update(handle(hooks));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "No launcher update is ready.");
  h.app().settings.lock()->consent.accepted_version = 1;
  // Consent is accepted first; the 204 answer to the launcher check counts as success after one
  // request.
  h.service().script("launcher/stable/latest.json", status_answer(204));
  EXPECT_TRUE(hooks->check_launcher_update(handle(hooks)));
  EXPECT_EQ(h.service().count("launcher/stable/latest.json"), 1u);
}

}  // namespace
}  // namespace vlt::test
