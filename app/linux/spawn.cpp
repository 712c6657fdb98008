/*
 * Starts programs with posix_spawn or posix_spawnp and tracks them by pid. spawn_pid builds the
 * argument and environment arrays. prepare fills a SpawnSetup with descriptor redirections, a
 * working folder, an empty signal mask and default signal actions, and the spawn call then runs
 * the program. spawn_child wraps the pid in a SpawnedChild, whose poll and wait both go through
 * reap and keep the first ended result; spawn_program hands that out as a ChildProcess.
 * run_program instead gives the child a pipe's write end as standard error, reads it to end of
 * file, then waits for the exit code.
 */
#include "app/linux/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The process environment, copied by changed_environment or passed unchanged when the start has no
// changes.
extern char** environ;

namespace vlt::app::linux_forms {
namespace {

// The attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  // These record which objects were initialised, so the destructor destroys only those, also when
  // prepare fails halfway.
  bool has_actions = false;
  bool has_attr = false;

  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (has_attr) posix_spawnattr_destroy(&attr);
    if (has_actions) posix_spawn_file_actions_destroy(&actions);
  }
};

// `error_fd` (when not -1) becomes the child's standard error.
int prepare(SpawnSetup& s, const ProgramStart& start, const std::string& workdir,
            int error_fd = -1) {
  if (int rc = posix_spawn_file_actions_init(&s.actions)) return rc;
  s.has_actions = true;
  if (int rc = posix_spawnattr_init(&s.attr)) return rc;
  s.has_attr = true;
  // An input descriptor wins over quiet: it is duplicated onto descriptor 0, and only without one
  // does quiet open /dev/null there.
  if (start.input) {
    if (int rc = posix_spawn_file_actions_adddup2(&s.actions, start.input->get(), 0)) return rc;
  } else if (start.quiet) {
    if (int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0))
      return rc;
  }
  if (start.quiet) {
    if (int rc = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0))
      return rc;
    // Without an error_fd, quiet points standard error at the same /dev/null as standard output;
    // with one, the dup2 below sets it instead.
    if (error_fd < 0)
      if (int rc = posix_spawn_file_actions_adddup2(&s.actions, 1, 2)) return rc;
  }
  // File actions run in the order added, so this dup2 comes after the /dev/null opens; run_program
  // uses it to capture standard error.
  if (error_fd >= 0)
    if (int rc = posix_spawn_file_actions_adddup2(&s.actions, error_fd, 2)) return rc;
  // Our descriptors are opened with O_CLOEXEC, but a library's may not be;
  // the game lock and the sockets must never reach a child.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) return rc;
  // An empty workdir leaves the child in the launcher's current folder.
  if (!workdir.empty())
    if (int rc = posix_spawn_file_actions_addchdir_np(&s.actions, workdir.c_str())) return rc;

  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Every signal but SIGKILL and SIGSTOP, which cannot be caught or ignored, gets its default
  // action in the child, and the mask is emptied, so a signal the launcher ignores or blocks is
  // not ignored or blocked in the program.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  if (int rc = posix_spawnattr_setsigmask(&s.attr, &none)) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&s.attr, &defaults)) return rc;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // POSIX_SPAWN_SETSID puts the child in a new session.
  if (start.own_session) flags |= POSIX_SPAWN_SETSID;
  return posix_spawnattr_setflags(&s.attr, flags);
}

}  // namespace

SpawnedChild::~SpawnedChild() {
  if (ended_) return;
  // Not waited for by the caller: reap it when it ends, so it never lingers
  // as a zombie.
  try {
    // The thread captures only the pid, because this object is gone by the time it runs; a failure
    // to start the thread is swallowed, since a destructor must not throw.
    std::thread([pid = pid_] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
  }
}

ChildStatus SpawnedChild::reap(int flags) {
  if (ended_) return last_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, flags);
  } while (got < 0 && errno == EINTR);
  // With WNOHANG, waitpid returns 0 while the child runs; that answer is not stored, so the next
  // call asks again.
  if (got == 0) return ChildStatus{ChildStatus::State::running, 0};
  // Any other result, an error included, ends the child for good: ended_ and last_ make later
  // calls return the same status without another waitpid. A child killed by SIGTERM gives
  // signalled with value 15.
  ended_ = true;
  if (got < 0)
    last_ = ChildStatus{ChildStatus::State::unknown, 0};
  else if (WIFEXITED(status))
    last_ = ChildStatus{ChildStatus::State::exited, WEXITSTATUS(status)};
  else if (WIFSIGNALED(status))
    last_ = ChildStatus{ChildStatus::State::signalled, WTERMSIG(status)};
  else
    last_ = ChildStatus{ChildStatus::State::unknown, 0};
  return last_;
}

ChildStatus SpawnedChild::poll() { return reap(WNOHANG); }

ChildStatus SpawnedChild::wait() { return reap(0); }

namespace {

// The launcher's environment with the start's changes applied.
std::vector<std::string> changed_environment(const EnvironmentChanges& changes) {
  std::vector<std::string> out;
  const auto changed = [&](std::string_view entry) {
    // The name is the text before the first '='; an entry without one is taken whole as its name.
    const std::string_view name = entry.substr(0, entry.find('='));
    return std::ranges::any_of(changes, [&](const auto& c) { return c.first == name; });
  };
  // Inherited entries whose name a change mentions are dropped, then each change with a value is
  // appended. With changes A=1 and B unset, inherited A=0, B=2, C=3 become C=3, A=1.
  for (char** e = environ; e && *e; ++e)
    if (!changed(*e)) out.emplace_back(*e);
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

core::platform::IoResult<pid_t> spawn_pid(const ProgramStart& start, int error_fd) {
  const std::string program = start.program.string();
  // owned keeps the strings alive and writable while argv points into them; argv[0] is the program
  // as given, then the arguments, then a null.
  std::vector<std::string> owned;
  owned.reserve(start.args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), start.args.begin(), start.args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = changed_environment(start.environment);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // With no changes the launcher's own environ is passed through as is.
  char** const env = start.environment.empty() ? environ : envp.data();

  SpawnSetup setup;
  const std::string workdir = start.working_dir ? start.working_dir->string() : std::string();
  // prepare returns an error number like the posix_spawn functions, not errno, so it becomes an
  // IoResult directly.
  if (int rc = prepare(setup, start, workdir, error_fd); rc != 0)
    return std::unexpected(core::platform::io_error_from_errno(rc));

  pid_t pid = 0;
  // A name without a slash is looked up in PATH by posix_spawnp; one with a slash, absolute or
  // relative, is run as given.
  const bool search = program.find('/') == std::string::npos;
  const int rc =
      search ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env)
             : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  if (rc != 0) return std::unexpected(core::platform::io_error_from_errno(rc));
  return pid;
}

}  // namespace

core::platform::IoResult<std::unique_ptr<SpawnedChild>> spawn_child(const ProgramStart& start) {
  // -1 passes no error descriptor, so standard error follows quiet.
  auto pid = spawn_pid(start, -1);
  if (!pid) return std::unexpected(pid.error());
  return std::make_unique<SpawnedChild>(*pid);
}

core::platform::IoResult<std::unique_ptr<ChildProcess>> spawn_program(const ProgramStart& start) {
  auto child = spawn_child(start);
  if (!child) return std::unexpected(child.error());
  return std::unique_ptr<ChildProcess>(std::move(*child));
}

core::platform::IoResult<RunResult> run_program(const ProgramStart& start) {
  int fds[2];
  // O_CLOEXEC on both ends keeps the pipe out of the child except through the dup2 onto descriptor
  // 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(core::platform::last_io_error());
  core::platform::Fd read_end(fds[0]);
  core::platform::Fd write_end(fds[1]);
  auto pid = spawn_pid(start, write_end.get());
  // The launcher's write end is closed at once, also when spawning failed: the read loop gets end
  // of file only after every write end is closed.
  write_end.reset();
  if (!pid) return std::unexpected(pid.error());

  RunResult result;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A count of 0 is end of file; an error other than EINTR also ends reading.
    if (n <= 0) break;
    // Enough for any message; the rest is read and dropped so the child never blocks.
    if (result.error_output.size() < 65536)
      result.error_output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  // EINTR retries; any other failure is returned and the captured text is dropped.
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(core::platform::last_io_error());
  }
  // A death by a signal gives -1, not the signal number.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace vlt::app::linux_forms
