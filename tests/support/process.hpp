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

// Waits for the child's end for at most `limit`; -1 when it had not ended (it is then killed and
// reaped), else its status as waitpid gives it.
int wait_child_within(pid_t pid, std::chrono::seconds limit);

}  // namespace vlt::test
