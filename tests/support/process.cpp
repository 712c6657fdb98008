/*
 * Starts child processes with posix_spawn, waits for them within a time limit and lists processes
 * from /proc. run_process joins start_process and wait_child_within, and it collects the output
 * from a file in a temporary folder. ProcessMark gives each process it starts a random environment
 * entry. running() scans running_processes and each process's environ file for that entry, and
 * end_all repeats kill rounds until nothing carries the mark or time runs out.
 */
#include "tests/support/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/platform/fs.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace vlt::test {

std::vector<std::string> environment(const std::map<std::string, std::string>& set,
                                     const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // A name in `set` is dropped here and added back below with its new value, so it appears once.
    // For example, with PATH=/bin in environ and set {PATH: /x}, the result holds only PATH=/x.
    if (set.contains(name) || std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
    out.push_back(entry);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

pid_t start_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::filesystem::path& output_file,
                    bool own_group) {
  // argv[0] is the program as given; the copies give writable char pointers that stay valid until
  // the spawn.
  std::vector<std::string> arg_copy{program.string()};
  arg_copy.insert(arg_copy.end(), args.begin(), args.end());
  std::vector<std::string> env_copy = env;
  std::vector<char*> argv, envp;
  for (auto& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so a child that reads input gets end of file at once.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in order, so fd 1 is already the output file when fd 2 is made a copy of it,
  // and both streams share one file offset.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // SIGINT and SIGQUIT at their defaults, as a terminal gives them, also when this test was
  // started with them ignored (in the background, under nohup): a shell
  // script cannot trap a signal ignored at its start.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id is its own pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns an error number instead of setting errno; a nonzero result means no child
  // exists.
  if (rc != 0) throw std::runtime_error("cannot start " + program.string());
  return pid;
}

ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const std::vector<std::string>& env,
                          std::chrono::seconds limit) {
  TempDir dir;
  const auto output_file = dir / "output";
  const pid_t pid = start_process(program, args, env, output_file);
  const int status = wait_child_within(pid, limit);
  ProcessResult result;
  result.output = read_text(output_file);
  if (status == -1) {
    result.output +=
        fmt::format("\n[{} did not end within {} s; killed]\n", program.string(), limit.count());
    return result;
  }
  // A normal exit with 3 gives 3; death by SIGTERM (15) gives 1015.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return result;
}

int wait_child_within(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    // EINTR retries; any other error, such as ECHILD when pid is not this process's child, throws.
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    // done is 0 while the child still runs, which gives a 20 ms pause; after EINTR the loop
    // retries at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(done == 0 ? 20 : 0));
  }
}

std::vector<RunningProcess> running_processes() {
  std::vector<RunningProcess> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only /proc entries whose names are all digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while the list is read: its file then reads as empty.
    const std::string stat = core::platform::read_file(it->path() / "stat").value_or("");
    // "pid (comm) state ppid ...": the name may hold blanks, the last ')' ends it.
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    RunningProcess p;
    p.pid = static_cast<pid_t>(std::stol(name));
    p.name = stat.substr(open + 1, close - open - 1);
    int parent = 0;
    // The state is one letter such as R, S or Z, and the fields after the parent are ignored; a
    // stat line that does not parse leaves the process out.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &p.state, &parent) != 2) continue;
    p.parent = parent;
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// Whether the process's starting environment holds the entry; false once it has ended (a zombie's
// environment reads as empty) or cannot be read.
bool carries(pid_t pid, const std::string& entry) {
  const std::string env =
      core::platform::read_file(fmt::format("/proc/{}/environ", pid)).value_or("");
  for (size_t at = 0; at < env.size();) {
    // Entries are separated by NUL; the last may have no NUL, and then find's npos is clamped to
    // the size. compare matches only an entry equal to `entry` in full, so "M=ab" does not match
    // "M=abc".
    const size_t end = std::min(env.find('\0', at), env.size());
    if (env.compare(at, end - at, entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

ProcessMark::ProcessMark() {
  std::random_device random;
  // The pid and 64 random bits give a value that differs between test processes and between marks
  // in one process.
  value_ = fmt::format("{}-{:08x}{:08x}", ::getpid(), random(), random());
}

std::vector<std::string> ProcessMark::environment(const std::map<std::string, std::string>& set,
                                                  const std::vector<std::string>& unset) const {
  auto with = set;
  // Overrides any mark given in `set` or inherited from this process.
  with[kName] = value_;
  return test::environment(with, unset);
}

std::vector<pid_t> ProcessMark::running() const {
  std::vector<pid_t> out;
  const std::string mine = entry();
  for (const auto& p : running_processes())
    if (p.state != 'Z' && p.pid != ::getpid() && carries(p.pid, mine)) out.push_back(p.pid);
  return out;
}

bool ProcessMark::signal(pid_t pid, int sig) const {
  if (pid <= 0) return false;
  // Called through syscall by number; the call fails when no process has this pid.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  const bool ours =
      carries(pid, entry()) && ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
  ::close(fd);
  return ours;
}

bool ProcessMark::end_all(std::chrono::seconds bound) const {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto marked = running();
    if (marked.empty()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    // signal's result is ignored, because a process that ended between the listing and the kill is
    // simply gone on the next round.
    for (pid_t pid : marked) signal(pid, SIGKILL);
    // Our own children among them are reaped by whoever waits for them; others by their parent.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vlt::test
