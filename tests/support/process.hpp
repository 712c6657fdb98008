#pragma once
// Runs the project's own tools and scripts from tests, with an environment of
// the test's choosing (never changed in the test process itself).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vlt::test {

// The environment of this process with some variables set and some removed.
std::vector<std::string> environment(const std::map<std::string, std::string>& set = {},
                                     const std::vector<std::string>& unset = {});

struct ProcessResult {
  int exit_code = -1;  // 1000 + the signal when it died by one
  std::string output;  // standard output and error together
};

// Starts the program (a path, or a name looked up in PATH) with the arguments and the environment,
// standard input from /dev/null, and waits for its end, for at most `limit`: one that has not
// ended by then is killed, and its output ends with a line that says so (exit code -1).
ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args,
                          const std::vector<std::string>& env = environment(),
                          std::chrono::seconds limit = std::chrono::seconds(300));

// Starts the program as run_process does, its standard output and error into `output_file`,
// without waiting for it; in a process group of its own when `own_group`. Throws when it cannot
// start.
pid_t start_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::filesystem::path& output_file,
                    bool own_group = false);

// A process seen in /proc: its id, its parent's, its state letter and its name (comm).
struct RunningProcess {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = 0;
  std::string name;
};

// The processes running now; one that ends while the list is read is left out.
std::vector<RunningProcess> running_processes();

// A mark a test gives, through their environment, to the processes it starts; they and what they
// start keep it (a program that starts another with a fresh environment drops it). The test finds
// and ends its own processes by it, never by a name or a command line, which may be another's.
class ProcessMark {
 public:
  ProcessMark();
  ~ProcessMark() { end_all(); }
  ProcessMark(const ProcessMark&) = delete;
  ProcessMark& operator=(const ProcessMark&) = delete;

  static constexpr const char* kName = "VLT_TEST_MARK";
  const std::string& value() const { return value_; }
  // "VLT_TEST_MARK=<value>", for an environment list.
  std::string entry() const { return std::string(kName) + "=" + value_; }
  // The environment of this process with the mark added (and, as `environment`, some variables
  // set and some removed).
  std::vector<std::string> environment(const std::map<std::string, std::string>& set = {},
                                       const std::vector<std::string>& unset = {}) const;
  // The living processes that carry the mark (zombies left out).
  std::vector<pid_t> running() const;
  // Sends `sig` to the process when it carries the mark, through a descriptor taken before its mark
  // is read, so that a number another process has taken since is never signalled; false when it
  // does not carry the mark (it has ended, or is another's).
  bool signal(pid_t pid, int sig) const;
  // Sends SIGKILL to every process that carries the mark until none is left, for at most
  // `bound`; true when none is left. Each is signalled through a descriptor of its own, taken
  // before its mark is read again, so a number reused in between is never signalled.
  bool end_all(std::chrono::seconds bound = std::chrono::seconds(30)) const;

 private:
  std::string value_;
};

// Waits for the child's end for at most `limit`; -1 when it had not ended (it is then killed and
// reaped), else its status as waitpid gives it.
int wait_child_within(pid_t pid, std::chrono::seconds limit);

}  // namespace vlt::test
