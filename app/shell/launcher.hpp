#pragma once
// The program's entry: loads the launcher's files, starts the log, branches
// to the headless update run or claims the single instance, builds the
// window with the page, runs the main loop and ends the process with its
// exit code (0, the headless run's 0 or 1, 1 when the window cannot be
// built, 101 when the log or the configuration cannot be set up).

namespace vlt::app::shell {

[[noreturn]] void run_launcher(int argc, char** argv);

}  // namespace vlt::app::shell
