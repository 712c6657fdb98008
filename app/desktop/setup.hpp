#pragma once
// The setup step, run once on the main loop after the main window exists:
// the tray icon, the hidden start, the recovery of interrupted commits and
// the background loop.

#include "app/desktop/main_window.hpp"
#include "app/desktop/tray.hpp"
#include "app/ports.hpp"

namespace vlt::app {

// With --minimized and the tray option on the window hides at once (is
// minimised while the desktop has no tray host; with the option off it stays
// visible). With consent recorded, the games of the game
// list are recovered and the background loop starts; without it neither.
void setup_app(const AppHandle& handle, MainWindow& window, TrayHost& tray, bool start_minimized);

}  // namespace vlt::app
