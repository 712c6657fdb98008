/*
 * Decides whether a desktop notification may be shown and builds the job-finished message. Consent
 * and the notifications setting are checked on every call, and a finished job stays silent while
 * the main window is active.
 */
#include "app/desktop/notify.hpp"

#include "core/log/log.hpp"

namespace vlt::app {

void show_notification(App& app, Notifier& notifier, std::string_view title,
                       std::string_view body) {
  bool allowed = false;
  {
    auto settings = app.settings.lock();
    // The settings lock ends with this block, so it is not held while the notifier runs.
    allowed = settings->consent.accepted_version != 0 && settings->notifications;
  }
  if (!allowed) return;
  if (auto shown = notifier.show(std::string(title), std::string(body)); !shown)
    log::warn("vlt_launcher::notify", "notification failed: {}", shown.error());
}

std::string job_finished_title(std::string_view display_name, std::string_view kind) {
  // Every kind other than kJobInstalling reads as "updated".
  return fmt::format("{} {}", display_name, kind == kJobInstalling ? "installed" : "updated");
}

void notify_job_finished(App& app, Shell& shell, Notifier& notifier, std::string_view display_name,
                         std::string_view kind) {
  if (shell.main_window_active()) return;
  show_notification(app, notifier, job_finished_title(display_name, kind), "Ready to play.");
}

}  // namespace vlt::app
