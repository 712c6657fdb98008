#pragma once
// The main window as the desktop logic sees it (the GTK form is in
// app/shell/, a fake in the tests), and the operations of the tray, the
// notifications and the single-instance hand-over on it. Event-loop thread only.

#include "app/state.hpp"

namespace vlt::app {

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // False once the window is gone (or before it was created); every other
  // request is then skipped.
  virtual bool exists() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  // Iconifies the window (it stays in the task bar).
  virtual void minimize() = 0;
  virtual void focus() = 0;
  virtual bool visible() const = 0;
  virtual bool focused() const = 0;
};

// Brings the window to the front: show, unminimize, focus.
void show_main_window(MainWindow& window);

// Visible and focused.
bool main_window_active(const MainWindow& window);

// A close request of the window: with the tray option on (read at every
// close) the window hides and the close is prevented (true); otherwise the
// close goes ahead (false). While the desktop shows no tray (no host), a
// hidden window could not be brought back: it is minimised instead.
bool handle_close_request(App& app, MainWindow& window, bool tray_host_present = true);

// Puts the window away to where the tray (or, without a tray host, the task
// bar) brings it back from.
void put_away_main_window(MainWindow& window, bool tray_host_present);

}  // namespace vlt::app
