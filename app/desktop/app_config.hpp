#pragma once
// The launcher's fixed application configuration: identity, its one window,
// the updater's settings. Compiled in; nothing of it is read at run time.

#include <cstdint>
#include <string>
#include <string_view>

namespace vlt::app {

inline constexpr std::string_view kProductName = "Veltrane Launcher";
inline constexpr std::string_view kExecutableName = "VeltraneLauncher";
// Reverse-domain application identifier; also names the single-instance lock
// and socket.
inline constexpr std::string_view kAppIdentifier = "example.veltrane.launcher";
inline constexpr std::string_view kAppVersion = VLT_LAUNCHER_VERSION;  // the project version
inline constexpr std::string_view kPackageName = "vlt-launcher";
inline constexpr std::string_view kPackageDescription = "Veltrane launcher";
inline constexpr std::string_view kMainWindowLabel = "main";
// Both names of the window's WM_CLASS; the menu entry's StartupWMClass names
// it, so that docks put the window under the launcher's entry.
inline constexpr std::string_view kWindowClass = "veltrane-launcher";

struct WindowConfig {
  std::string label;
  std::string url;  // relative to the page origin
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  std::uint8_t background_red = 0, background_green = 0, background_blue = 0,
               background_alpha = 255;
};

struct UpdaterConfig {
  std::string endpoint;      // replaced at run time by the launcher channel's feed
  std::string install_mode;  // how the installer runs: with progress, without questions
};

struct AppConfig {
  std::string product_name;
  std::string executable_name;
  std::string identifier;
  std::string version;
  WindowConfig main_window;
  UpdaterConfig updater;
};

// The configuration's fixed values.
AppConfig build_app_config();

// The window of the configuration in the colour of the page that will be
// drawn for the settings' theme: light for "light" and for "system" on a
// desktop that asks for no dark theme (`desktop_dark`), the configured dark
// colour otherwise. The window shows it before the page has drawn.
WindowConfig window_for_theme(WindowConfig window, std::string_view theme, bool desktop_dark);

// The warning logged when the compiled-in icon cannot be decoded.
inline constexpr std::string_view kIconWarningPrefix =
    "failed to load the default window icon from the application icon resource: ";

}  // namespace vlt::app
