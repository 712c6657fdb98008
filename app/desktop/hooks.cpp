/*
 * Wires the running launcher's desktop side to the command layer. launcher_background_ops fills
 * BackgroundOps with lambdas that call the command functions. LauncherHooks holds the tray,
 * notifier, window-integration config and self-update config, and forwards each hook to the
 * matching app function. The self-update config is wrapped so that exit cleanup releases the
 * single-instance guard and removes the tray icon, and a failed installer start takes both back.
 * The shared display_lost_ flag keeps both steps away from the tray once the display is gone.
 */
#include "app/desktop/hooks.hpp"

#include <atomic>

#include "app/commands/jobs.hpp"
#include "app/commands/refresh.hpp"
#include "app/state.hpp"
#include "core/ops/probes.hpp"

namespace vlt::app {

BackgroundOps launcher_background_ops(std::shared_ptr<Notifier> notifier,
                                      SelfUpdateConfig self_update) {
  BackgroundOps ops;
  ops.refresh_catalog = [](const AppHandle& handle) { return refresh_catalog(handle); };
  // The lambda owns a copy of the self-update config, so the background ops do not depend on the
  // hooks object.
  ops.fetch_launcher_update = [config = std::move(self_update)](const AppHandle& handle) {
    return fetch_launcher_update(handle, config);
  };
  ops.start_update = [](const AppHandle& handle, std::string_view game_id) {
    // A plain update job: kind kJobUpdating, with false for the channel switch.
    return start_game_job(handle, game_id, kJobUpdating, false);
  };
  ops.is_metered = [](const AppHandle& handle) { return core::is_metered_connection(*handle.env); };
  // The lambda shares ownership of the notifier with the hooks, so it stays alive as long as the
  // ops.
  ops.show_notification = [notifier = std::move(notifier)](const AppHandle& handle,
                                                           const std::string& title,
                                                           const std::string& body) {
    show_notification(*handle.app, *notifier, title, body);
  };
  return ops;
}

namespace {

// The tray is not touched once the display is gone: its calls would go to a
// closed connection.
SelfUpdateConfig with_exit_cleanup(SelfUpdateConfig config, std::function<void()> release_instance,
                                   std::function<void()> reclaim_instance,
                                   std::shared_ptr<TrayHost> tray,
                                   std::shared_ptr<const std::atomic<bool>> display_lost) {
  // Shared by both lambdas, so the restore step knows whether an icon existed before the cleanup
  // removed it.
  auto had_icon = std::make_shared<std::atomic<bool>>(false);
  config.exit_cleanup = [release = std::move(release_instance), tray, had_icon, display_lost] {
    // Release runs first, so the guard is freed even when the tray step is skipped.
    if (release) release();
    if (!tray || display_lost->load()) return;
    // Recorded before the removal; the restore step re-syncs the tray only when an icon was there.
    had_icon->store(tray->has_icon(kTrayId));
    tray->remove_icon(kTrayId);
  };
  config.restore_after_failed_start = [reclaim = std::move(reclaim_instance), tray, had_icon,
                                       display_lost] {
    if (reclaim) reclaim();
    if (tray && had_icon->load() && !display_lost->load()) sync_tray(*tray, true);
  };
  return config;
}

}  // namespace

// Members are built in declaration order. display_lost_ exists before with_exit_cleanup copies it,
// and self_update_ is already wrapped when loop_'s ops copy it. tray and notifier are copied, not
// moved, because each is used twice.
LauncherHooks::LauncherHooks(DesktopServices services)
    : tray_(services.tray),
      notifier_(services.notifier),
      winint_(std::move(services.winint)),
      self_update_(
          with_exit_cleanup(std::move(services.self_update), std::move(services.release_instance),
                            std::move(services.reclaim_instance), services.tray, display_lost_)),
      loop_(launcher_background_ops(services.notifier, self_update_), services.stop_loop) {}

void LauncherHooks::apply_settings_effects(const AppHandle& handle) {
  app::apply_settings_effects(handle, tray_.get(), winint_);
}

// The bool from start is dropped; any call after the first does nothing.
void LauncherHooks::start_background_loop(const AppHandle& handle) { loop_.start(handle); }

void LauncherHooks::notify_job_finished(const AppHandle& handle, const std::string& display_name,
                                        const std::string& kind) {
  app::notify_job_finished(*handle.app, *handle.shell, *notifier_, display_name, kind);
}

std::expected<void, std::string> LauncherHooks::check_launcher_update(const AppHandle& handle) {
  return fetch_launcher_update(handle, self_update_);
}

std::expected<void, std::string> LauncherHooks::apply_launcher_update(const AppHandle& handle) {
  return app::apply_launcher_update(handle, self_update_);
}

void LauncherHooks::on_exit_request(const AppHandle& handle) {
  // May not return: with a ready update and no active job, the process ends inside this call.
  install_launcher_update_on_exit(handle, self_update_);
}

void LauncherHooks::on_display_lost(const AppHandle& handle) {
  // Set before the exit path, so that the cleanup in self_update_ leaves the tray alone.
  display_lost_->store(true);
  on_exit_request(handle);
}

}  // namespace vlt::app
