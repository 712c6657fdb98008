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

bool handle_close_request(App& app, MainWindow& window) {
  const bool tray = app.settings.lock()->tray;
  if (!tray) return false;
  if (window.exists()) window.hide();
  return true;
}

}  // namespace vlt::app
