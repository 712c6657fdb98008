#pragma once
// The notification-area icon: exists exactly while the tray setting is on.
// The host (libayatana-appindicator in app/shell/, a fake in the tests) does
// every tray call on the main loop.

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::app {

inline constexpr std::string_view kTrayId = "vlt-tray";
inline constexpr std::string_view kTrayTitle = "Veltrane";
inline constexpr std::string_view kTrayShowItem = "show";
inline constexpr std::string_view kTrayQuitItem = "quit";

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

// The icon to create: its id, title (the tooltip), its menu in order. The
// default window icon is the host's to add when there is one.
struct TrayIconSpec {
  std::string id;
  std::string title;
  std::vector<TrayMenuItem> menu;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual bool has_icon(std::string_view id) = 0;
  virtual void remove_icon(std::string_view id) = 0;
  // Menu choices and activations reach the handlers the host was made with.
  virtual std::expected<void, std::string> create_icon(const TrayIconSpec& icon) = 0;
  // Whether the desktop shows tray icons at all (a host is there to show
  // them). A host that cannot tell assumes one.
  virtual bool host_present() { return true; }
};

// Logged once when the tray icon is wanted and the desktop has no tray host.
inline constexpr std::string_view kNoTrayHostMessage =
    "tray: no tray host; closing the window minimizes it";
// Logged when the tray host left while the window was put away in the tray.
inline constexpr std::string_view kTrayHostGoneMessage =
    "tray: the tray host is gone; the window is back, minimized";

// The launcher's icon: "vlt-tray", "Veltrane", "Open launcher" then "Quit".
TrayIconSpec launcher_tray_icon();

// Creates the icon when wanted and missing, removes it when present and not
// wanted; an existing icon is never rebuilt. A failed creation logs
// "tray: {}" (target vlt_launcher::tray) and leaves no icon. Calls are
// serialised, so two overlapping calls never create two icons.
void sync_tray(TrayHost& host, bool wanted);

enum class TrayAction { none, show_window, quit };

// What a menu choice asks for: "show" opens the window, "quit" ends the
// launcher with code 0; any other id nothing.
TrayAction tray_menu_action(std::string_view item_id);

}  // namespace vlt::app
