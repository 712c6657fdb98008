// The launcher program as a player starts it: exit codes, the hand-over of a
// second start, the headless branch. Runs under xvfb-run and dbus-run-session.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt {
namespace {
namespace fs = std::filesystem;

constexpr const char* kLauncher = VLT_LAUNCHER_BIN;

using test::environment;

pid_t start(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& stderr_file,
            const fs::path& stdout_file = {}) {
  args.insert(args.begin(), kLauncher);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!stdout_file.empty())
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kLauncher, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Everything the day's log files hold.
std::string log_text(const fs::path& data) {
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "logs", ec)) out += read_all(e.path());
  return out;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class LauncherProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all);
  }
  fs::path data_dir() const { return tmp_ / "data"; }
  fs::path runtime_dir() const { return tmp_ / "run"; }
  fs::path err() const { return tmp_ / "stderr"; }
  fs::path socket() const { return runtime_dir() / "example.veltrane.launcher.sock"; }
  std::vector<std::string> env(bool display = true, std::map<std::string, std::string> extra = {}) const {
    extra["VLT_LAUNCHER_DATA_DIR"] = data_dir().string();
    extra["XDG_RUNTIME_DIR"] = runtime_dir().string();
    extra["ASAN_OPTIONS"] = "detect_leaks=0";
    std::vector<std::string> unset{"WAYLAND_DISPLAY"};
    if (!display) unset.push_back("DISPLAY");
    return environment(extra, unset);
  }

  test::TempDir tmp_;
};

TEST_F(LauncherProcessTest, ASecondStartHandsOverAndEndsWithZeroWithoutADisplay) {
  const pid_t first = start({}, env(), err());
  ASSERT_GT(first, 0);
  // Ready once it listens for hand-overs (generous bound for a loaded machine).
  for (int i = 0; i < 1200 && !fs::exists(socket()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(socket())) << read_all(err());

  const pid_t second = start({"--minimized"}, env(false), tmp_ / "stderr2");
  EXPECT_EQ(wait_exit(second), 0) << read_all(tmp_ / "stderr2");
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);  // the first runs on
  ::kill(first, SIGTERM);
  wait_exit(first);
  // The second start's own start-up line is in the log, beside the first's.
  EXPECT_EQ(count(log_text(data_dir()), " INFO vlt_launcher: launcher 0.1.3 starting (UNSIGNED)"), 2u);
}

TEST_F(LauncherProcessTest, WithConsentTheBackgroundLoopChecksTheCatalogueAtStart) {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "settings.json") << R"({"consent":{"acceptedVersion":1},"checkOnOpen":true})";
  // Nothing listens there, so the first pass's refresh fails and says so.
  const pid_t pid = start({}, env(true, {{"VLT_LAUNCHER_BASE_URL", "https://127.0.0.1:9/"}}), err());
  ASSERT_GT(pid, 0);
  constexpr std::string_view kLine = " WARN vlt_launcher::commands: catalog check failed: ";
  for (int i = 0; i < 2400 && log_text(data_dir()).find(kLine) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(pid, SIGTERM);
  wait_exit(pid);
  EXPECT_NE(log_text(data_dir()).find(kLine), std::string::npos) << log_text(data_dir()) << read_all(err());
}

TEST_F(LauncherProcessTest, WithoutADisplayTheWindowCannotStart) {
  const pid_t pid = start({}, env(false), err());
  EXPECT_EQ(wait_exit(pid), 1) << read_all(err());
  EXPECT_NE(log_text(data_dir()).find("ERROR vlt_launcher: could not start the window: "), std::string::npos);
}

TEST_F(LauncherProcessTest, WithoutADisplayTheReasonIsAlsoOnTheErrorStream) {
  const pid_t pid = start({}, env(false), err());
  EXPECT_EQ(wait_exit(pid), 1);
  EXPECT_NE(read_all(err()).find("could not start the window: "), std::string::npos) << read_all(err());
}

// What a person at a terminal asks: usage and version, at once, touching
// nothing; an unknown flag is named and ignored.
TEST_F(LauncherProcessTest, HelpVersionAndUnknownFlags) {
  const fs::path out = tmp_ / "stdout";
  struct Case {
    std::string flag;
    std::vector<std::string> wanted;
  } cases[] = {
      {"--help", {"--minimized", "--background-update", "VLT_LAUNCHER_DATA_DIR", "VLT_LAUNCHER_BASE_URL", "logLevel"}},
      {"--version", {"0.1.3"}},
  };
  for (const auto& c : cases) {
    const pid_t pid = start({c.flag}, env(false), err(), out);
    EXPECT_EQ(wait_exit(pid), 0) << c.flag << read_all(err());
    const std::string text = read_all(out);
    for (const auto& w : c.wanted) EXPECT_NE(text.find(w), std::string::npos) << c.flag << ": " << text;
  }
  EXPECT_FALSE(fs::exists(data_dir())) << "--help and --version touch nothing";

  const pid_t pid = start({"--frobnicate"}, env(false), err());
  EXPECT_EQ(wait_exit(pid), 1);  // ignored: the start goes on to the missing display
  EXPECT_NE(read_all(err()).find("--frobnicate"), std::string::npos) << read_all(err());
}

// A session's end (logout, systemctl --user stop, Ctrl-C) is the tray's Quit:
// exit 0 with the log written out, and only a second signal ends it at once.
TEST_F(LauncherProcessTest, SessionEndSignalsQuitInOrder) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    fs::remove_all(data_dir());
    fs::remove(socket());  // the last run's, left as any ended launcher leaves it
    const pid_t pid = start({}, env(), err());
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 1200 && !fs::exists(socket()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(socket())) << read_all(err());
    // Sent as soon as the launcher counts as running: acted on once its main loop runs.
    ::kill(pid, sig);
    EXPECT_EQ(wait_exit(pid), 0) << strsignal(sig) << read_all(err());
    const std::string log = log_text(data_dir());
    const std::string last = std::string(" INFO vlt_launcher: SIG") + sigabbrev_np(sig) + " received: quitting\n";
    EXPECT_TRUE(log.ends_with(last)) << strsignal(sig) << ": " << log;
  }
}

TEST_F(LauncherProcessTest, AnUnusableLogEndsTheStartWith101) {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "logs") << "a file where the folder should be";
  const pid_t pid = start({}, env(false), err());
  EXPECT_EQ(wait_exit(pid), 101);
  EXPECT_NE(read_all(err()).find("logs"), std::string::npos);
}

TEST_F(LauncherProcessTest, TheHeadlessRunWinsAndNeedsNoWindowNorTheSingleInstance) {
  const pid_t pid = start({"--minimized", "--background-update"},
                          env(false, {{"VLT_LAUNCHER_BASE_URL", "http://127.0.0.1:9/"}}), err());
  const int code = wait_exit(pid);
  EXPECT_TRUE(code == 0 || code == 1) << code;
  const std::string log = log_text(data_dir());
  EXPECT_NE(log.find("launcher 0.1.3 starting (UNSIGNED)"), std::string::npos);
  EXPECT_NE(log.find(" WARN vlt_launcher: update server http://127.0.0.1:9/ refused (plain http is not allowed in "
                     "this build); using https://"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(socket()));
}

}  // namespace
}  // namespace vlt
