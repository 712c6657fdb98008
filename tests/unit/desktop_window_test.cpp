// The desktop logic around the main window: tray icon, close to tray, the
// start-up recovery.
#include <gtest/gtest.h>

#include <new>
#include <utility>

#include "app/desktop/main_window.hpp"
#include "app/desktop/recovery.hpp"
#include "app/desktop/setup.hpp"
#include "app/desktop/tray.hpp"
#include "core/engine/journal.hpp"
#include "core/jobfiles.hpp"
#include "core/log/log.hpp"
#include "core/ops/lock.hpp"
#include "core/platform/step_hook.hpp"
#include "tests/support/desktop_fakes.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::app {
namespace {
namespace fs = std::filesystem;

// Columns: tray present before, tray wanted, creation fails, present after, creations, removals.
TEST(TrayTest, SyncFollowsTheSettingWithoutRebuilding) {
  struct Case {
    bool present;
    bool wanted;
    bool fail_create;
    bool present_after;
    int creates;
    int removes;
  };
  // A tray that is present and wanted is left as it is, with no rebuild. A failed creation is
  // counted but leaves no tray.
  const Case cases[] = {
      {false, true, false, true, 1, 0},  {true, true, false, true, 0, 0},
      {true, false, false, false, 0, 1}, {false, false, false, false, 0, 0},
      {false, true, true, false, 1, 0},
  };
  for (const auto& c : cases) {
    test::FakeTrayHost host;
    host.present = c.present;
    host.fail_create = c.fail_create;
    // A fresh capture per case keeps one case's warning out of the next.
    log::Capture capture;
    sync_tray(host, c.wanted);
    EXPECT_EQ(host.present, c.present_after);
    EXPECT_EQ(host.creates, c.creates);
    EXPECT_EQ(host.removes, c.removes);
    const auto warnings = capture.messages(log::Level::warn, "vlt_launcher::tray");
    // The only warning comes from a failed creation.
    EXPECT_EQ(warnings, c.fail_create ? std::vector<std::string>{"tray: no status notifier"}
                                      : std::vector<std::string>{});
  }
}

TEST(TrayTest, IconAndMenu) {
  test::FakeTrayHost host;
  sync_tray(host, true);
  ASSERT_TRUE(host.last);
  EXPECT_EQ(host.last->id, "vlt-tray");
  EXPECT_EQ(host.last->title, "Veltrane");
  ASSERT_EQ(host.last->menu.size(), 2u);
  EXPECT_EQ(host.last->menu[0].id, "show");
  EXPECT_EQ(host.last->menu[0].text, "Open launcher");
  EXPECT_EQ(host.last->menu[1].id, "quit");
  EXPECT_EQ(host.last->menu[1].text, "Quit");
  // Menu ids map to actions byte for byte, so "Quit" matches nothing.
  EXPECT_EQ(tray_menu_action("show"), TrayAction::show_window);
  EXPECT_EQ(tray_menu_action("quit"), TrayAction::quit);
  EXPECT_EQ(tray_menu_action("Quit"), TrayAction::none);
}

TEST(MainWindowTest, CloseHidesWhileTheTrayOptionIsOn) {
  auto app = test::make_test_app();
  test::FakeMainWindow window;
  window.shown = true;
  app->settings.lock()->tray = true;
  // True after the window is hidden. A repeated close while hidden returns true again.
  EXPECT_TRUE(handle_close_request(*app, window));
  EXPECT_FALSE(window.shown);
  EXPECT_TRUE(handle_close_request(*app, window));  // a later close does the same
  // The option is read at every close.
  app->settings.lock()->tray = false;
  window.shown = true;
  // With the option off, the function returns false and leaves the window shown, so the close is
  // not taken over.
  EXPECT_FALSE(handle_close_request(*app, window));
  EXPECT_TRUE(window.shown);
}

TEST(MainWindowTest, ShowBringsAHiddenOrMinimisedWindowForward) {
  test::FakeMainWindow window;
  window.minimised = true;
  show_main_window(window);
  // The calls must come in this order: show, then unminimize, then focus.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_TRUE(main_window_active(window));
  // Being active means the window has focus, so losing focus makes it inactive.
  window.has_focus = false;  // another program in front
  EXPECT_FALSE(main_window_active(window));

  test::FakeMainWindow gone;
  gone.alive = false;
  // A window that is no longer alive receives no calls and is never active.
  show_main_window(gone);
  EXPECT_TRUE(gone.calls.empty());
  EXPECT_FALSE(main_window_active(gone));
}

TEST(RecoveryTest, RollsBackJournalsAndSkipsBusyFolders) {
  test::TempDir tmp;
  core::Settings settings;
  settings.library_dir = tmp.path().string();
  // Each interrupted game gets this journal and a leftover new.txt, so rolling back removes the
  // file.
  const core::Journal journal{1, 2, "backup/1", {{"new.txt", false}}, {}};
  for (const char* id : {"irm", "scrapwell"}) {
    test::write_text(tmp / id / "new.txt", "from the interrupted build");
    test::write_text(core::journal_path(tmp / id), core::journal_to_json(journal));
  }
  fs::create_directories(tmp / "fathomline");  // installed, nothing to recover

  // A background run holds scrapwell's lock.
  auto busy = core::lock_game(tmp / "scrapwell");
  ASSERT_TRUE(busy);
  log::Capture capture;
  const std::vector<std::string> ids{"irm", "scrapwell", "fathomline", "not-installed"};
  // fathomline has no journal, and not-installed has no folder. Neither gets anything created, and
  // only irm logs a warning.
  recover_interrupted_commits(settings, ids);

  EXPECT_FALSE(fs::exists(tmp / "irm/new.txt"));
  EXPECT_FALSE(fs::exists(core::journal_path(tmp / "irm")));
  EXPECT_TRUE(fs::exists(core::journal_path(tmp / "scrapwell")));
  EXPECT_TRUE(fs::exists(tmp / "scrapwell/new.txt"));
  EXPECT_FALSE(fs::exists(tmp / "fathomline/.vlt"));
  EXPECT_FALSE(fs::exists(tmp / "not-installed"));
  EXPECT_EQ(capture.messages(log::Level::warn, "vlt_launcher"),
            std::vector<std::string>{"recovered an interrupted update of irm"});
  // The recovery let go of the lock it took.
  EXPECT_TRUE(core::lock_game(tmp / "irm"));

  core::unlock_game(*busy);
  // Once the lock is released, a second run recovers scrapwell.
  recover_interrupted_commits(settings, ids);
  EXPECT_FALSE(fs::exists(core::journal_path(tmp / "scrapwell")));
}

// Nothing in one game's folder stops the recovery of the others or the
// start: each failure, an exception at that boundary included, is logged with
// the game's name.
TEST(RecoveryTest, AFolderThatCannotBeRecoveredIsLoggedAndPassed) {
  test::TempDir tmp;
  core::Settings settings;
  settings.library_dir = tmp.path().string();
  const core::Journal journal{1, 2, "backup/1", {{"new.txt", false}}, {}};
  for (const char* id : {"huge", "folder", "thrown", "fine"}) {
    test::write_text(tmp / id / "new.txt", "from the interrupted build");
    test::write_text(core::journal_path(tmp / id), core::journal_to_json(journal));
  }
  // A sparse journal far larger than memory.
  fs::resize_file(core::journal_path(tmp / "huge"), 2ull << 40);
  fs::remove(core::journal_path(tmp / "folder"));
  // A directory stands where the journal file should be, giving an I/O error.
  fs::create_directories(core::journal_path(tmp / "folder"));
  // The first delete of a rollback (thrown's) runs out of memory.
  struct FaultGuard {
    // Clearing the hook in a destructor also runs when an assertion returns early, so no later
    // test inherits the fault.
    ~FaultGuard() { core::platform::clear_fault(); }
  } guard;
  bool thrown = false;
  core::platform::set_step_hook(core::platform::FileStep::unlink, [&] {
    // std::exchange returns the old value, so only the first unlink throws. fine's later rollback
    // runs normally.
    if (!std::exchange(thrown, true)) throw std::bad_alloc();
  });

  log::Capture capture;
  const std::vector<std::string> ids{"huge", "folder", "thrown", "fine"};
  recover_interrupted_commits(settings, ids);
  core::platform::clear_fault();

  // The messages follow the ids order, and each failure names its game and its error. The
  // bad_alloc is caught and logged with its what() text.
  EXPECT_EQ(capture.messages(log::Level::warn, "vlt_launcher"),
            (std::vector<std::string>{
                "recovering an interrupted update of huge failed: journal: larger than "
                "67108864 bytes",
                "recovering an interrupted update of folder failed: io: Is a directory (os "
                "error 21)",
                "recovering an interrupted update of thrown failed: std::bad_alloc",
                "recovered an interrupted update of fine",
            }));
  EXPECT_FALSE(fs::exists(tmp / "fine/new.txt"));
  for (const char* id : {"huge", "folder", "thrown"}) {
    EXPECT_TRUE(fs::exists(tmp / id / "new.txt")) << id;
    EXPECT_TRUE(fs::exists(core::journal_path(tmp / id))) << id;
    // Each game's lock is free again after a failure, the thrown exception included.
    EXPECT_TRUE(core::lock_game(tmp / id)) << id;  // let go, even after the exception
  }
}

// A test app whose library points at a temporary folder, with recording hooks, a visible fake
// window and a fake tray host. Together they form the handle that setup_app works on.
struct SetupFixture {
  // Declared first, so the temporary folder exists before the constructor reads its path.
  test::TempDir library;
  std::shared_ptr<app::App> app = test::make_test_app();
  std::shared_ptr<test::RecordingHooks> hooks = std::make_shared<test::RecordingHooks>();
  AppHandle handle;
  test::FakeMainWindow window;
  test::FakeTrayHost tray;

  SetupFixture(bool tray_on, std::uint32_t consent) {
    // The settings lock is held until the constructor ends, so all three fields change together.
    auto settings = app->settings.lock();
    settings->tray = tray_on;
    settings->consent.accepted_version = consent;
    settings->library_dir = library.path().string();
    handle.app = app;
    handle.hooks = hooks;
    window.shown = true;  // created visible
  }
};

TEST(SetupTest, TrayAndHiddenStart) {
  struct Case {
    bool tray;
    bool minimized;
    bool visible_after;
  };
  // A hidden start happens only with both the tray option and the minimised flag. Otherwise the
  // window stays visible.
  for (const Case c : {Case{true, true, false}, Case{false, true, true}, Case{true, false, true}}) {
    SetupFixture f(c.tray, 0);
    setup_app(f.handle, f.window, f.tray, c.minimized);
    EXPECT_EQ(f.tray.present, c.tray);
    EXPECT_EQ(f.window.shown, c.visible_after) << c.tray << c.minimized;
  }
}

// Without a tray host a hidden window could not be brought back: close and
// the hidden start minimise it instead; with a host the Part's hiding returns.
TEST(MainWindowTest, WithoutATrayHostCloseAndHiddenStartMinimise) {
  auto app = test::make_test_app();
  app->settings.lock()->tray = true;
  for (bool host : {false, true}) {
    test::FakeMainWindow window;
    window.shown = true;
    // The third argument says whether a tray host exists. The close is still taken over either
    // way, but without a host the window is minimised and stays shown.
    EXPECT_TRUE(handle_close_request(*app, window, host));
    EXPECT_EQ(window.calls, std::vector<std::string>{host ? "hide" : "minimize"});
    EXPECT_EQ(window.shown, !host);
  }
  for (bool host : {false, true}) {
    SetupFixture f(true, 0);
    f.tray.host = host;
    // A hidden start follows the same rule, hiding only when the fake tray reports a host.
    setup_app(f.handle, f.window, f.tray, true);
    EXPECT_EQ(f.window.calls, std::vector<std::string>{host ? "hide" : "minimize"});
  }
}

TEST(SetupTest, RecoveryAndBackgroundLoopOnlyWithConsent) {
  const core::Journal journal{1, 2, "backup/1", {{"new.txt", false}}, {}};
  for (std::uint32_t consent : {0u, 1u}) {
    SetupFixture f(false, consent);
    // irm is in the (seed) game list; a folder of a game that is not stays as it is.
    for (const char* id : {"irm", "retired-game"}) {
      test::write_text(f.library / id / "new.txt", "x");
      test::write_text(core::journal_path(f.library / id), core::journal_to_json(journal));
    }
    log::Capture capture;
    setup_app(f.handle, f.window, f.tray, false);
    // Without consent, recovery does not run and irm's journal stays. With consent it is rolled
    // back, with one warning.
    EXPECT_EQ(fs::exists(core::journal_path(f.library / "irm")), consent == 0);
    EXPECT_TRUE(fs::exists(core::journal_path(f.library / "retired-game")));
    // The background loop starts only with consent.
    EXPECT_EQ(f.hooks->calls(), consent ? std::vector<std::string>{"start_background_loop"}
                                        : std::vector<std::string>{});
    EXPECT_EQ(capture.messages(log::Level::warn, "vlt_launcher").size(), consent ? 1u : 0u);
  }
}

TEST(SetupTest, ADamagedJournalDoesNotStopTheStart) {
  SetupFixture f(false, 1);
  const core::Journal journal{1, 2, "backup/1", {{"new.txt", false}}, {}};
  // The seed list's order: irm, scrapwell, fathomline.
  for (const char* id : {"irm", "fathomline"}) {
    test::write_text(f.library / id / "new.txt", "x");
    test::write_text(core::journal_path(f.library / id), core::journal_to_json(journal));
  }
  // irm's journal is too large to read, so its recovery fails before touching anything.
  fs::resize_file(core::journal_path(f.library / "irm"), 2ull << 40);

  log::Capture capture;
  setup_app(f.handle, f.window, f.tray, false);
  // The background loop still starts after the failed recovery.
  EXPECT_EQ(f.hooks->calls(), std::vector<std::string>{"start_background_loop"});
  // The order follows the list: irm first, then fathomline. scrapwell has no folder and logs
  // nothing.
  EXPECT_EQ(capture.messages(log::Level::warn, "vlt_launcher"),
            (std::vector<std::string>{
                "recovering an interrupted update of irm failed: journal: larger than 67108864 "
                "bytes",
                "recovered an interrupted update of fathomline"}));
  EXPECT_TRUE(fs::exists(core::journal_path(f.library / "irm")));
  EXPECT_FALSE(fs::exists(f.library / "fathomline/new.txt"));
}

}  // namespace
}  // namespace vlt::app
