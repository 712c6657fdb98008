/*
 * Writes and removes the desktop integration that the settings ask for. That is an autostart entry
 * that starts the launcher minimized, and a systemd user timer whose oneshot service runs a
 * background update each day at 04:00. The program path comes from /proc/self/exe and is checked
 * and quoted before it goes into either file. apply_settings_effects works from a copy of the
 * settings: it syncs autostart, the timer and the tray, then the App-level effects. When the timer
 * cannot be made, it turns update_when_closed off and saves the settings.
 */
#include "app/desktop/winint.hpp"

#include <unistd.h>

#include <algorithm>
#include <expected>
#include <utility>

#include "app/desktop/app_config.hpp"
#include "app/fetcher_setup.hpp"
#include "app/linux/spawn.hpp"
#include "core/durable.hpp"
#include "core/log/log.hpp"
#include "core/platform/fs.hpp"
#include "core/text.hpp"

namespace vlt::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "vlt_launcher::commands";
constexpr std::string_view kWinIntTarget = "vlt_launcher::winint";

using Text = std::expected<void, std::string>;

// A program path that a desktop entry or a unit file can hold as one
// argument: absolute, UTF-8, no control characters (a line break would end
// the line and start a new key).
Text check_program(const std::string& program) {
  if (program.empty())
    return std::unexpected(std::string("the launcher's program path cannot be determined"));
  const bool controls = std::ranges::any_of(program, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Only bytes 0x00–0x1F and 0x7F count here; bytes from 0x80 up are left to the UTF-8 check.
    return u < 0x20 || u == 0x7f;
  });
  if (program.front() != '/' || controls || !core::is_valid_utf8(program))
    return std::unexpected(
        fmt::format("the launcher's program path cannot be written into a start entry: {}",
                    core::quote_text(program)));
  return {};
}

// Exec= of a desktop entry: the path as one quoted argument ("`$\ escaped,
// % doubled as a field code), then the string-level escape of backslashes.
std::string desktop_exec(const std::string& program, std::string_view flag) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted += "\"";
  std::string out;
  // Trace for /opt/a$b%c: the first pass gives "/opt/a\$b%%c" with the quotes. This pass doubles
  // the backslash to "/opt/a\\$b%%c", so reading the entry's string escapes gives back \$, which
  // the Exec quoting turns into a literal $.
  for (char c : quoted) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return fmt::format("{} {}", out, flag);
}

// ExecStart= of a unit: the path as one quoted argument, % and $ doubled so
// that no specifier or variable is expanded.
std::string unit_exec(const std::string& program, std::string_view flag) {
  std::string out = "\"";
  for (char c : program) {
    if (c == '"' || c == '\\') out.push_back('\\');
    // Trace: /opt/a$b%c becomes "/opt/a$$b%%c" --background-update, the doubled signs standing for
    // literal ones.
    if (c == '%' || c == '$') out.push_back(c);
    out.push_back(c);
  }
  return fmt::format("{}\" {}", out, flag);
}

Text write_file(const fs::path& path, const std::string& text) {
  // Missing parent folders are made with mode 0700 before the file is written.
  if (auto made = core::platform::make_dirs(path.parent_path(), 0700); !made)
    return std::unexpected(made.error().text);
  if (auto written = core::write_file_atomic(path, text); !written)
    return std::unexpected(written.error().message());
  return {};
}

Text write_autostart(const WinIntConfig& config) {
  if (!config.config_home)
    return std::unexpected(std::string("no configuration folder (HOME is not set)"));
  if (auto ok = check_program(config.program); !ok) return ok;
  const std::string entry = fmt::format(
      "[Desktop "
      "Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled="
      "true\n",
      kProductName, desktop_exec(config.program, "--minimized"));
  return write_file(*config.config_home / "autostart" / fmt::format("{}.desktop", kAppIdentifier),
                    entry);
}

fs::path unit_folder(const fs::path& config_home) { return config_home / "systemd" / "user"; }

std::string service_name() { return fmt::format("{}.service", kAppIdentifier); }

// The tool's message: invalid UTF-8 replaced, blanks trimmed at both ends.
std::string trimmed(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (core::decode_utf8(text, pos))
      out.append(text.substr(start, pos - start));
    else
      out.append("\xEF\xBF\xBD");
  }
  const auto first = out.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of(" \t\r\n\v\f");
  // first was found, so last is found too and last >= first. An all-blank message such as " \n"
  // returns empty above.
  return out.substr(first, last - first + 1);
}

std::expected<linux_forms::RunResult, std::string> systemctl(const WinIntConfig& config,
                                                             std::vector<std::string> args) {
  ProgramStart start;
  start.program = config.systemctl;
  // --user comes before every call's own arguments, so each command addresses this user's service
  // manager.
  start.args = {"--user"};
  start.args.insert(start.args.end(), args.begin(), args.end());
  start.quiet = true;
  auto ran = linux_forms::run_program(start);
  if (!ran) return std::unexpected(ran.error().text);
  return *ran;
}

// Takes back a half-made timer: the enable link, the unit files, the
// manager's view of them. Each step whatever the one before did.
void undo_timer(const WinIntConfig& config) {
  (void)systemctl(config, {"disable", update_timer_name()});
  const fs::path folder = unit_folder(*config.config_home);
  (void)core::platform::remove_file(folder / update_timer_name());
  (void)core::platform::remove_file(folder / service_name());
  (void)systemctl(config, {"daemon-reload"});
}

Text create_timer(const WinIntConfig& config) {
  if (!config.config_home)
    return std::unexpected(std::string("no configuration folder (HOME is not set)"));
  if (auto ok = check_program(config.program); !ok) return ok;
  const fs::path folder = unit_folder(*config.config_home);
  const std::string service = fmt::format(
      "[Unit]\nDescription={} background update\n\n[Service]\nType=oneshot\nExecStart={}\n",
      kProductName, unit_exec(config.program, "--background-update"));
  const std::string timer = fmt::format(
      "[Unit]\nDescription=Daily {} background update\n\n[Timer]\nOnCalendar=*-*-* "
      "04:00:00\nUnit={}\n\n"
      "[Install]\nWantedBy=timers.target\n",
      kProductName, service_name());
  Text made = write_file(folder / service_name(), service);
  // The timer is written only once its service file is in place.
  if (made) made = write_file(folder / update_timer_name(), timer);
  if (made) {
    // "enable --now" links the timer under timers.target (its WantedBy) and starts it at once.
    auto ran = systemctl(config, {"enable", "--now", update_timer_name()});
    if (!ran)
      made = std::unexpected(ran.error());
    else if (ran->exit_code != 0)
      made = std::unexpected(
          fmt::format("systemctl --user enable --now failed: {}", trimmed(ran->error_output)));
  }
  if (!made) {
    // "enable --now" may have enabled the timer before it failed to start it;
    // left so, every later pass would find it enabled and never try again.
    undo_timer(config);
    return made;
  }
  log::info(kWinIntTarget, "created scheduled task {}", update_timer_name());
  return {};
}

Text delete_timer(const WinIntConfig& config) {
  auto ran = systemctl(config, {"disable", "--now", update_timer_name()});
  // When disabling fails, the unit files are kept and the error goes back to sync_update_timer,
  // which logs it.
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_code != 0)
    return std::unexpected(
        fmt::format("systemctl --user disable --now failed: {}", trimmed(ran->error_output)));
  // Without a configuration folder, the timer is still disabled but its files stay.
  if (config.config_home) {
    (void)core::platform::remove_file(unit_folder(*config.config_home) / update_timer_name());
    (void)core::platform::remove_file(unit_folder(*config.config_home) / service_name());
  }
  log::info(kWinIntTarget, "removed scheduled task {}", update_timer_name());
  return {};
}

}  // namespace

std::string current_exe_string() {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink does not NUL-terminate. A length that fills the buffer may be cut short, so it gives
  // an empty path, which check_program then refuses.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

WinIntConfig winint_config(const core::platform::Env& env) {
  WinIntConfig config;
  // Empty or relative values are skipped. For example, XDG_CONFIG_HOME="cfg" falls back to
  // HOME/.config, and with neither variable absolute config_home stays empty and both writers
  // refuse.
  auto absolute = [](std::optional<std::string> v) {
    return v && !v->empty() && v->front() == '/' ? v : std::nullopt;
  };
  if (auto xdg = absolute(env.get("XDG_CONFIG_HOME")))
    config.config_home = fs::path(*xdg);
  else if (auto home = absolute(env.get("HOME")))
    config.config_home = fs::path(*home) / ".config";
  config.program = current_exe_string();
  return config;
}

std::string update_timer_name() { return fmt::format("{}.timer", kAppIdentifier); }

void sync_autostart(const WinIntConfig& config, bool wanted) {
  if (wanted) {
    // The entry is rewritten on every wanted call, so a program that has moved is picked up
    // without checking what the old file held.
    if (auto written = write_autostart(config); !written)
      log::warn(kTarget, "start with Windows: {}", written.error());
    return;
  }
  if (config.config_home)
    (void)core::platform::remove_file(*config.config_home / "autostart" /
                                      fmt::format("{}.desktop", kAppIdentifier));
}

bool sync_update_timer(const WinIntConfig& config, bool wanted) {
  // A query that cannot run counts as "absent", silently.
  auto query = systemctl(config, {"--quiet", "is-enabled", update_timer_name()});
  // Only an enabled timer counts as present, so unit files left disabled are written again and
  // enabled.
  const bool present = query && query->exit_code == 0;
  Text done;
  if (wanted && !present)
    done = create_timer(config);
  else if (!wanted && present)
    done = delete_timer(config);
  if (!done) log::warn(kTarget, "scheduled update task: {}", done.error());
  // The result is false only when the timer was wanted and could not be made. A failed removal
  // still returns true.
  return done || !wanted;
}

void apply_settings_effects(const AppHandle& handle, TrayHost* tray, const WinIntConfig& config) {
  // The copy lets the settings lock go before systemctl runs, which may take a while.
  const core::Settings settings = core::clone_settings(*handle.app->settings.lock());
  sync_autostart(config, settings.start_with_windows);
  // The timer is wanted only when update_when_closed is on, consent has been accepted (a nonzero
  // version) and offline mode is off.
  if (!sync_update_timer(config, settings.update_when_closed &&
                                     settings.consent.accepted_version != 0 &&
                                     !settings.offline_mode)) {
    // Left on, the switch would say games are updated while the launcher is
    // closed when nothing will run them.
    bool turned_off = false;
    {
      auto held = handle.app->settings.lock();
      // exchange reports whether the flag was still on under the lock, so the file is saved only
      // when this call changed it.
      turned_off = std::exchange(held->update_when_closed, false);
    }
    if (turned_off) {
      save_settings_file(*handle.app);
      log::info(kTarget, "update when closed turned off: the daily timer could not be made");
    }
  }
  if (tray != nullptr) sync_tray(*tray, settings.tray);
  // The App- and Env-level effects run last, after the tray.
  apply_settings_effects(*handle.app, *handle.env);
}

}  // namespace vlt::app
