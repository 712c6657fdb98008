#pragma once
// The desktop half of the running launcher as the command layer reaches it:
// the settings side effects with the tray, the one background loop of the
// process, the finished-job notices and the launcher's own update, each
// through the hosts it is given (GTK forms in app/shell/, fakes in tests).

#include <atomic>
#include <functional>
#include <memory>

#include "app/desktop/background.hpp"
#include "app/desktop/notify.hpp"
#include "app/desktop/selfupdate.hpp"
#include "app/desktop/tray.hpp"
#include "app/desktop/winint.hpp"
#include "app/ports.hpp"

namespace vlt::app {

struct DesktopServices {
  // Nothing when the desktop has no tray.
  std::shared_ptr<TrayHost> tray;
  std::shared_ptr<Notifier> notifier;
  WinIntConfig winint;
  // The updater's key, version and caps, and end_process (the real one ends
  // the process). Its exit_cleanup is replaced by the hooks' own: the
  // single-instance release, then the tray icon's removal (and both back
  // when the installer does not start).
  SelfUpdateConfig self_update;
  // Releases the single-instance guard, so that the installed launcher can
  // start while this process is still ending. Any thread.
  std::function<void()> release_instance;
  // Takes the single-instance guard again after an installer failed to start.
  std::function<void()> reclaim_instance;
  // Ends the background loop (never, in the launcher).
  core::CancellationToken stop_loop;
};

// The operations of a background pass in the running launcher: the catalogue
// refresh, the launcher update check with `self_update`, an update job
// ("updating", no channel switch), the metered test of the environment and
// the guarded notification.
BackgroundOps launcher_background_ops(std::shared_ptr<Notifier> notifier,
                                      SelfUpdateConfig self_update);

class LauncherHooks final : public DesktopHooks {
 public:
  explicit LauncherHooks(DesktopServices services);

  void apply_settings_effects(const AppHandle& handle) override;
  // Only the first call of the process starts the loop.
  void start_background_loop(const AppHandle& handle) override;
  void notify_job_finished(const AppHandle& handle, const std::string& display_name,
                           const std::string& kind) override;
  std::expected<void, std::string> check_launcher_update(const AppHandle& handle) override;
  // On success the process ends through end_process(0).
  std::expected<void, std::string> apply_launcher_update(const AppHandle& handle) override;

  // The shell was asked to exit: a ready update is installed first when no
  // job is active (the process then ends there); otherwise the normal exit
  // goes ahead.
  void on_exit_request(const AppHandle& handle);
  // The display went away: the same as an exit request, except that the tray
  // (gone with the display) is left alone.
  void on_display_lost(const AppHandle& handle);

 private:
  std::shared_ptr<std::atomic<bool>> display_lost_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TrayHost> tray_;
  std::shared_ptr<Notifier> notifier_;
  WinIntConfig winint_;
  SelfUpdateConfig self_update_;
  BackgroundLoop loop_;
};

}  // namespace vlt::app
