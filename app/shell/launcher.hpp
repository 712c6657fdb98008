#pragma once
// The program's entry: loads the launcher's files, starts the log, branches
// to the headless update run or claims the single instance, builds the
// window with the page, runs the main loop and ends the process with its
// exit code (0, the headless run's 0 or 1, 1 when the window cannot be
// built, 101 when the log or the configuration cannot be set up).

#include <functional>

namespace vlt::app {
class Shell;
}

namespace vlt::app::shell {

class PageWindow;

// Told, on the main thread, once the window with the page exists and is
// shown, just before the main loop runs. The program passes none; the
// start-up benchmark reads the page's timing through it and ends the
// launcher through the shell's exit path.
struct LauncherObserver {
  std::function<void(PageWindow& page, Shell& shell)> window_shown;
};

[[noreturn]] void run_launcher(int argc, char** argv, const LauncherObserver& observer = {});

}  // namespace vlt::app::shell
