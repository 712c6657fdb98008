#pragma once
// The seams between the command layer and the world around it. Each is a
// small interface with a real form (app/linux/, app/runtime.hpp, and the GTK
// forms in app/shell/) and a fake in tests/support/fakes.hpp, so that every
// command runs headless in tests.
//
// `AppHandle` bundles the shared App with one instance of each port. It is
// cheap to copy (shared pointers): a command that starts a task or a thread
// gives it its own copy, which keeps everything it reaches alive.
//
// Threads: the dispatcher's synchronous commands run on the window thread;
// tasks run on threads of the TaskRunner. No port method may be called while
// a lock of App is held, except EventSink::emit (which never blocks).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state.hpp"
#include "core/net/cancel.hpp"
#include "core/platform/env.hpp"
#include "core/platform/io.hpp"

namespace vlt::app {

struct AppHandle;

// Events to the page ("state-changed", "progress"). Never blocks and never
// fails as far as the caller is concerned: an event that cannot be delivered
// is dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, std::string payload_json) = 0;
};

// Variables set in a started program's environment on top of the launcher's
// own; a name with no value is removed from it.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// What the desktop needs so that the first window of a program the player
// started comes in front, as when the desktop's own menu starts a program
// (its startup notification): the program's environment, and what to tell
// the desktop when the program could not be started after all, once it has
// started, and once it has ended (so that the desktop's "starting" state
// ends with its first window, or with it, also for a program that never
// says so itself). Each may be empty.
struct LaunchNotice {
  EnvironmentChanges environment = {};
  std::function<void()> failed;                    // window thread
  std::function<void(std::uint32_t pid)> started;  // window thread
  std::function<void()> ended;                     // any thread
};

// The window side of the application.
class Shell {
 public:
  virtual ~Shell() = default;
  // Asks the application to end with `code` once the shell's exit path has
  // run; returns at once.
  virtual void request_exit(int code) = 0;
  // Whether the main window is visible and focused. From another thread this
  // waits for the window thread, so it is never called with an App lock held.
  virtual bool main_window_active() = 0;
  // Shows the folder dialog, open at `start` (the dialog's own choice when
  // empty), and waits for the player's choice (nothing when cancelled).
  // Called from a task, never from the window thread.
  virtual std::optional<std::string> pick_folder(const std::filesystem::path& start) = 0;
  // Announces the start of a program the player has just asked for (`name`
  // as the desktop may show it), dated by the player's last press or key.
  // Window thread only; `failed` too.
  virtual LaunchNotice announce_launch(const std::filesystem::path& program,
                                       const std::string& name) = 0;
};

// A program to start: never through a shell, always an argument array.
struct ProgramStart {
  // An absolute path, or a bare name looked up in PATH.
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program name
  std::optional<std::filesystem::path> working_dir;
  // Standard input, output and error to /dev/null (helpers such as
  // xdg-open); otherwise they are the launcher's own.
  bool quiet = false;
  // When set, the program's standard input, whatever `quiet` says.
  std::shared_ptr<const core::platform::Fd> input;
  // A session of its own (setsid), so that what is sent to the launcher's
  // process group or terminal (a hang-up, Ctrl+C) does not reach it: for a
  // program that must finish what it started once the launcher has ended.
  bool own_session = false;
  EnvironmentChanges environment = {};
};

// How a started program stands, asked without waiting.
struct ChildStatus {
  enum class State { running, exited, signalled, unknown };
  State state = State::running;
  int value = 0;  // the exit code, or the signal number
};

// A started program. Dropping the handle before the program ended does not
// stop it; the real form then reaps it in the background.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // Running, or how it ended (the same answer on every later call); unknown
  // when the system cannot tell.
  virtual ChildStatus poll() = 0;
};

// A failure of the opener that comes after open_folder or open_url has
// returned (its text, as the call would have returned it). Called once at
// most, from a thread of the platform's own.
using LateFailure = std::function<void(const std::string& text)>;

// Services of the operating system beyond the core's.
class Platform {
 public:
  virtual ~Platform() = default;
  // Hands a folder (absolute path) to the desktop's file manager; the failure
  // is the system's text, or what is missing when nothing can open it (also
  // logged). Waits a moment for the opener's verdict, never for the file
  // manager itself; a verdict that comes after the wait is logged and goes
  // to `late`.
  virtual std::expected<void, std::string> open_folder(const std::filesystem::path& folder,
                                                       LateFailure late) = 0;
  // Hands an https link to the desktop's web browser; as open_folder.
  virtual std::expected<void, std::string> open_url(const std::string& url, LateFailure late) = 0;
  // Starts a program; no descriptor of the launcher is inherited.
  virtual core::platform::IoResult<std::unique_ptr<ChildProcess>> start_program(
      const ProgramStart& start) = 0;
  // Mount points of real file systems, "/" first, each once.
  virtual std::vector<std::filesystem::path> volumes() = 0;
};

// Detached tasks (the asynchronous commands, jobs, the background loop).
// Each task has a thread of its own, so blocking work (file assembly, the
// file check) simply runs on the task's thread.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void spawn(std::function<void()> task) = 0;
  // Returns once every task spawned so far, and every task they spawned, has
  // ended (tests, and an orderly exit).
  virtual void wait_idle() = 0;
};

// Time and sleeping, so that throttles, polls and loops run without real
// waits in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // The local wall-clock hour, 0 to 23.
  virtual int local_hour() = 0;
  // The current local time as RFC 3339 text.
  virtual std::string now_rfc3339() = 0;
  // Sleeps for `duration` unless the token is cancelled first. True when the
  // whole time passed.
  virtual bool sleep_for(std::chrono::nanoseconds duration,
                         const core::CancellationToken& token) = 0;
};

// What the desktop half of the launcher does for the command layer. The
// default forms (runtime.hpp) do only what needs no window.
class DesktopHooks {
 public:
  virtual ~DesktopHooks() = default;
  // After settings.json was saved by save_settings or accept_consent: bring
  // autostart, the daily timer, the tray and the held Fetcher into line.
  virtual void apply_settings_effects(const AppHandle& handle) = 0;
  // Starts the background loop; only the first call in a process does anything.
  virtual void start_background_loop(const AppHandle& handle) = 0;
  // An install or update finished: the desktop decides whether to notify.
  virtual void notify_job_finished(const AppHandle& handle, const std::string& display_name,
                                   const std::string& kind) = 0;
  // The launcher self-update: look for one (and download it), or install
  // the ready one. The error is a plain text.
  virtual std::expected<void, std::string> check_launcher_update(const AppHandle& handle) = 0;
  virtual std::expected<void, std::string> apply_launcher_update(const AppHandle& handle) = 0;
};

// The application handle: App and the ports, handed to every command.
struct AppHandle {
  std::shared_ptr<App> app;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<Platform> platform;
  std::shared_ptr<TaskRunner> tasks;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<const core::platform::Env> env;
  std::shared_ptr<DesktopHooks> hooks;
};

}  // namespace vlt::app
