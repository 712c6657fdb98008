/*
 * Tests the notification helpers against a fake notifier, a fake shell and a test app whose
 * settings are changed under their lock. A notification is shown only with an accepted consent
 * version and the notifications setting on. A failed show logs one warning per attempt. A finished
 * job notifies only while the main window is not active, with a title chosen by the job kind.
 */
#include <gtest/gtest.h>

#include "app/desktop/notify.hpp"
#include "core/log/log.hpp"
#include "tests/support/desktop_fakes.hpp"
#include "tests/support/fakes.hpp"

namespace vlt::app {
namespace {

TEST(NotifyTest, ConsentAndSettingGateEveryNotification) {
  struct Case {
    std::uint32_t consent;
    bool notifications;
    bool shown;
  };
  for (const Case c :
       {Case{1, true, true}, Case{0, true, false}, Case{2, false, false}, Case{0, false, false}}) {
    auto app = test::make_test_app();
    app->settings.lock()->consent.accepted_version = c.consent;
    app->settings.lock()->notifications = c.notifications;
    test::FakeNotifier notifier;
    // A new capture for each case. The following check shows that neither showing nor skipping
    // logs anything.
    log::Capture capture;
    show_notification(*app, notifier, "Irm: update available",
                      "Version 1.2 is ready to download. Open the launcher to update.");
    EXPECT_EQ(notifier.shown.size(), c.shown ? 1u : 0u) << c.consent << c.notifications;
    EXPECT_TRUE(capture.records().empty());
  }
}

TEST(NotifyTest, AFailedShowIsLoggedOncePerAttempt) {
  auto app = test::make_test_app();
  app->settings.lock()->consent.accepted_version = 1;
  test::FakeNotifier notifier;
  // Every show on this fake notifier fails with this text.
  notifier.failure = "no notification server";
  log::Capture capture;
  show_notification(*app, notifier, "t", "b");
  show_notification(*app, notifier, "t", "b");
  // Two attempts give two identical warnings under vlt_launcher::notify, each adding the failure
  // text after "notification failed: ".
  EXPECT_EQ(capture.messages(log::Level::warn, "vlt_launcher::notify"),
            (std::vector<std::string>{"notification failed: no notification server",
                                      "notification failed: no notification server"}));
}

TEST(NotifyTest, JobFinishedOnlyWhileTheWindowIsNotActive) {
  struct Case {
    bool window_active;
    std::string kind;
    std::string title;  // empty: nothing shown
  };
  // Only the exact kind "installing" gives "installed". Every other kind, "verifying" and
  // "Installing" included, gives "updated". The body is always "Ready to play.", and an active
  // window suppresses everything.
  const Case cases[] = {
      {false, "installing", "Ironmarch installed"},
      {false, "updating", "Ironmarch updated"},
      {false, "verifying", "Ironmarch updated"},
      {false, "Installing", "Ironmarch updated"},  // compared byte for byte
      {true, "installing", ""},
  };
  for (const auto& c : cases) {
    auto app = test::make_test_app();
    app->settings.lock()->consent.accepted_version = 1;
    test::FakeShell shell;
    shell.window_active = c.window_active;
    test::FakeNotifier notifier;
    notify_job_finished(*app, shell, notifier, "Ironmarch", c.kind);
    if (c.title.empty()) {
      EXPECT_TRUE(notifier.shown.empty());
    } else {
      EXPECT_EQ(notifier.shown,
                (std::vector<std::pair<std::string, std::string>>{{c.title, "Ready to play."}}));
    }
  }
}

}  // namespace
}  // namespace vlt::app
