#pragma once
// The desktop follows the player's settings: the autostart entry (start with
// the session, minimised), the daily systemd user timer that runs the
// headless update while the launcher is closed, the tray icon and the held
// Fetcher.
//
// Files, all named after the application identifier:
//   $XDG_CONFIG_HOME/autostart/<id>.desktop        Exec="<program>" --minimized
//   $XDG_CONFIG_HOME/systemd/user/<id>.service     ExecStart="<program>" --background-update
//   $XDG_CONFIG_HOME/systemd/user/<id>.timer       daily at 04:00
// ($XDG_CONFIG_HOME when absolute, else ~/.config). The timer is queried,
// enabled and disabled with `systemctl --user`; one that is enabled is never
// rewritten, so it keeps the program path it was made with.

#include <filesystem>
#include <optional>
#include <string>

#include "app/desktop/tray.hpp"
#include "app/ports.hpp"

namespace vlt::app {

struct WinIntConfig {
  // Nothing when neither XDG_CONFIG_HOME nor HOME gives an absolute folder.
  std::optional<std::filesystem::path> config_home;
  // Looked up in PATH when it has no slash; tests point it at a recording fake.
  std::filesystem::path systemctl = "systemctl";
  // The running program (current_exe_string()).
  std::string program;
};

// The path of the running executable; empty when it cannot be read.
std::string current_exe_string();

// The folders of the environment, the real systemctl and the running program.
WinIntConfig winint_config(const core::platform::Env& env);

// "<id>.timer", the name the log lines give the task.
std::string update_timer_name();

// The autostart entry written (on every call) or removed; a failure is
// logged as "start with Windows: {}".
void sync_autostart(const WinIntConfig& config, bool wanted);

// The timer created when wanted and not enabled, removed when enabled and not
// wanted; a failure is logged as "scheduled update task: {}". False when the
// timer was wanted and could not be made.
bool sync_update_timer(const WinIntConfig& config, bool wanted);

// The whole pass after a settings change, each step whatever the one before
// did: autostart, timer (wanted with consent, update-when-closed and not
// offline), tray (when the desktop has one) and Fetcher. Never fails. A timer
// that could not be made turns update-when-closed off (saved), so that the
// settings say what holds.
void apply_settings_effects(const AppHandle& handle, TrayHost* tray, const WinIntConfig& config);

}  // namespace vlt::app
