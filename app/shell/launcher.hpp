#pragma once
// The program's entry: loads the launcher's files, starts the log, branches
// to the headless update run or claims the single instance, builds the
// window with the page, runs the main loop and ends the process with its
// exit code (0, the headless run's 0 or 1, 1 when the window cannot be
// built, 101 when the log or the configuration cannot be set up).

#include <functional>
#include <string_view>

#include "app/desktop/app_config.hpp"
#include "app/desktop/start.hpp"
#include "app/shell/page_window.hpp"

namespace vlt::app {
class Shell;
}

namespace vlt::app::shell {

class PageWindow;

// What the main thread tells, as the launcher runs. The program passes
// nothing; the start-up benchmark reads the page's timing through
// window_shown and ends the launcher through the shell's exit path; the
// launcher's process tests hold the exit at `exiting` and its install at
// `taking_waiting_starts`.
struct LauncherObserver {
  // Just before the day's log is opened: the records are read and the
  // headless run's session signals are caught by then.
  std::function<void()> opening_log;
  // Once the window with the page exists and is shown, just before the main
  // loop runs.
  std::function<void(PageWindow& page, Shell& shell)> window_shown;
  // Once the main loop has ended, before the exit's own work (a ready
  // launcher update, the log's drain).
  std::function<void()> exiting;
  // When an installer is about to start (its copy written), before the
  // starts that came while the launcher was ending are taken.
  std::function<void()> taking_waiting_starts;
};

// The main window of the configuration for the settings' theme, in the
// colour of the page that theme draws on this desktop. Main thread, after
// GTK has started.
WindowOptions main_window_options(const AppConfig& config, std::string_view theme);

// The program passes compiled_in_trust(); a test program its own service's.
[[noreturn]] void run_launcher(int argc, char** argv, LauncherTrust trust,
                               const LauncherObserver& observer = {});

}  // namespace vlt::app::shell
