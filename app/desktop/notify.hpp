#pragma once
// Desktop notifications: shown only with consent recorded and the
// notifications setting on, and for a finished job only while the player is
// not looking at the launcher. Any thread may call these.

#include <expected>
#include <string>
#include <string_view>

#include "app/ports.hpp"

namespace vlt::app {

// The desktop's notification service (libnotify in app/shell/, a fake in the
// tests). Title and body are plain text; the host escapes them where the
// service reads markup.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual std::expected<void, std::string> show(const std::string& title,
                                                const std::string& body) = 0;
};

// Shows the notification when consent is recorded and notifications are on;
// a failure is logged "notification failed: {}" (warning, target
// vlt_launcher::notify) and not retried.
void show_notification(App& app, Notifier& notifier, std::string_view title, std::string_view body);

// "{display name} installed" for the kind "installing", else "{display name} updated".
std::string job_finished_title(std::string_view display_name, std::string_view kind);

// Unless the main window is active: the job-finished title and "Ready to play.".
void notify_job_finished(App& app, Shell& shell, Notifier& notifier, std::string_view display_name,
                         std::string_view kind);

}  // namespace vlt::app
