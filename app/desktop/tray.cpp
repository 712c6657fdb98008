/*
 * Describes the launcher's tray icon, keeps the host's icon in step with the tray setting, and
 * maps menu item ids to actions. sync_tray asks the host whether the icon exists, then removes it
 * or creates it from launcher_tray_icon.
 */
#include "app/desktop/tray.hpp"

#include "core/log/log.hpp"

namespace vlt::app {

TrayIconSpec launcher_tray_icon() {
  return TrayIconSpec{
      std::string(kTrayId),
      std::string(kTrayTitle),
      {{std::string(kTrayShowItem), "Open launcher", true},
       {std::string(kTrayQuitItem), "Quit", true}},
  };
}

void sync_tray(TrayHost& host, bool wanted) {
  // One mutex is shared by every call and every host, so a check-then-create pair never
  // interleaves with another.
  static std::mutex serial;
  std::lock_guard lock(serial);
  const bool present = host.has_icon(kTrayId);
  if (present && !wanted) host.remove_icon(kTrayId);
  // Present and wanted, or absent and unwanted, end here; only a missing, wanted icon goes on to
  // be created.
  if (present || !wanted) return;
  if (auto created = host.create_icon(launcher_tray_icon()); !created)
    log::warn("vlt_launcher::tray", "tray: {}", created.error());
}

TrayAction tray_menu_action(std::string_view item_id) {
  if (item_id == kTrayShowItem) return TrayAction::show_window;
  if (item_id == kTrayQuitItem) return TrayAction::quit;
  return TrayAction::none;
}

}  // namespace vlt::app
