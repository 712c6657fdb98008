/*
 * Builds the desktop app's fixed configuration: product identity, the main window's size, limits
 * and dark background, and the updater endpoint under the built-in base URL. window_for_theme then
 * adjusts the window's background to the chosen theme.
 */
#include "app/desktop/app_config.hpp"

#include <fmt/format.h>

#include "core/folders.hpp"

namespace vlt::app {

AppConfig build_app_config() {
  std::string_view base = core::kBuiltInBaseUrl;
  while (base.ends_with('/')) base.remove_suffix(1);
  return AppConfig{
      .product_name = std::string(kProductName),
      .executable_name = std::string(kExecutableName),
      .identifier = std::string(kAppIdentifier),
      .version = std::string(kAppVersion),
      .main_window =
          WindowConfig{
              .label = std::string(kMainWindowLabel),
              .url = "index.html",
              .title = "Veltrane",
              .width = 1280,
              .height = 800,
              .min_width = 960,
              .min_height = 600,
              .center = true,
              .background_red = 7,
              .background_green = 8,
              .background_blue = 12,
              .background_alpha = 255,
          },
      .updater =
          UpdaterConfig{
              .endpoint = fmt::format("{}/launcher/stable/latest.json", base),
              .install_mode = "passive",
          },
  };
}

// Returns a changed copy: "light", or "system" on a light desktop, gets the light background;
// "dark", "system" on a dark desktop or any other text keeps the given colour.
WindowConfig window_for_theme(WindowConfig window, std::string_view theme, bool desktop_dark) {
  if (theme == "light" || (theme == "system" && !desktop_dark)) {
    window.background_red = 0xf4;
    window.background_green = 0xf2;
    window.background_blue = 0xec;
    window.background_alpha = 255;
  }
  return window;
}

}  // namespace vlt::app
