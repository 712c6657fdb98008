/*
 * Small rules over the abstract MainWindow: bring it to the front, tell whether it is active, and
 * on a close either put it away or let the close go ahead.
 */
#include "app/desktop/main_window.hpp"

namespace vlt::app {

void show_main_window(MainWindow& window) {
  if (!window.exists()) return;
  window.show();
  window.unminimize();
  window.focus();
}

bool main_window_active(const MainWindow& window) {
  return window.exists() && window.visible() && window.focused();
}

void put_away_main_window(MainWindow& window, bool tray_host_present) {
  if (!window.exists()) return;
  if (tray_host_present)
    window.hide();
  else
    window.minimize();
}

bool handle_close_request(App& app, MainWindow& window, bool tray_host_present) {
  // The tray option is read under the settings lock at every close, so a change applies to the
  // next close.
  const bool tray = app.settings.lock()->tray;
  if (!tray) return false;
  put_away_main_window(window, tray_host_present);
  return true;
}

}  // namespace vlt::app
