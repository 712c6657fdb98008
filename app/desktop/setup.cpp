/*
 * Applies the tray option and hidden start, then, only with consent recorded, recovers interrupted
 * commits of the listed games and starts the background loop.
 */
#include "app/desktop/setup.hpp"

#include "app/desktop/recovery.hpp"
#include "app/game_list.hpp"

namespace vlt::app {

void setup_app(const AppHandle& handle, MainWindow& window, TrayHost& tray, bool start_minimized) {
  // The settings lock is held only for this statement; every later step reads the cloned copy.
  const core::Settings settings = core::clone_settings(*handle.app->settings.lock());
  sync_tray(tray, settings.tray);
  if (start_minimized && settings.tray) put_away_main_window(window, tray.host_present());
  if (settings.consent.accepted_version == 0) return;
  std::vector<std::string> ids;
  for (const auto& game : load_game_list(*handle.app)) ids.push_back(game.id);
  recover_interrupted_commits(settings, ids);
  handle.hooks->start_background_loop(handle);
}

}  // namespace vlt::app
