// The launcher program as a player starts it: exit codes, the hand-over of a
// second start, the headless branch. Runs under an X server and a session bus of its own.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "core/client/update.hpp"
#include "core/installed.hpp"
#include "core/jobfiles.hpp"
#include "tests/desktop/x_windows.hpp"
#include "tests/support/held_tool.hpp"
#include "tests/support/minisign.hpp"
#include "tests/support/planted.hpp"
#include "tests/support/process.hpp"
#include "tests/support/publisher.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_keys.hpp"
#include "tests/support/test_service.hpp"

namespace vlt {
namespace {
namespace fs = std::filesystem;

constexpr const char* kLauncher = VLT_LAUNCHER_BIN;
constexpr const char* kTestLauncher = VLT_TEST_LAUNCHER_BIN;

using test::environment;

// `own_group`: the program leads a process group of its own, as a session's
// programs do, so that the group can be signalled without this process.
pid_t start_program(const char* program, std::vector<std::string> args,
                    const std::vector<std::string>& env, const fs::path& stderr_file,
                    const fs::path& stdout_file = {}, bool own_group = false) {
  args.insert(args.begin(), program);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (!stdout_file.empty())
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program, &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

pid_t start(std::vector<std::string> args, const std::vector<std::string>& env,
            const fs::path& stderr_file, const fs::path& stdout_file = {}) {
  return start_program(kLauncher, std::move(args), env, stderr_file, stdout_file);
}

// The exit code (1000 + the signal for a death by one), or -1 when the
// process has not ended within `limit` (it is then killed, and the test's
// output says so).
int wait_exit_within(pid_t pid, std::chrono::seconds limit) {
  const int status = test::wait_child_within(pid, limit);
  if (status == -1) {
    ADD_FAILURE() << "the launcher process " << pid << " did not end within " << limit.count()
                  << " s; killed";
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// An end the test asked for (a signal, a quit) comes within seconds; the
// bound is for a loaded machine under the sanitizers.
int wait_exit(pid_t pid) { return wait_exit_within(pid, std::chrono::seconds(180)); }

// Polls `done` until it holds or `limit` has passed (bounds are generous:
// the launcher starts slowly on a loaded machine under the sanitizers).
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Empty when the file cannot be read: a process whose /proc file is read may
// end meanwhile, and the stream then throws from its read.
std::string read_all(const fs::path& p) {
  try {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Everything the day's log files hold.
std::string log_text(const fs::path& data) {
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "logs", ec)) out += read_all(e.path());
  return out;
}

// The last `n` lines of a log without their time stamps ("INFO target: text").
std::vector<std::string> last_lines(const std::string& log, std::size_t n) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto text = line.find_first_not_of(' ', line.find(' '));
    lines.push_back(text == std::string::npos ? line : line.substr(text));
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Whether a process runs (a child of another that has ended counts until it
// is gone, a zombie does not).
bool alive(pid_t pid) {
  const std::string stat = read_all(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Ends a process that is not this one's child (SIGTERM, then SIGKILL), and
// waits until it is gone; only while it carries the test's mark (its number,
// read from a file, may have become another's).
void end_process(const test::ProcessMark& mark, pid_t pid) {
  if (!mark.signal(pid, SIGTERM)) return;
  if (eventually([&] { return !alive(pid); }, std::chrono::seconds(60))) return;
  mark.signal(pid, SIGKILL);
  eventually([&] { return !alive(pid); }, std::chrono::seconds(30));
}

// Whether the process's main thread waits in poll(2), as a start does for
// the running launcher's answer to its hand-over.
bool waiting_in_poll(pid_t pid) {
  const std::string call = read_all(fmt::format("/proc/{}/syscall", pid));
  return call.starts_with("7 ") || call.starts_with("271 ");
}

class LauncherProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all);
  }
  // A failed test's folder (the launcher's output, log and data) stays where
  // the window tests' wrapper keeps its whole folder as the failure's evidence.
  void TearDown() override {
    const char* own = ::getenv("VLT_DESKTOP_DIR");
    if (HasFailure() && own && *own == '/' &&
        tmp_.path().string().starts_with(std::string(own) + "/"))
      tmp_.keep();
  }
  fs::path data_dir() const { return tmp_ / "data"; }
  fs::path share_dir() const { return tmp_ / "share"; }
  fs::path program_dir() const { return share_dir() / "Veltrane/Program"; }
  // The partial program files of installs in the program folder.
  std::vector<fs::path> partial_programs() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(program_dir(), ec))
      if (e.path().filename().string().starts_with(".veltrane-launcher.")) out.push_back(e.path());
    return out;
  }
  fs::path runtime_dir() const { return tmp_ / "run"; }
  fs::path err() const { return tmp_ / "stderr"; }
  fs::path socket() const { return runtime_dir() / "example.veltrane.launcher.sock"; }
  std::vector<std::string> env(bool display = true,
                               std::map<std::string, std::string> extra = {}) const {
    extra["VLT_LAUNCHER_DATA_DIR"] = data_dir().string();
    extra["XDG_RUNTIME_DIR"] = runtime_dir().string();
    // The launcher's program folder (and an installer's) is the test's own.
    extra.emplace("XDG_DATA_HOME", share_dir().string());
    extra["ASAN_OPTIONS"] = "detect_leaks=0";
    std::vector<std::string> unset{"WAYLAND_DISPLAY"};
    if (!display) unset.push_back("DISPLAY");
    return mark_.environment(extra, unset);
  }
  // A start from su, ssh or a stripped environment: no XDG_RUNTIME_DIR, so
  // the runtime folder is "vlt-<uid>" in the (test's own) temporary folder.
  std::vector<std::string> env_without_runtime_dir() const {
    fs::create_directories(tmp_ / "tmp");
    std::vector<std::string> e = env(true, {{"TMPDIR", (tmp_ / "tmp").string()}});
    std::erase_if(e, [](const std::string& v) { return v.starts_with("XDG_RUNTIME_DIR="); });
    return e;
  }
  fs::path temp_socket() const {
    return tmp_ / "tmp" / fmt::format("vlt-{}", ::getuid()) / "example.veltrane.launcher.sock";
  }

  test::TempDir tmp_;
  // On every process the test starts (and what they start): what is left
  // running when the test ends, pass or fail, ends before its folder goes.
  test::ProcessMark mark_;
};

TEST_F(LauncherProcessTest, ASecondStartHandsOverAndEndsWithZeroWithoutADisplay) {
  const pid_t first = start({}, env(), err());
  ASSERT_GT(first, 0);
  // Ready once it listens for hand-overs (generous bound for a loaded machine).
  for (int i = 0; i < 1200 && !fs::exists(socket()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(socket())) << read_all(err());

  const pid_t second = start({"--minimized"}, env(false), tmp_ / "stderr2");
  EXPECT_EQ(wait_exit(second), 0) << read_all(tmp_ / "stderr2");
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);  // the first runs on
  ::kill(first, SIGTERM);
  wait_exit(first);
  // The second start's own start-up line is in the log, beside the first's.
  EXPECT_EQ(count(log_text(data_dir()), " INFO vlt_launcher: launcher 0.1.3 starting (UNSIGNED)"),
            2u);
}

// Without a session runtime folder and with the temporary folder's own
// ("vlt-<uid>") planted as a link by someone else, a second start still finds
// the first (in the data folder) and hands over; the log names the cause.
TEST_F(LauncherProcessTest, ASecondStartFindsTheFirstWhenTheTemporaryFolderIsPlanted) {
  const fs::path temp = tmp_ / "tmp";
  fs::create_directories(temp);
  fs::create_directories(tmp_ / "planted");
  fs::create_directory_symlink(tmp_ / "planted", temp / fmt::format("vlt-{}", ::getuid()));
  std::vector<std::string> e = env(true, {{"TMPDIR", temp.string()}});
  std::erase_if(e, [](const std::string& v) { return v.starts_with("XDG_RUNTIME_DIR="); });
  const fs::path own_socket = data_dir() / "run/example.veltrane.launcher.sock";
  const pid_t first = start({}, e, err());
  ASSERT_GT(first, 0);
  const bool listening =
      eventually([&] { return fs::exists(own_socket); }, std::chrono::seconds(60));
  if (!listening) ::kill(first, SIGKILL);
  ASSERT_TRUE(listening) << log_text(data_dir()) << read_all(err());

  const pid_t second = start({}, e, tmp_ / "stderr2");
  EXPECT_EQ(wait_exit_within(second, std::chrono::seconds(60)), 0) << read_all(tmp_ / "stderr2");
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);  // the first runs on
  ::kill(first, SIGTERM);
  wait_exit(first);
  EXPECT_TRUE(fs::is_empty(tmp_ / "planted"));
  EXPECT_NE(
      log_text(data_dir())
          .find(fmt::format(
              "WARN vlt_launcher: single instance: runtime folder {} is not private to this "
              "user; using {}\n",
              (temp / fmt::format("vlt-{}", ::getuid())).string(), (data_dir() / "run").string())),
      std::string::npos)
      << log_text(data_dir());
}

// With the temporary folder's "vlt-<uid>" a link and the data folder's "run"
// a file, a second start still finds the first (through the abstract socket
// name of the user and the data folder) and hands over: one window only. So
// does a start after both folders became usable again. The log names both
// causes.
TEST_F(LauncherProcessTest, ASecondStartFindsTheFirstWhenBothRuntimeFoldersArePlanted) {
  const fs::path temp = tmp_ / "tmp";
  fs::create_directories(temp);
  fs::create_directories(tmp_ / "planted");
  const fs::path temp_runtime = temp / fmt::format("vlt-{}", ::getuid());
  fs::create_directory_symlink(tmp_ / "planted", temp_runtime);
  test::write_text(data_dir() / "run", "a file where the folder should be");
  std::vector<std::string> e = env(true, {{"TMPDIR", temp.string()}});
  std::erase_if(e, [](const std::string& v) { return v.starts_with("XDG_RUNTIME_DIR="); });
  const std::string logged = fmt::format(
      "WARN vlt_launcher: single instance: runtime folder {} is not private to this user; "
      "runtime folder {} is not private to this user; using the socket @",
      temp_runtime.string(), (data_dir() / "run").string());

  const pid_t first = start({}, e, err());
  ASSERT_GT(first, 0);
  test::XWindows x;
  ASSERT_TRUE(x.open());
  const bool shown = eventually(
      [&] {
        const Window w = x.window_of(first);
        return w != 0 && x.viewable(w);
      },
      std::chrono::seconds(120));
  if (!shown) ::kill(first, SIGKILL);
  ASSERT_TRUE(shown) << log_text(data_dir()) << read_all(err());

  const pid_t second = start({}, e, tmp_ / "stderr2");
  EXPECT_EQ(wait_exit_within(second, std::chrono::seconds(60)), 0) << read_all(tmp_ / "stderr2");
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);  // the first runs on

  fs::remove(temp_runtime);
  fs::remove(data_dir() / "run");
  const pid_t third = start({}, e, tmp_ / "stderr3");
  EXPECT_EQ(wait_exit_within(third, std::chrono::seconds(60)), 0) << read_all(tmp_ / "stderr3");
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);
  ::kill(first, SIGTERM);
  wait_exit(first);
  EXPECT_TRUE(fs::is_empty(tmp_ / "planted"));
  EXPECT_EQ(count(log_text(data_dir()), logged), 1u) << log_text(data_dir());
}

// A start from a desktop session (XDG_RUNTIME_DIR) and one from su, ssh or
// a stripped environment (none) for the same user and data folder meet, in
// either order and at the same moment: one launcher runs on, the other
// start hands over to it and ends with 0. So do they when the second start
// reaches the data folder through a home that is a link to the first's.
TEST_F(LauncherProcessTest, OneLauncherWithAndWithoutXdgRuntimeDir) {
  const auto with = env();
  const auto without = env_without_runtime_dir();
  // The data folder found from HOME: the real home, and a link to it.
  fs::create_directories(tmp_ / "home");
  fs::create_directory_symlink(tmp_ / "home", tmp_ / "home-link");
  auto from_home = [&](std::vector<std::string> e, const fs::path& home) {
    std::erase_if(e, [](const std::string& v) {
      return v.starts_with("VLT_LAUNCHER_DATA_DIR=") || v.starts_with("XDG_DATA_HOME=") ||
             v.starts_with("HOME=");
    });
    e.push_back("HOME=" + home.string());
    return e;
  };
  struct Case {
    std::string name;
    std::vector<std::string> first, second;
    fs::path first_socket;  // empty: the second starts at once
  } cases[] = {
      {"with, then without", with, without, socket()},
      {"without, then with", without, with, temp_socket()},
      {"both at once", with, without, {}},
      {"with, then without through a linked home", from_home(with, tmp_ / "home"),
       from_home(without, tmp_ / "home-link"), socket()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t first = start({}, c.first, err());
    ASSERT_GT(first, 0);
    if (!c.first_socket.empty()) {
      const bool ready =
          eventually([&] { return fs::exists(c.first_socket); }, std::chrono::seconds(120));
      if (!ready) ::kill(first, SIGKILL);
      ASSERT_TRUE(ready) << read_all(err());
    }
    const pid_t second = start({}, c.second, tmp_ / "stderr2");
    ASSERT_GT(second, 0);
    pid_t ended = 0;
    int code = -1;
    const bool one_ended = eventually(
        [&] {
          for (const pid_t pid : {first, second}) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) != pid) continue;
            ended = pid;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            return true;
          }
          return false;
        },
        std::chrono::seconds(90));
    const pid_t running = ended == first ? second : first;
    if (!one_ended) {
      ::kill(second, SIGKILL);
      wait_exit(second);
    }
    EXPECT_TRUE(one_ended) << "two launchers run\n"
                           << log_text(data_dir())
                           << log_text(tmp_ / "home/.local/share/Veltrane/Launcher");
    EXPECT_EQ(code, 0) << read_all(tmp_ / "stderr2");
    if (!c.first_socket.empty()) {
      EXPECT_EQ(ended, second);
    }
    EXPECT_EQ(::waitpid(running, nullptr, WNOHANG), 0) << "the other runs on";
    ::kill(running, SIGTERM);
    EXPECT_EQ(wait_exit_within(running, std::chrono::seconds(60)), 0) << read_all(err());
    EXPECT_FALSE(fs::exists(socket()));
    EXPECT_FALSE(fs::exists(temp_socket()));
  }
}

TEST_F(LauncherProcessTest, WithConsentTheBackgroundLoopChecksTheCatalogueAtStart) {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "settings.json")
      << R"({"consent":{"acceptedVersion":1},"checkOnOpen":true})";
  // Nothing listens there, so the first pass's refresh fails and says so.
  const pid_t pid =
      start({}, env(true, {{"VLT_LAUNCHER_BASE_URL", "https://127.0.0.1:9/"}}), err());
  ASSERT_GT(pid, 0);
  constexpr std::string_view kLine = " WARN vlt_launcher::commands: catalog check failed: ";
  for (int i = 0; i < 2400 && log_text(data_dir()).find(kLine) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(pid, SIGTERM);
  wait_exit(pid);
  EXPECT_NE(log_text(data_dir()).find(kLine), std::string::npos)
      << log_text(data_dir()) << read_all(err());
}

TEST_F(LauncherProcessTest, WithoutADisplayTheWindowCannotStart) {
  const pid_t pid = start({}, env(false), err());
  EXPECT_EQ(wait_exit(pid), 1) << read_all(err());
  EXPECT_NE(log_text(data_dir()).find("ERROR vlt_launcher: could not start the window: "),
            std::string::npos);
}

TEST_F(LauncherProcessTest, WithoutADisplayTheReasonIsAlsoOnTheErrorStream) {
  const pid_t pid = start({}, env(false), err());
  EXPECT_EQ(wait_exit(pid), 1);
  EXPECT_NE(read_all(err()).find("could not start the window: "), std::string::npos)
      << read_all(err());
}

// What a person at a terminal asks: usage and version, at once, touching
// nothing; an unknown flag is named and ignored.
TEST_F(LauncherProcessTest, HelpVersionAndUnknownFlags) {
  const fs::path out = tmp_ / "stdout";
  struct Case {
    std::string flag;
    std::vector<std::string> wanted;
  } cases[] = {
      {"--help",
       {"--minimized", "--background-update", "VLT_LAUNCHER_DATA_DIR", "VLT_LAUNCHER_BASE_URL",
        "logLevel"}},
      {"--version", {"0.1.3"}},
  };
  for (const auto& c : cases) {
    const pid_t pid = start({c.flag}, env(false), err(), out);
    EXPECT_EQ(wait_exit(pid), 0) << c.flag << read_all(err());
    const std::string text = read_all(out);
    for (const auto& w : c.wanted)
      EXPECT_NE(text.find(w), std::string::npos) << c.flag << ": " << text;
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
    const pid_t pid = start({}, env(), err());
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 1200 && !fs::exists(socket()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(socket())) << read_all(err());
    // Sent as soon as the launcher counts as running: acted on once its main loop runs.
    ::kill(pid, sig);
    EXPECT_EQ(wait_exit(pid), 0) << strsignal(sig) << read_all(err());
    const std::string log = log_text(data_dir());
    const std::string last =
        std::string(" INFO vlt_launcher: SIG") + sigabbrev_np(sig) + " received: quitting\n";
    EXPECT_TRUE(log.ends_with(last)) << strsignal(sig) << ": " << log;
    // The socket and the tray's picture go with the launcher.
    EXPECT_FALSE(fs::exists(socket())) << strsignal(sig);
    EXPECT_FALSE(fs::exists(runtime_dir() / "example.veltrane.launcher.png")) << strsignal(sig);
  }
}

// With the tray option on, on a desktop whose only tray is an old-style
// XEmbed one: the icon is embedded in the tray and the close button puts the
// window away in it. A left click on the icon brings the window back and
// opens no menu; a middle click does nothing; the right click opens the
// menu, whose "Open launcher" brings the window back and whose "Quit" ends
// the process. Real clicks on the real tray.
TEST_F(LauncherProcessTest, OnAnXEmbedTrayALeftClickOpensTheWindowAndTheRightClickTheMenu) {
  test::XEmbedTray tray;
  ASSERT_TRUE(tray.running()) << "trayer (scripts/bootstrap)";
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "settings.json") << R"({"tray":true})";
  const pid_t pid = start({}, env(), err());
  ASSERT_GT(pid, 0);
  test::XWindows x;
  ASSERT_TRUE(x.open());
  Window window = 0;
  std::vector<test::ScreenRect> icons;
  const bool shown = eventually(
      [&] {
        window = x.window_of(pid);
        icons = x.embedded_of(pid);
        return window != 0 && x.viewable(window) && !icons.empty();
      },
      std::chrono::seconds(120));
  if (!shown) ::kill(pid, SIGKILL);
  ASSERT_TRUE(shown) << "window " << window << ", icons " << icons.size() << "\n"
                     << log_text(data_dir()) << read_all(err());
  ASSERT_EQ(icons.size(), 1u);
  const auto put_away = [&] {
    x.close(window);
    return eventually([&] { return !x.viewable(window); }, std::chrono::seconds(30));
  };
  // Nothing of the launcher's comes up within a person's second or two.
  const auto stays_quiet = [&](const char* what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      EXPECT_EQ(x.menu_of(pid), 0u) << what << " opened the menu";
      if (x.menu_of(pid) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };

  ASSERT_TRUE(put_away());
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "closed to the tray, still running";
  EXPECT_TRUE(test::click(icons[0], 1));
  EXPECT_TRUE(eventually([&] { return x.viewable(window); }, std::chrono::seconds(30)))
      << "a left click opens the window";
  stays_quiet("the left click");

  ASSERT_TRUE(put_away());
  EXPECT_TRUE(test::click(icons[0], 2));
  stays_quiet("a middle click");
  EXPECT_FALSE(x.viewable(window)) << "a middle click does nothing";

  // The icon's menu on the right click: "Open launcher", then "Quit".
  const auto choose = [&](double item_at) {
    Window menu = 0;
    EXPECT_TRUE(test::click(icons[0], 3));
    if (!eventually([&] { return (menu = x.menu_of(pid)) != 0; }, std::chrono::seconds(30)))
      return false;
    const auto rect = x.rect(menu);
    return rect && test::click(*rect, 1, item_at);
  };
  ASSERT_TRUE(choose(0.25)) << read_all(err());
  EXPECT_TRUE(eventually([&] { return x.viewable(window); }, std::chrono::seconds(30)));
  ASSERT_TRUE(choose(0.75)) << read_all(err());
  EXPECT_EQ(wait_exit_within(pid, std::chrono::seconds(60)), 0) << read_all(err());
  const std::string log = log_text(data_dir());
  EXPECT_TRUE(log.ends_with(" INFO vlt_launcher: Quit chosen in the tray menu: quitting\n")) << log;
  EXPECT_EQ(log.find("tray: no tray host"), std::string::npos) << log;
}

// The window's class is the menu entry's StartupWMClass, both names of it,
// so that a dock puts the window under the launcher's entry. The window's
// close button (a window manager's close request) with the tray option off
// ends the launcher, and the log says why.
TEST_F(LauncherProcessTest, TheWindowsClassIsTheMenuEntrysAndClosingItQuits) {
  const pid_t pid = start({}, env(), err());
  ASSERT_GT(pid, 0);
  test::XWindows x;
  ASSERT_TRUE(x.open()) << "needs a display (tests/support/own-display)";
  Window window = 0;
  const bool shown =
      eventually([&] { return (window = x.window_of(pid)) != 0 && x.viewable(window); },
                 std::chrono::seconds(120));
  if (!shown) ::kill(pid, SIGKILL);
  ASSERT_TRUE(shown) << read_all(err());
  EXPECT_EQ(x.wm_class(window),
            (std::pair<std::string, std::string>{"veltrane-launcher", "veltrane-launcher"}));
  x.close(window);
  EXPECT_EQ(wait_exit_within(pid, std::chrono::seconds(60)), 0) << read_all(err());
  const std::string log = log_text(data_dir());
  EXPECT_TRUE(log.ends_with(" INFO vlt_launcher: window closed: quitting\n")) << log;
  EXPECT_FALSE(fs::exists(socket()));
}

// A named pipe where settings.json or state.json belongs, as any program of
// the player's could leave one: the start reads the record as unreadable,
// shows its window and names the file in the log, once; the headless run
// ends with its own code. A start that waits on the pipe fails the test at
// the bound and is ended.
TEST_F(LauncherProcessTest, APipeAtARecordStallsNeitherTheWindowNorTheHeadlessRun) {
  struct Case {
    std::string name;
    std::string settings;  // empty: none besides the pipe
    int headless_code;
  } cases[] = {
      {"settings.json", "", 0},  // the defaults: no consent, so nothing to do
      // With consent the run goes on to the catalogue, which nothing serves.
      {"state.json", R"({"consent":{"acceptedVersion":1},"updateWhenClosed":true})", 1},
  };
  const std::map<std::string, std::string> no_service{
      {"VLT_LAUNCHER_BASE_URL", "https://127.0.0.1:9/"}};
  test::XWindows x;
  ASSERT_TRUE(x.open()) << "needs a display (tests/support/own-display)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    if (!c.settings.empty()) std::ofstream(data_dir() / "settings.json") << c.settings;
    const fs::path pipe = data_dir() / c.name;
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string line =
        fmt::format(" WARN vlt_launcher: {} is not a regular file: left unread\n", pipe.string());

    const pid_t pid = start({}, env(true, no_service), err());
    ASSERT_GT(pid, 0);
    Window window = 0;
    const bool shown =
        eventually([&] { return (window = x.window_of(pid)) != 0 && x.viewable(window); },
                   std::chrono::seconds(120));
    if (!shown) {
      ::kill(pid, SIGKILL);
      wait_exit(pid);
    }
    ASSERT_TRUE(shown) << "no window: " << read_all(err());
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit_within(pid, std::chrono::seconds(60)), 0) << read_all(err());
    EXPECT_EQ(count(log_text(data_dir()), line), 1u) << log_text(data_dir());

    // The window's run may have saved the record in the pipe's place.
    fs::remove_all(data_dir() / "logs");
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const pid_t headless = start({"--background-update"}, env(false, no_service), err());
    ASSERT_GT(headless, 0);
    EXPECT_EQ(wait_exit_within(headless, std::chrono::seconds(120)), c.headless_code)
        << read_all(err());
    EXPECT_EQ(count(log_text(data_dir()), line), 1u) << log_text(data_dir());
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
  EXPECT_NE(log.find(" WARN vlt_launcher: update server http://127.0.0.1:9/ refused (plain http is "
                     "not allowed in "
                     "this build); using https://"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(socket()));
}

// The UTC date as the day's log file is named by it.
std::string utc_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Something other than a regular file at the day's log name, as any program
// of the player's could leave it: the start never waits on it nor writes
// through it, and ends with 101 naming the file, as for any log that cannot
// be opened (a pipe there once held the headless run for good, deaf to
// SIGTERM; a link made it append to the file it pointed to).
TEST_F(LauncherProcessTest, ADaysLogThatIsNoFileOfOursEndsTheStartWith101) {
  const fs::path logs = data_dir() / "logs";
  const fs::path victim = tmp_ / "elsewhere" / "own.txt";
  for (const test::Planted what :
       {test::Planted::fifo, test::Planted::link, test::Planted::folder, test::Planted::socket}) {
    SCOPED_TRACE(test::planted_name(what));
    ASSERT_TRUE(data_dir().string().starts_with(tmp_.path().string()));
    fs::remove_all(data_dir());
    fs::create_directories(logs);
    fs::permissions(logs, fs::perms::owner_all);
    test::write_text(victim, "a file of the player's");
    const fs::path log = logs / ("launcher.log." + utc_date());
    int socket_fd = -1;
    test::plant_entry(what, log, victim, socket_fd);

    const pid_t pid = start({"--background-update"}, env(false), err());
    ASSERT_GT(pid, 0);
    // One still waiting at the bound is ended there (-1).
    EXPECT_EQ(wait_exit_within(pid, std::chrono::seconds(60)), 101);
    EXPECT_NE(read_all(err()).find(fmt::format("cannot open {}: not a regular file", log.string())),
              std::string::npos)
        << read_all(err());
    EXPECT_EQ(test::read_text(victim), "a file of the player's");
    if (socket_fd >= 0) ::close(socket_fd);
  }
}

// The launcher on its real start path, trusting the test's own update
// service (test_launcher.cpp), with the consent given and automatic updates
// on, in a data folder and a library of the test's own.
class LauncherJobProcessTest : public LauncherProcessTest {
 protected:
  LauncherJobProcessTest() : publisher_(tmp_ / "service") {
    service_.serve_folder(publisher_.root());
    test::write_text(trust_dir() / "1-dev.key.json", publisher_.dev_key().key_document());
    test::write_text(trust_dir() / "2-release.key.json", publisher_.release_key().key_document());
    test::write_text(trust_dir() / "ca.pem", service_.ca_pem());
    test::write_text(
        data_dir() / "settings.json",
        fmt::format(
            R"({{"consent":{{"acceptedVersion":1}},"checkOnOpen":true,"backgroundDownload":true,)"
            R"("pauseOnMetered":false,"libraryDir":"{}","baseUrl":"{}"}})",
            (tmp_ / "Games").string(), service_.base_url()));
  }

  fs::path trust_dir() const { return tmp_ / "trust"; }
  fs::path game_dir() const { return tmp_ / "Games/irm"; }
  std::uint64_t installed_build() const {
    auto installed = core::read_installed_state(game_dir());
    return installed && *installed ? (*installed)->state.build_id : 0;
  }

  pid_t start_launcher(std::vector<std::string> args = {},
                       std::map<std::string, std::string> extra_env = {},
                       const fs::path& stderr_file = {}) {
    args.insert(args.begin(), "--trust=" + trust_dir().string());
    return start_program(kTestLauncher, std::move(args), env(true, std::move(extra_env)),
                         stderr_file.empty() ? err() : stderr_file, {}, own_group_);
  }

  // Whether start_launcher's launchers lead process groups of their own.
  bool own_group_ = false;

  // Build 1 installed with the engine itself; build 2 offered. Build 2's
  // first chunk is served whole, its others are held half sent (so the
  // download is surely under way) until release_build_2().
  void install_build_1_and_offer_build_2() {
    auto b1 = publisher_.publish_build(test::small_recipe(1, {{"game.bin", "first build"}}));
    auto first = publisher_.publish_catalog({1, "t", std::nullopt, {test::game_offering(b1)}});
    auto catalog = core::parse_signed_catalog(first.bytes, first.signature_bytes,
                                              publisher_.trusted_keys(), 0);
    ASSERT_TRUE(catalog);
    auto fetcher = core::build_http_client(service_.net_config());
    ASSERT_TRUE(fetcher);
    core::LauncherState scratch;
    auto client = core::make_client_info(*fetcher, publisher_.trusted_keys(), "", "");
    ASSERT_TRUE(core::update_game(client, *fetcher, *catalog, scratch, "irm", "stable", game_dir(),
                                  core::default_job_options(), false, {},
                                  core::silent_progress_sink()));
    ASSERT_EQ(installed_build(), 1u);

    const auto b2 =
        publisher_.publish_build(test::small_recipe(2, {{"game.bin", "second build, longer"}}));
    ASSERT_GE(b2.chunks.size(), 2u);
    publisher_.publish_catalog({2, "t", std::nullopt, {test::game_offering(b2)}});
    whole_ = b2.chunks.front();
    for (std::size_t i = 1; i < b2.chunks.size(); ++i) {
      const std::string path = b2.chunks[i].service_path();
      const std::string bytes = test::read_text(publisher_.root() / path);
      held_.emplace_back(path, bytes);
      test::Answer half = test::ok(bytes.substr(0, bytes.size() / 2));
      half.declared_length = bytes.size();
      half.stall = true;
      service_.script(path, half);
    }
  }

  // The whole chunk is in the job's cache and a held one is being sent.
  bool build_2_half_downloaded() const {
    if (!fs::exists(game_dir() / ".vlt/cache" / (whole_.hash + ".zst"))) return false;
    for (const auto& [path, bytes] : held_)
      if (service_.count(path) > 0) return true;
    return false;
  }

  // Starts the launcher and waits until build 2 is half downloaded; one that
  // does not get there is killed, and -1 returned.
  pid_t start_until_half_downloaded(std::vector<std::string> args = {}) {
    const pid_t pid = start_launcher(std::move(args));
    if (pid <= 0) return pid;
    if (eventually([&] { return build_2_half_downloaded(); }, std::chrono::seconds(180)))
      return pid;
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "build 2 was not half downloaded\n" << log_text(data_dir()) << read_all(err());
    return -1;
  }

  void release_build_2() {
    for (const auto& [path, bytes] : held_) service_.script(path, test::ok(bytes));
    service_.release_stalls();
  }

  test::Publisher publisher_;
  test::TestService service_;
  test::PublishedChunk whole_;
  std::vector<std::pair<std::string, std::string>> held_;
};

// A SIGTERM at the very start of the headless run, before its log is open
// (a session's end, systemctl --user stop): the run logs it and stops as it
// does later, ending with its own code, not by the signal. The test
// launcher holds the start just before the log opens until the signal is in.
TEST_F(LauncherJobProcessTest, ASigtermBeforeTheHeadlessRunsLogIsOpenIsLoggedAndStopsIt) {
  const fs::path hold = tmp_ / "hold-log";
  const pid_t pid = start_launcher({"--hold-log=" + hold.string(), "--background-update"});
  ASSERT_GT(pid, 0);
  const bool held = eventually([&] { return fs::exists(hold); }, std::chrono::seconds(60));
  if (!held) {
    ::kill(pid, SIGKILL);
    wait_exit(pid);
  }
  ASSERT_TRUE(held) << "the start never came to the log's opening: " << read_all(err());
  EXPECT_FALSE(fs::exists(data_dir() / "logs" / ("launcher.log." + utc_date())));
  ::kill(pid, SIGTERM);
  fs::remove(hold);
  const int code = wait_exit_within(pid, std::chrono::seconds(60));
  EXPECT_TRUE(code == 0 || code == 1) << code << read_all(err());
  const std::string text = log_text(data_dir());
  EXPECT_NE(text.find(" INFO vlt_launcher: launcher 0.1.3 starting (UNSIGNED)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" INFO vlt_launcher: SIGTERM received: stopping\n"), std::string::npos)
      << text;
}

// A session's end during an update is the tray's Quit: exit 0, the log
// drained to its last line, the job left to resume; the next start resumes
// it (the automatic update of the first background pass: a paused install of
// a game not installed is left to the player) and finishes it with what the
// first run had downloaded.
TEST_F(LauncherJobProcessTest, SigtermDuringAnUpdateQuitsInOrderAndTheNextStartResumesIt) {
  install_build_1_and_offer_build_2();
  if (HasFatalFailure()) return;

  const pid_t first = start_until_half_downloaded();
  ASSERT_GT(first, 0);
  ::kill(first, SIGTERM);
  EXPECT_EQ(wait_exit_within(first, std::chrono::seconds(60)), 0) << read_all(err());

  // The job's start, then the signal's line: nothing ended the job before
  // the exit, and the exit wrote the log out to its last line.
  const std::string log = log_text(data_dir());
  EXPECT_EQ(last_lines(log, 2),
            (std::vector<std::string>{"INFO vlt_launcher::commands: updating irm: started",
                                      "INFO vlt_launcher: SIGTERM received: quitting"}))
      << log;
  EXPECT_TRUE(log.ends_with('\n')) << log;
  EXPECT_TRUE(core::read_job_state(game_dir())) << "the job is left resumable";
  EXPECT_EQ(installed_build(), 1u);

  release_build_2();
  const pid_t second = start_launcher();
  ASSERT_GT(second, 0);
  const bool finished =
      eventually([&] { return installed_build() == 2 && !core::read_job_state(game_dir()); },
                 std::chrono::seconds(180));
  ::kill(second, SIGTERM);
  EXPECT_EQ(wait_exit_within(second, std::chrono::seconds(60)), 0) << read_all(err());
  EXPECT_TRUE(finished) << log_text(data_dir()) << read_all(err());
  EXPECT_EQ(test::read_text(game_dir() / "game.bin"), "second build, longer");
  EXPECT_EQ(service_.count(whole_.service_path()), 1u)
      << "the resumed job takes the first run's chunk from its cache";
  EXPECT_EQ(count(log_text(data_dir()), " INFO vlt_launcher::background: auto-updating irm\n"), 2u);
}

// The daily timer's headless run stopped by its service manager (systemctl
// --user stop): the signal is logged, the update stops where the next run
// resumes it, and the process exits with the log written out.
TEST_F(LauncherJobProcessTest, SigtermStopsTheHeadlessRunInOrder) {
  std::string settings = test::read_text(data_dir() / "settings.json");
  settings.insert(1, R"("updateWhenClosed":true,)");
  test::write_text(data_dir() / "settings.json", settings);
  install_build_1_and_offer_build_2();
  if (HasFatalFailure()) return;

  const pid_t pid = start_until_half_downloaded({"--background-update"});
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  const int code = wait_exit_within(pid, std::chrono::seconds(60));
  EXPECT_TRUE(code == 0 || code == 1) << code << read_all(err());
  const std::string log = log_text(data_dir());
  EXPECT_NE(log.find(" INFO vlt_launcher: SIGTERM received: stopping\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with('\n')) << log;
  EXPECT_TRUE(core::read_job_state(game_dir())) << "the job is left resumable";
  EXPECT_EQ(installed_build(), 1u);
  release_build_2();
}

// The exit's work is short and bounded: a logout's second signal (SIGTERM,
// SIGHUP) during it does not cut it; a person's Ctrl+C (SIGINT) still ends
// the process at once, after any first signal. The exit is held here.
TEST_F(LauncherJobProcessTest, DuringTheExitOnlyCtrlCEndsTheProcessAtOnce) {
  const fs::path held = tmp_ / "exiting";
  struct Case {
    int first;
    std::vector<int> ignored;  // sent one after another; the exit goes on
  } cases[] = {
      {SIGTERM, {SIGHUP, SIGTERM}},
      {SIGHUP, {SIGTERM}},
      {SIGINT, {SIGTERM, SIGHUP}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sigabbrev_np(c.first));
    fs::remove(held);
    fs::remove(socket());
    const pid_t pid = start_launcher({"--hold-exit=" + held.string()});
    ASSERT_GT(pid, 0);
    const bool running =
        eventually([&] { return fs::exists(socket()); }, std::chrono::seconds(120));
    if (!running) ::kill(pid, SIGKILL);
    ASSERT_TRUE(running) << read_all(err());
    ::kill(pid, c.first);
    const bool exiting = eventually([&] { return fs::exists(held); }, std::chrono::seconds(60));
    if (!exiting) ::kill(pid, SIGKILL);
    ASSERT_TRUE(exiting) << read_all(err());
    for (int sig : c.ignored) {
      ::kill(pid, sig);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << sigabbrev_np(sig) << " cut the exit";
    }
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit_within(pid, std::chrono::seconds(30)), 1000 + SIGINT) << read_all(err());
  }
}

// The launcher with a launcher update on offer (0.2.0, signed with a key of
// the test's own that the test launcher is given) and a game catalogue, so
// that the first background pass downloads the update.
class LauncherUpdateProcessTest : public LauncherJobProcessTest {
 protected:
  // The installer runs `script` (by default: nothing) and ends.
  void offer_launcher_update(std::size_t size, const std::string& script = {}) {
    test::write_text(trust_dir() / "updater.pub", updater_key_.public_key());
    auto build = publisher_.publish_build(test::small_recipe(1, {{"game.bin", "a game"}}));
    publisher_.publish_catalog({1, "t", std::nullopt, {test::game_offering(build)}});
    // An installer that ends at once; the rest is a comment of `size` bytes.
    std::string package = "#!/bin/sh\n" + script + "exit 0\n#";
    package.resize(std::max(size, package.size()), 'x');
    package += "\n";
    service_.script("launcher/stable/latest.json",
                    test::ok(fmt::format(R"({{"version":"0.2.0","url":"{}","signature":"{}"}})",
                                         service_.url("pkg/installer"),
                                         test::base64(updater_key_.sign(package))),
                             "application/json"));
    service_.script("pkg/installer", test::ok(std::move(package)));
  }

  // Starts the launcher and waits until the update is ready; one that does
  // not get there is killed, and -1 returned.
  pid_t start_with_update_ready(std::vector<std::string> args = {},
                                std::map<std::string, std::string> extra_env = {}) {
    // This start's download, not one of an earlier start in the same data folder.
    constexpr std::string_view kReady = "launcher update 0.2.0 downloaded";
    const std::size_t before = count(log_text(data_dir()), kReady);
    const pid_t pid = start_launcher(std::move(args), std::move(extra_env));
    if (pid <= 0) return pid;
    if (eventually([&] { return count(log_text(data_dir()), kReady) > before; },
                   std::chrono::seconds(180)))
      return pid;
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "no launcher update ready\n" << log_text(data_dir()) << read_all(err());
    return -1;
  }

  std::vector<fs::path> installer_copies() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_dir(), ec))
      if (e.path().filename().string().starts_with("launcher-update-")) out.push_back(e.path());
    return out;
  }

  test::MinisignKey updater_key_;
};

// The data folder on a real small disk and an update larger than its free
// space: the session's end installs the update on exit, the copy's write
// fails, the failure is logged, the exit goes on, and no copy is left (the
// disk's space is back).
TEST_F(LauncherUpdateProcessTest, AnUpdateThatDoesNotFitTheDiskLeavesNoCopyOnExit) {
  const std::string settings = test::read_text(data_dir() / "settings.json");
  test::SmallDisk disk(tmp_.path(), data_dir(), 8u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  test::write_text(data_dir() / "settings.json", settings);
  offer_launcher_update(12u << 20);
  const pid_t pid = start_with_update_ready();
  ASSERT_GT(pid, 0);
  const std::uint64_t free_before = disk.free_bytes();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit_within(pid, std::chrono::seconds(60)), 0) << read_all(err());
  const std::string log = log_text(data_dir());
  EXPECT_NE(log.find("launcher update on exit failed: No space left on device"), std::string::npos)
      << log;
  EXPECT_EQ(installer_copies(), std::vector<fs::path>{});
  // The log's last lines may have taken a little of it.
  EXPECT_GE(disk.free_bytes() + (64u << 10), free_before);
}

// A second Ctrl+C while the exit writes the update's copy ends the process
// at once (the copy half written, or written and its installer ended without
// removing it): the next start removes that copy, as no installer runs from it.
TEST_F(LauncherUpdateProcessTest,
       ASecondCtrlCDuringTheInstallOnExitLeavesACopyTheNextStartRemoves) {
  offer_launcher_update(96u << 20);
  const pid_t pid = start_with_update_ready();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGINT);
  // Watched closely: the second signal is meant to land while the copy is written.
  bool copying = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !copying && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(1)))
    copying = !installer_copies().empty();
  ::kill(pid, SIGINT);
  const int code = wait_exit_within(pid, std::chrono::seconds(60));
  ASSERT_TRUE(copying) << log_text(data_dir()) << read_all(err());
  EXPECT_TRUE(code == 1000 + SIGINT || code == 0) << code;
  const auto left = installer_copies();
  ASSERT_EQ(left.size(), 1u);

  const pid_t next = start_launcher();
  ASSERT_GT(next, 0);
  const bool removed = eventually([&] { return !fs::exists(left[0]); }, std::chrono::seconds(120));
  ::kill(next, SIGTERM);
  EXPECT_EQ(wait_exit_within(next, std::chrono::seconds(60)), 0) << read_all(err());
  EXPECT_TRUE(removed) << log_text(data_dir());
  EXPECT_NE(log_text(data_dir())
                .find(fmt::format("INFO vlt_launcher::selfupdate: removed the launcher update copy "
                                  "{} that no installer runs from\n",
                                  left[0].string())),
            std::string::npos)
      << log_text(data_dir());
}

// A logout's two signals while the exit installs a large launcher update:
// SIGTERM, then SIGHUP (or SIGTERM) 50 ms later or while the update's copy
// is being written. The second does not cut the install: the copy is
// written whole, the installer runs, the exit ends with 0 and takes the
// socket and the tray's picture with it.
TEST_F(LauncherUpdateProcessTest, ALogoutsSecondSignalDoesNotCutTheInstallOnExit) {
  constexpr std::size_t kSize = 96u << 20;
  const fs::path ran = tmp_ / "installer-ran";
  offer_launcher_update(kSize, fmt::format("echo \"$*\" >> '{}'\n", ran.string()));
  struct Case {
    const char* name;
    int second;
    std::chrono::milliseconds after;  // 0: once the copy is being written
  } cases[] = {
      {"SIGHUP 50 ms later", SIGHUP, std::chrono::milliseconds(50)},
      {"SIGHUP while the copy is written", SIGHUP, std::chrono::milliseconds(0)},
      {"SIGTERM while the copy is written", SIGTERM, std::chrono::milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& copy : installer_copies()) fs::remove_all(copy);
    fs::remove(ran);
    const pid_t pid = start_with_update_ready();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    if (c.after.count() > 0) {
      std::this_thread::sleep_for(c.after);
    } else {
      // Watched closely: the second signal is meant to land while the copy is written.
      bool copying = false;
      for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
           !copying && std::chrono::steady_clock::now() < end;
           std::this_thread::sleep_for(std::chrono::milliseconds(1)))
        copying = !installer_copies().empty();
      ASSERT_TRUE(copying) << log_text(data_dir()) << read_all(err());
    }
    const bool still_exiting = alive(pid);
    ::kill(pid, c.second);
    EXPECT_EQ(wait_exit_within(pid, std::chrono::seconds(120)), 0) << read_all(err());
    EXPECT_TRUE(still_exiting) << "the exit was over before the second signal";
    EXPECT_TRUE(
        eventually([&] { return read_all(ran) == "--passive\n"; }, std::chrono::seconds(60)))
        << read_all(ran) << log_text(data_dir());
    const auto copies = installer_copies();
    ASSERT_EQ(copies.size(), 1u);
    std::error_code ec;
    EXPECT_EQ(fs::file_size(copies[0] / "installer", ec), kSize + 1) << "written whole";
    EXPECT_FALSE(fs::exists(socket()));
    EXPECT_FALSE(fs::exists(runtime_dir() / "example.veltrane.launcher.png"));
    const std::string log = log_text(data_dir());
    EXPECT_NE(
        log.find(" INFO vlt_launcher::selfupdate: installing launcher update 0.2.0 on exit\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("launcher update on exit failed"), std::string::npos) << log;
  }
}

// The X server ends under the running launcher (some logouts take the
// display before they send SIGTERM): an orderly exit with 0. The log says
// why and is written out, the ready launcher update is installed, the socket
// and the tray's picture are gone.
TEST_F(LauncherUpdateProcessTest, LosingTheDisplayIsAnOrderlyExit) {
  test::XServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb (scripts/bootstrap)";
  const fs::path ran = tmp_ / "installer-ran";
  offer_launcher_update(1024, fmt::format("echo \"$*\" >> '{}'\n", ran.string()));
  const pid_t pid = start_with_update_ready({}, {{"DISPLAY", server.display()}});
  ASSERT_GT(pid, 0);
  {
    test::XWindows x;  // closed before the server ends
    ASSERT_TRUE(x.open(server.display()));
    const bool shown = eventually(
        [&] {
          const Window w = x.window_of(pid);
          return w != 0 && x.viewable(w);
        },
        std::chrono::seconds(120));
    if (!shown) ::kill(pid, SIGKILL);
    ASSERT_TRUE(shown) << log_text(data_dir()) << read_all(err());
  }
  ASSERT_TRUE(fs::exists(runtime_dir() / "example.veltrane.launcher.png"));

  server.stop();
  EXPECT_EQ(wait_exit_within(pid, std::chrono::seconds(60)), 0) << read_all(err());
  const std::string log = log_text(data_dir());
  EXPECT_NE(log.find(fmt::format(" INFO vlt_launcher: the display {} went away: quitting\n",
                                 server.display())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" INFO vlt_launcher::selfupdate: installing launcher update 0.2.0 on exit\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with('\n')) << log;
  EXPECT_TRUE(eventually([&] { return read_all(ran) == "--passive\n"; }, std::chrono::seconds(60)))
      << read_all(ran);
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_FALSE(fs::exists(runtime_dir() / "example.veltrane.launcher.png"));
}

// A start of the launcher while its exit installs a ready update (SIGTERM,
// then a start) is not lost: a launcher runs afterwards. Held at the
// install, the start surely comes while the exit installs: the installer
// then starts the new launcher and the start ends with 0. A start 0.1 s
// after the signal comes wherever the exit is by then: it ends with 0 when
// the installer starts the new launcher, or runs itself when it came after.
TEST_F(LauncherUpdateProcessTest, AStartDuringTheInstallOnExitEndsWithARunningLauncher) {
  const fs::path ran = tmp_ / "installer-ran";
  const fs::path started = tmp_ / "installer-started";
  const fs::path held = tmp_ / "held";
  offer_launcher_update(1024, fmt::format("echo \"$*\" >> '{0}'\n"
                                          "if [ \"$2\" = --start ]; then\n"
                                          "  '{1}' --trust='{2}' </dev/null >/dev/null 2>>'{3}' &\n"
                                          "  echo $! > '{4}'\n"
                                          "fi\n",
                                          ran.string(), kTestLauncher, trust_dir().string(),
                                          (tmp_ / "stderr-new").string(), started.string()));
  for (const bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "held at the install" : "0.1 s after the signal");
    fs::remove(ran);
    fs::remove(started);
    const pid_t old_launcher =
        start_with_update_ready(hold ? std::vector<std::string>{"--hold-install=" + held.string()}
                                     : std::vector<std::string>{});
    ASSERT_GT(old_launcher, 0);
    ::kill(old_launcher, SIGTERM);
    pid_t again = 0;
    if (hold) {
      const bool installing =
          eventually([&] { return fs::exists(held); }, std::chrono::seconds(60));
      if (!installing) ::kill(old_launcher, SIGKILL);
      ASSERT_TRUE(installing) << log_text(data_dir()) << read_all(err());
      again = start_launcher({}, {}, tmp_ / "stderr2");
      // Handed over and waiting for the answer (or, wrongly, ended at once).
      EXPECT_TRUE(eventually([&] { return waiting_in_poll(again) || !alive(again); },
                             std::chrono::seconds(60)))
          << "the second start neither waited for its hand-over's answer nor ended within 60 s";
      fs::remove(held);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      again = start_launcher({}, {}, tmp_ / "stderr2");
    }
    ASSERT_GT(again, 0);
    EXPECT_EQ(wait_exit_within(old_launcher, std::chrono::seconds(60)), 0) << read_all(err());

    // The start runs, or it ended with 0 and the installer started the new one.
    pid_t fresh = 0;
    int again_code = -1;
    auto a_launcher_runs = [&] {
      int status = 0;
      if (again_code < 0 && ::waitpid(again, &status, WNOHANG) == again)
        again_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      if (fresh == 0 && fs::exists(started)) fresh = std::atoi(read_all(started).c_str());
      return fs::exists(socket()) &&
             ((again_code < 0 && alive(again)) || (fresh > 0 && alive(fresh)));
    };
    const bool runs = eventually(a_launcher_runs, std::chrono::seconds(120));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_TRUE(runs && a_launcher_runs())
        << log_text(data_dir()) << read_all(tmp_ / "stderr2") << read_all(tmp_ / "stderr-new");
    if (again_code >= 0) {
      EXPECT_EQ(again_code, 0);
      EXPECT_EQ(read_all(ran), "--passive --start\n");
      EXPECT_GT(fresh, 0);
    }
    if (hold) {
      EXPECT_EQ(again_code, 0) << "the start handed over to the ending launcher";
      EXPECT_NE(log_text(data_dir())
                    .find(" INFO vlt_launcher::selfupdate: the launcher was started "
                          "again during the exit; the installer starts it\n"),
                std::string::npos);
    }
    if (again_code < 0) {
      ::kill(again, SIGTERM);
      wait_exit_within(again, std::chrono::seconds(60));
    }
    end_process(mark_, fresh);
    EXPECT_FALSE(fs::exists(socket()));
  }
}

// The processes that carry the test's mark (the test started them, or what
// it started did) and whose command line holds `text`, each with its
// process group.
std::vector<std::pair<pid_t, pid_t>> processes_with(const test::ProcessMark& mark,
                                                    const std::string& text) {
  std::vector<std::pair<pid_t, pid_t>> out;
  for (const pid_t pid : mark.running()) {
    const fs::path proc = fmt::format("/proc/{}", pid);
    // A process may end while the list is read.
    std::string cmdline = read_all(proc / "cmdline");
    std::ranges::replace(cmdline, '\0', ' ');
    if (cmdline.find(text) == std::string::npos) continue;
    const std::string stat = read_all(proc / "stat");
    const auto close = stat.rfind(')');
    int group = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %*c %*d %d", &group) != 1)
      continue;
    out.emplace_back(pid, group);
  }
  return out;
}

// Runs `end` when it goes out of scope: what a test started stops with the
// test, pass or fail.
struct AtScopeEnd {
  std::function<void()> end;
  ~AtScopeEnd() { end(); }
};

// A launcher program of `size` pseudo-random bytes (they take gzip's time
// and the installer's: its copy lasts a while).
std::string stand_in_program(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(bytes.data() + i, &x, 8);
  }
  return bytes;
}

// A start of the launcher removes the partial program file that an install
// cut mid-copy left in the program folder (a logout's SIGKILL, a power loss)
// and keeps the installed program.
TEST_F(LauncherProcessTest, AStartRemovesThePartialProgramOfACutInstall) {
  test::write_text(program_dir() / "veltrane-launcher", "the installed launcher");
  test::write_text(program_dir() / ".veltrane-launcher.Cut123", std::string(1u << 20, 'h'));
  const pid_t pid = start({}, env(), err());
  ASSERT_GT(pid, 0);
  const std::string removed = fmt::format(
      "INFO vlt_launcher::selfupdate: removed the partial launcher program {} that a "
      "cut install left\n",
      (program_dir() / ".veltrane-launcher.Cut123").string());
  const bool logged =
      eventually([&] { return log_text(data_dir()).find(removed) != std::string::npos; },
                 std::chrono::seconds(120));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit_within(pid, std::chrono::seconds(60)), 0) << read_all(err());
  EXPECT_TRUE(logged) << "waited for: " << removed << "saw: " << log_text(data_dir());
  EXPECT_EQ(partial_programs(), std::vector<fs::path>{});
  EXPECT_EQ(read_all(program_dir() / "veltrane-launcher"), "the installed launcher");
}

// The launcher update is the real installer of scripts/package, signed with a
// minisign key of the test's own, for a launcher program of tens of MiB.
class LauncherInstallerProcessTest : public LauncherUpdateProcessTest {
 protected:
  void offer_packaged_update(const std::string& program) {
    const auto keygen = test::run_process(
        "minisign",
        {"-G", "-W", "-p", (tmp_ / "updater.pub").string(), "-s", (tmp_ / "updater.key").string()});
    ASSERT_EQ(keygen.exit_code, 0) << keygen.output;
    fs::copy_file(tmp_ / "updater.pub", trust_dir() / "updater.pub");
    auto build = publisher_.publish_build(test::small_recipe(1, {{"game.bin", "a game"}}));
    publisher_.publish_catalog({1, "t", std::nullopt, {test::game_offering(build)}});
    test::write_text(tmp_ / "new-launcher", program);
    const auto made = test::run_process(
        fs::path(VLT_SOURCE_DIR) / "scripts/package",
        {"--key", (tmp_ / "updater.key").string(), "--url", service_.url("launcher/stable/"),
         "--version", "0.2.0", "--program", (tmp_ / "new-launcher").string(), "--out",
         (publisher_.root() / "launcher/stable").string()});
    ASSERT_EQ(made.exit_code, 0) << made.output;
  }

  // The installer (the shell reading it, and its own commands that name it).
  std::vector<std::pair<pid_t, pid_t>> installer_processes() const {
    return processes_with(mark_, (data_dir() / "launcher-update-").string());
  }
};

// A logout while the installer that the launcher's exit started copies the
// new program: the session's SIGTERM, then SIGHUP, to the launcher's process
// group and to the installer's processes and group. The installer finishes:
// the new program is in place whole, and neither its partial file nor the
// installer's copy is left.
TEST_F(LauncherInstallerProcessTest, ALogoutDoesNotCutTheInstallOfTheLauncherUpdate) {
  const std::string program = stand_in_program(48u << 20);
  offer_packaged_update(program);
  if (HasFatalFailure()) return;
  // A process beside the test, not the launcher's, whose command line names
  // an update copy in the test's data folder: it is never taken for the
  // installer, nor signalled.
  test::ProcessMark beside;
  const pid_t decoy =
      test::start_process("sh",
                          {"-c", "while :; do sleep 1; done",
                           (data_dir() / "launcher-update-Decoy1/installer").string()},
                          beside.environment(), tmp_ / "decoy.out", true);
  const AtScopeEnd end_decoy{[&] {
    beside.end_all();
    test::wait_child_within(decoy, std::chrono::seconds(30));
  }};
  own_group_ = true;
  const pid_t pid = start_with_update_ready();
  ASSERT_GT(pid, 0);
  bool reaped = false;
  const AtScopeEnd end_all{[&] {
    mark_.end_all();
    if (!reaped) ::waitpid(pid, nullptr, 0);
  }};
  // The logout's first signal: the exit starts the installer.
  ::kill(pid, SIGTERM);
  // Watched closely: the session's signals are meant to land during the copy.
  std::vector<fs::path> partial;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       partial.empty() && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(1)))
    partial = partial_programs();
  ASSERT_EQ(partial.size(), 1u) << "waited for the installer's partial program in " << program_dir()
                                << "\n"
                                << log_text(data_dir()) << read_all(err());
  const bool copying = !fs::exists(program_dir() / "veltrane-launcher");
  const auto installer = installer_processes();
  for (int sig : {SIGTERM, SIGHUP}) {
    // The launcher's group is its own (it has not been waited for yet, so the
    // group's number is not another's).
    ::killpg(pid, sig);
    for (const auto& [process, group] : installer) {
      mark_.signal(process, sig);
      // A group led by one of the installer's processes is the installer's
      // (its number is not another's while its leader runs).
      if (group != pid && group != ::getpgrp() &&
          std::ranges::count(installer, group, &std::pair<pid_t, pid_t>::first) > 0 &&
          mark_.signal(group, 0))
        ::killpg(group, sig);
    }
  }
  const int code = wait_exit_within(pid, std::chrono::seconds(120));
  reaped = true;
  EXPECT_EQ(code, 0) << read_all(err());
  EXPECT_FALSE(installer.empty()) << "no installer process was seen";
  EXPECT_TRUE(copying) << "the copy was over before the signals";
  const bool ended =
      eventually([&] { return installer_processes().empty(); }, std::chrono::seconds(120));
  ASSERT_TRUE(ended) << "waited for the installer's end; it runs on";
  const std::string installed = read_all(program_dir() / "veltrane-launcher");
  EXPECT_TRUE(installed == program) << "the installed program has " << installed.size()
                                    << " bytes, the new one " << program.size();
  EXPECT_EQ(partial_programs(), std::vector<fs::path>{});
  EXPECT_EQ(installer_copies(), std::vector<fs::path>{});
  EXPECT_TRUE(alive(decoy)) << "the process beside the test was ended";
}

// The launcher as the installer of scripts/package installs it: the test
// launcher is the package's program (started by an installer without
// arguments, it takes its own from its environment), and the package's
// installer also uninstalls it.
class LauncherUninstallProcessTest : public LauncherUpdateProcessTest {
 protected:
  // The installer of that package, made once for all tests (the program has
  // over 100 MiB: gzip takes a while); empty when it could not be made.
  static fs::path launcher_installer() {
    static const test::TempDir dir;
    static const fs::path installer = [] {
      const auto keygen = test::run_process(
          "minisign",
          {"-G", "-W", "-p", (dir / "updater.pub").string(), "-s", (dir / "updater.key").string()});
      const auto made = test::run_process(
          fs::path(VLT_SOURCE_DIR) / "scripts/package",
          {"--key", (dir / "updater.key").string(), "--url", "https://127.0.0.1:1/launcher/stable/",
           "--version", "0.2.0", "--program", kTestLauncher, "--out", (dir / "out").string()});
      if (keygen.exit_code != 0 || made.exit_code != 0) {
        ADD_FAILURE() << keygen.output << made.output;
        return fs::path();
      }
      return dir / "out/veltrane-launcher-0.2.0-linux-x86_64.run";
    }();
    return installer;
  }

  // The environment of an installer or an uninstall (and of the launcher an
  // installer starts): the test's folders, `bin` first in PATH.
  std::vector<std::string> installer_env(const fs::path& bin,
                                         const std::string& launcher_options = {}) const {
    fs::create_directories(tmp_ / "tmp");
    return env(true, {{"PATH", bin.string() + ":/usr/bin:/bin"},
                      {"HOME", (tmp_ / "home").string()},
                      {"XDG_CONFIG_HOME", (tmp_ / "config").string()},
                      {"TMPDIR", (tmp_ / "tmp").string()},
                      {"VLT_TEST_LAUNCHER_OPTIONS",
                       "--trust=" + trust_dir().string() + "\n" + launcher_options}});
  }

  fs::path program() const { return program_dir() / "veltrane-launcher"; }

  // The test's processes that run the installed program (removed or not).
  std::vector<pid_t> launchers() const {
    const std::string image = fs::weakly_canonical(program()).string();
    std::vector<pid_t> out;
    for (const pid_t pid : mark_.running()) {
      std::error_code ec;
      const std::string exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
      if (exe == image || exe == image + " (deleted)") out.push_back(pid);
    }
    return out;
  }
};

// "Restart to update" installs a launcher update and starts the new
// launcher; an uninstall run meanwhile never removes the program under that
// launcher: it waits for the install, and once the new launcher runs it
// refuses as it does for any running launcher. The new launcher's start is
// held where a loaded machine makes it slow: before its program is started
// (setsid), or at its start, before it holds its single instance (as its log
// opens). An uninstall that went on to the removal is held between its look
// for a running launcher and the removal (stopping the update timer) until
// the new launcher runs.
TEST_F(LauncherUninstallProcessTest, AnUninstallDuringRestartToUpdateLeavesTheStartingLauncher) {
  const fs::path installer = launcher_installer();
  ASSERT_FALSE(installer.empty());
  struct Case {
    const char* name;
    bool at_setsid;  // else at the launcher's log
  } cases[] = {{"held before its program starts", true}, {"held at its start", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    test::write_text(tmp_ / "config/systemd/user/example.veltrane.launcher.timer", "[Timer]\n");
    const fs::path bin_install = tmp_ / fmt::format("bin-install-{}", n);
    const fs::path bin_uninstall = tmp_ / fmt::format("bin-uninstall-{}", n);
    const fs::path hold_log = tmp_ / fmt::format("hold-log-{}", n);
    fs::create_directories(bin_install);
    std::optional<test::HeldTool> setsid;
    if (c.at_setsid) setsid.emplace(bin_install, "setsid", "PATH=/usr/bin:/bin exec setsid \"$@\"");
    test::HeldTool timer_stop(bin_uninstall, "systemctl", "exit 0");
    const fs::path install_out = tmp_ / fmt::format("install-{}.out", n);
    const fs::path uninstall_out = tmp_ / fmt::format("uninstall-{}.out", n);

    const pid_t install = test::start_process(
        installer, {"--passive", "--start"},
        installer_env(bin_install, c.at_setsid ? "" : "--hold-log=" + hold_log.string()),
        install_out, true);
    const AtScopeEnd end_install{
        [&] { test::wait_child_within(install, std::chrono::seconds(60)); }};
    const bool held =
        c.at_setsid ? setsid->reached([] { return false; })
                    : eventually([&] { return fs::exists(hold_log); }, std::chrono::seconds(120));
    ASSERT_TRUE(held) << "the new launcher's start was never held; the install said:\n"
                      << read_all(install_out);

    const pid_t uninstall = test::start_process(installer, {"--uninstall"},
                                                installer_env(bin_uninstall), uninstall_out, true);
    int uninstall_status = -1;
    const auto uninstall_ended = [&] {
      return uninstall_status != -1 ||
             ::waitpid(uninstall, &uninstall_status, WNOHANG) == uninstall;
    };
    const AtScopeEnd end_uninstall{[&] {
      if (!uninstall_ended()) test::wait_child_within(uninstall, std::chrono::seconds(1));
    }};
    // It waits for the install, has gone on to the removal, or has ended.
    const bool went_on = timer_stop.reached([&] {
      return read_all(uninstall_out).find("waiting") != std::string::npos || uninstall_ended();
    });
    if (c.at_setsid) {
      EXPECT_TRUE(setsid->release());
    } else {
      fs::remove(hold_log);
    }

    // The new launcher runs: it holds its single instance.
    std::vector<pid_t> running;
    const bool runs =
        eventually([&] { return fs::exists(socket()) && (running = launchers()).size() == 1; },
                   std::chrono::seconds(180));
    if (went_on) {
      EXPECT_TRUE(timer_stop.release());
    }
    const bool ended = eventually(uninstall_ended, std::chrono::seconds(120));
    const std::string said = read_all(uninstall_out);
    ASSERT_TRUE(runs) << "the new launcher did not run\n"
                      << read_all(install_out) << said << log_text(data_dir());
    ASSERT_TRUE(ended) << "the uninstall did not end; it said:\n" << said;
    EXPECT_TRUE(WIFEXITED(uninstall_status) && WEXITSTATUS(uninstall_status) == 1) << said;
    // It waited while the install had the new launcher started.
    EXPECT_TRUE(
        said.starts_with("An install of Veltrane Launcher is running: waiting for it to end.\n"))
        << said;
    EXPECT_NE(said.find(fmt::format("Veltrane Launcher is running (pid {}): quit it (close its "
                                    "window, or Quit in its tray menu) and run this again.\n",
                                    running[0])),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("removed."), std::string::npos) << said;
    EXPECT_TRUE(fs::exists(program()));
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", running[0]), ec),
              fs::weakly_canonical(program()))
        << "the new launcher runs a removed program";
    end_process(mark_, running[0]);
  }
}

// Right after the launcher's window is closed, while its exit installs a
// ready launcher update (its copy is written, its installer not started
// yet), an uninstall does not ask the player to close the window that is
// gone: it says that the launcher is closing and to run it again in a moment.
TEST_F(LauncherUninstallProcessTest, AnUninstallRightAfterTheWindowIsClosedSaysTheLauncherCloses) {
  const fs::path installer = launcher_installer();
  ASSERT_FALSE(installer.empty());
  const fs::path bin = tmp_ / "bin";
  test::write_tool(bin, "systemctl", "exit 0");
  const auto installed = test::run_process(installer, {"--passive"}, installer_env(bin));
  ASSERT_EQ(installed.exit_code, 0) << installed.output;
  offer_launcher_update(1024);
  const fs::path held = tmp_ / "held";
  constexpr std::string_view kReady = "launcher update 0.2.0 downloaded";
  const pid_t pid = start_program(
      program().c_str(), {"--trust=" + trust_dir().string(), "--hold-install=" + held.string()},
      env(), err());
  ASSERT_GT(pid, 0);
  bool reaped = false;
  const AtScopeEnd end_launcher{[&] {
    if (reaped) return;
    fs::remove(held);
    ::kill(pid, SIGTERM);
    test::wait_child_within(pid, std::chrono::seconds(60));
  }};
  ASSERT_TRUE(eventually([&] { return log_text(data_dir()).find(kReady) != std::string::npos; },
                         std::chrono::seconds(180)))
      << log_text(data_dir()) << read_all(err());
  test::XWindows x;
  ASSERT_TRUE(x.open()) << "needs a display (tests/support/own-display)";
  Window window = 0;
  ASSERT_TRUE(eventually([&] { return (window = x.window_of(pid)) != 0 && x.viewable(window); },
                         std::chrono::seconds(120)))
      << read_all(err());
  x.close(window);
  ASSERT_TRUE(eventually([&] { return fs::exists(held); }, std::chrono::seconds(60)))
      << "the exit never came to install the update\n"
      << log_text(data_dir());

  const auto r = test::run_process(installer, {"--uninstall"}, installer_env(bin));
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(r.output, fmt::format("Veltrane Launcher is closing (pid {}): run this again in a "
                                  "moment.\n",
                                  pid));
  EXPECT_TRUE(fs::exists(program()));
  fs::remove(held);
  EXPECT_EQ(wait_exit_within(pid, std::chrono::seconds(60)), 0) << read_all(err());
  reaped = true;
}

}  // namespace
}  // namespace vlt
