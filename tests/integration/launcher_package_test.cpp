// The launcher package of scripts/package: its feed and signature are what the
// self-update takes, and its installer installs the program for the user and
// starts it. A stand-in program takes the launcher's place, so that no
// release build is needed.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <thread>

#include "app/desktop/selfupdate.hpp"
#include "app/linux/platform.hpp"
#include "core/platform/fs.hpp"
#include "tests/support/command_harness.hpp"
#include "tests/support/held_tool.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::test {
namespace {

namespace fs = std::filesystem;
constexpr const char* kInstallerName = "veltrane-launcher-0.2.0-linux-x86_64.run";

// Polls `done` until it holds; false when it still does not after the bound
// (by default one generous enough for a machine busy with builds).
bool wait_until(const std::function<bool()>& done,
                std::chrono::seconds bound = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits (bounded) for a file that a program started in the background writes.
std::string wait_for_file(const fs::path& path) {
  const bool written = wait_until([&] {
    std::error_code ec;
    return fs::file_size(path, ec) > 0 && !ec;
  });
  return written ? read_text(path) : std::string();
}

struct LauncherPackageTest : ::testing::Test {
  LauncherPackageTest() {
    const auto keygen = run_process("minisign", {"-G", "-W", "-p", (dir / "updater.pub").string(),
                                                 "-s", (dir / "updater.key").string()});
    EXPECT_EQ(keygen.exit_code, 0) << keygen.output;
    // The stand-in launcher notes where it ran and with which arguments.
    write_text(dir / "program",
               "#!/bin/sh\necho \"started $0 $*\" > \"$HOME/started.tmp\"\n"
               "mv \"$HOME/started.tmp\" \"$HOME/started\"\n");
    write_text(dir / "home/.keep", "");
  }

  // scripts/package for the stand-in, into `out`, served from `url`.
  ProcessResult package(const fs::path& out, const std::string& url) {
    return run_process(
        fs::path(VLT_SOURCE_DIR) / "scripts/package",
        {"--key", (dir / "updater.key").string(), "--url", url, "--version", "0.2.0", "--program",
         (dir / "program").string(), "--out", out.string(), "--notes", "Faster \"starts\""});
  }

  // Serves a freshly made package of launcher 0.2.0 to `h` and fills in the
  // self-update of a running 0.1.3 that trusts its key and ends nothing.
  void offer_package(CommandHarness& h, app::SelfUpdateConfig& config) {
    h.app().settings.lock()->consent.accepted_version = 1;
    h.service().serve_folder(dir / "tree");
    const auto made = package(dir / "tree/launcher/stable", h.service().url("launcher/stable/"));
    ASSERT_EQ(made.exit_code, 0) << made.output;
    config = app::default_self_update_config();
    config.public_key = read_text(dir / "updater.pub");  // the key file as minisign writes it
    config.running_version = "0.1.3";
    config.exit_cleanup = [] {};
    config.end_process = [](int) {};
  }

  // Runs an installer as the launcher's "Restart to update" does, in the test's home.
  ProcessResult install(const fs::path& installer, std::map<std::string, std::string> env = {}) {
    return run_installer(installer, {"--passive", "--start"}, std::move(env));
  }

  // Runs an installer with the arguments in the test's home (its XDG folders
  // the defaults under it unless given).
  ProcessResult run_installer(const fs::path& installer, const std::vector<std::string>& args,
                              std::map<std::string, std::string> env = {}) {
    return run_process(installer, args, installer_environment(std::move(env)));
  }

  std::vector<std::string> installer_environment(std::map<std::string, std::string> env) {
    env.emplace("HOME", (dir / "home").string());
    // An uninstall clears the launcher's runtime files: in the test's own
    // folders, never the user's.
    env.emplace("XDG_RUNTIME_DIR", (dir / "run").string());
    env.emplace("TMPDIR", (dir / "tmp").string());
    fs::create_directories(dir / "tmp");
    return environment(env, {"XDG_DATA_HOME", "XDG_CONFIG_HOME"});
  }

  // The launcher's program, menu entry and icon as an install in the test's
  // home puts them.
  std::vector<fs::path> launcher_files() const {
    const fs::path data = dir / "home/.local/share";
    return {data / "Veltrane/Program/veltrane-launcher",
            data / "applications/example.veltrane.launcher.desktop",
            data / "icons/hicolor/128x128/apps/example.veltrane.launcher.png"};
  }

  TempDir dir;
};

TEST_F(LauncherPackageTest, TheFeedOffersTheSignedInstallerToTheSelfUpdate) {
  CommandHarness h;
  app::SelfUpdateConfig config;
  offer_package(h, config);
  if (HasFatalFailure()) return;
  auto checked = app::fetch_launcher_update(h.handle(), config);
  ASSERT_TRUE(checked) << checked.error();
  const app::LauncherUpdateSlot slot = *h.app().launcher_update.lock();
  const auto* ready = std::get_if<app::LauncherUpdateReady>(&slot);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->version, "0.2.0");
  EXPECT_EQ(ready->notes, "Faster \"starts\"");
  EXPECT_EQ(ready->package, read_text(dir / "tree/launcher/stable" / kInstallerName));
}

// The self-update with the real installer in real processes: the install on
// exit (a close, a session's end) installs the new launcher and starts
// nothing; "Restart to update" installs it and starts it. The installer and
// all it starts carry the test's mark, by which they are found and ended.
TEST_F(LauncherPackageTest, TheInstallOnExitStartsNothingAndRestartToUpdateStartsTheNewLauncher) {
  // A launcher that runs until it is ended (so that a start cannot pass
  // unseen): one process, its note written first.
  write_text(dir / "program",
             "#!/bin/sh\necho \"started $0 $*\" > \"$HOME/started.tmp\"\n"
             "mv \"$HOME/started.tmp\" \"$HOME/started\"\nexec sleep 600\n");
  // The installer inherits this process's environment, as it does the launcher's.
  const ProcessMark mark;
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv(ProcessMark::kName, mark.value().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  const fs::path program = dir / "home/.local/share/Veltrane/Program/veltrane-launcher";
  struct Case {
    std::string name;
    bool on_exit;
  } cases[] = {{"exit", true}, {"restart", false}};
  for (const auto& c : cases) {
    fs::remove_all(dir / "home/.local/share/Veltrane/Program");
    fs::remove(dir / "home/started");
    CommandHarness h;
    app::SelfUpdateConfig config;
    offer_package(h, config);
    if (HasFatalFailure()) break;
    ASSERT_TRUE(app::fetch_launcher_update(h.handle(), config)) << c.name;
    app::AppHandle real = h.handle();
    real.platform = std::make_shared<app::linux_forms::LinuxPlatform>();
    if (c.on_exit)
      app::install_launcher_update_on_exit(real, config);
    else
      ASSERT_TRUE(app::apply_launcher_update(real, config)) << c.name;

    if (c.on_exit) {
      // Installed, and the installer with every process it started has ended:
      // a launcher it started would be running now.
      EXPECT_TRUE(wait_until([&] { return fs::exists(program) && mark.running().empty(); }))
          << "the install on exit did not end, or started the launcher";
      EXPECT_FALSE(fs::exists(dir / "home/started"));
    } else {
      // The new launcher is counted once it has shown itself (the started
      // note is its own, written after it began to run) and the installer
      // has ended: one launcher runs.
      std::vector<pid_t> launchers;
      EXPECT_TRUE(wait_until([&] {
        launchers = mark.running();
        return fs::exists(dir / "home/started") && launchers.size() == 1;
      })) << "waited for the new launcher alone; running: "
          << launchers.size();
      EXPECT_EQ(read_text(dir / "home/started"), "started " + program.string() + " \n");
      // The installer holds out a session's end; the launcher it starts takes it.
      for (pid_t pid : launchers) {
        const std::string status =
            core::platform::read_file(fmt::format("/proc/{}/status", pid)).value_or("");
        const auto at = status.find("SigIgn:\t");
        ASSERT_NE(at, std::string::npos) << status;
        const unsigned long long ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
        for (int sig : {SIGTERM, SIGHUP})
          EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << "the new launcher ignores " << sig;
      }
    }
    EXPECT_EQ(read_text(program), read_text(dir / "program")) << c.name;
    ASSERT_TRUE(mark.end_all()) << c.name;
  }
  ::unsetenv(ProcessMark::kName);
  ::setenv("HOME", old_home.c_str(), 1);
}

TEST_F(LauncherPackageTest, PassiveStartInstallPutsTheProgramInTheUsersDataFolderAndStartsIt) {
  ASSERT_EQ(package(dir / "out", "https://127.0.0.1:1/launcher/stable/").exit_code, 0);
  // Where the self-update writes it: a private folder in the launcher's data folder.
  const fs::path private_dir = dir / "home/.local/share/Veltrane/Launcher/launcher-update-Ab12Cd";
  fs::create_directories(private_dir);
  fs::copy_file(dir / "out" / kInstallerName, private_dir / "installer");
  fs::permissions(private_dir / "installer", fs::perms::owner_all);

  const auto r = install(private_dir / "installer");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const fs::path program = dir / "home/.local/share/Veltrane/Program/veltrane-launcher";
  EXPECT_EQ(read_text(program), read_text(dir / "program"));
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_NE(read_text(dir / "home/.local/share/applications/example.veltrane.launcher.desktop")
                .find("Exec=\"" + program.string() + "\"\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(private_dir));  // the installer tidied its own folder away
  EXPECT_TRUE(fs::exists(dir / "home/.local/share/Veltrane/Launcher"));
  EXPECT_EQ(wait_for_file(dir / "home/started"), "started " + program.string() + " \n");

  // An absolute XDG_DATA_HOME is the user's data folder.
  const auto again =
      install(dir / "out" / kInstallerName, {{"XDG_DATA_HOME", (dir / "data").string()}});
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(read_text(dir / "data/Veltrane/Program/veltrane-launcher"), read_text(dir / "program"));
}

// An install removes the partial program that an earlier install, cut
// mid-copy (a logout's SIGKILL), left in the program folder, and leaves none
// of its own.
TEST_F(LauncherPackageTest, AnInstallRemovesThePartialProgramOfACutInstall) {
  ASSERT_EQ(package(dir / "out", "https://127.0.0.1:1/launcher/stable/").exit_code, 0);
  const fs::path program_dir = dir / "home/.local/share/Veltrane/Program";
  write_text(program_dir / ".veltrane-launcher.Cut123", std::string(1u << 20, 'h'));
  const auto r = run_installer(dir / "out" / kInstallerName, {"--passive"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(program_dir))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"veltrane-launcher"});
  EXPECT_EQ(read_text(program_dir / "veltrane-launcher"), read_text(dir / "program"));
}

TEST_F(LauncherPackageTest, DamagedInstallerInstallsNothing) {
  ASSERT_EQ(package(dir / "out", "https://127.0.0.1:1/launcher/stable/").exit_code, 0);
  std::string bytes = read_text(dir / "out" / kInstallerName);
  bytes.resize(bytes.size() - 20);
  write_text(dir / "damaged", bytes);
  fs::permissions(dir / "damaged", fs::perms::owner_all);

  const auto r = install(dir / "damaged");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("The installer is damaged; nothing was installed."), std::string::npos)
      << r.output;
  EXPECT_FALSE(fs::exists(dir / "home/.local/share/Veltrane/Program/veltrane-launcher"));
  EXPECT_TRUE(fs::is_empty(dir / "home/.local/share/Veltrane/Program"));
}

// The entry names the icon, and the window's class (both names of the
// launcher window's WM_CLASS), by which docks put the window under it.
TEST_F(LauncherPackageTest, TheMenuEntryNamesTheLaunchersIconAndWindowClass) {
  ASSERT_EQ(package(dir / "out", "https://127.0.0.1:1/launcher/stable/").exit_code, 0);
  const auto r = install(dir / "out" / kInstallerName);
  ASSERT_EQ(r.exit_code, 0) << r.output;

  const fs::path data = dir / "home/.local/share";
  EXPECT_EQ(read_text(data / "icons/hicolor/128x128/apps/example.veltrane.launcher.png"),
            read_text(fs::path(VLT_SOURCE_DIR) / "app/shell/window_icon.png"));
  const fs::path entry = data / "applications/example.veltrane.launcher.desktop";
  EXPECT_NE(read_text(entry).find("\nIcon=example.veltrane.launcher\n"), std::string::npos)
      << read_text(entry);
  EXPECT_NE(read_text(entry).find("\nStartupWMClass=veltrane-launcher\n"), std::string::npos)
      << read_text(entry);
  const auto valid = run_process("desktop-file-validate", {entry.string()});
  EXPECT_EQ(valid.exit_code, 0) << valid.output;
  EXPECT_EQ(valid.output, "");
}

TEST_F(LauncherPackageTest, UninstallRemovesTheProgramAndWhatItMadeAndKeepsThePlayersDataAndGames) {
  ASSERT_EQ(package(dir / "out", "https://127.0.0.1:1/launcher/stable/").exit_code, 0);
  const fs::path installer = dir / "out" / kInstallerName;
  ASSERT_EQ(run_installer(installer, {}).exit_code, 0);
  const fs::path home = dir / "home";
  const fs::path data = home / ".local/share";
  // What the launcher makes as it runs: its data folder, a game with a save,
  // the autostart entry and the daily timer's units.
  write_text(data / "Veltrane/Launcher/settings.json", "{}");
  write_text(data / "Veltrane/Games/irm/Saved/slot1.sav", "save");
  write_text(home / ".config/autostart/example.veltrane.launcher.desktop", "[Desktop Entry]\n");
  write_text(home / ".config/autostart/other.desktop", "[Desktop Entry]\n");
  write_text(home / ".config/systemd/user/example.veltrane.launcher.timer", "[Timer]\n");
  write_text(home / ".config/systemd/user/example.veltrane.launcher.service", "[Service]\n");
  // systemctl records what it was asked.
  write_text(dir / "bin/systemctl", "#!/bin/sh\necho \"$*\" >> \"$HOME/systemctl.log\"\n");
  fs::permissions(dir / "bin/systemctl", fs::perms::owner_all);
  // What a launcher ended at once leaves in its runtime folder (the session's,
  // the temporary folder's or the data folder's own), beside another program's.
  const fs::path temp_run = dir / fmt::format("tmp/vlt-{}", ::getuid());
  const std::vector<fs::path> runtime_files = {
      dir / "run/example.veltrane.launcher.sock", dir / "run/example.veltrane.launcher.png",
      temp_run / "example.veltrane.launcher.sock", temp_run / "example.veltrane.launcher.lock",
      data / "Veltrane/Launcher/run/example.veltrane.launcher.png"};
  for (const auto& f : runtime_files) write_text(f, "");
  write_text(dir / "run/other.sock", "");
  const std::map<std::string, std::string> path{{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                                                {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                                {"TMPDIR", (dir / "tmp").string()}};

  const auto r = run_installer(installer, {"--uninstall"}, path);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_FALSE(fs::exists(data / "Veltrane/Program"));
  EXPECT_FALSE(fs::exists(data / "applications/example.veltrane.launcher.desktop"));
  EXPECT_FALSE(fs::exists(data / "icons/hicolor/128x128/apps/example.veltrane.launcher.png"));
  EXPECT_FALSE(fs::exists(home / ".config/autostart/example.veltrane.launcher.desktop"));
  EXPECT_FALSE(fs::exists(home / ".config/systemd/user/example.veltrane.launcher.timer"));
  EXPECT_FALSE(fs::exists(home / ".config/systemd/user/example.veltrane.launcher.service"));
  EXPECT_EQ(read_text(home / "systemctl.log"),
            "--user disable --now example.veltrane.launcher.timer\n--user daemon-reload\n");
  for (const auto& f : runtime_files) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(dir / "run/other.sock"));
  // Nothing of the player's goes, and the output says where it is.
  EXPECT_EQ(read_text(data / "Veltrane/Launcher/settings.json"), "{}");
  EXPECT_EQ(read_text(data / "Veltrane/Games/irm/Saved/slot1.sav"), "save");
  EXPECT_TRUE(fs::exists(home / ".config/autostart/other.desktop"));
  EXPECT_NE(r.output.find((data / "Veltrane/Launcher").string()), std::string::npos) << r.output;
  EXPECT_NE(r.output.find((data / "Veltrane/Games").string()), std::string::npos) << r.output;

  // Once more: nothing left to remove, and no timer to ask about.
  const auto again = run_installer(installer, {"--uninstall"}, path);
  EXPECT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(read_text(home / "systemctl.log"),
            "--user disable --now example.veltrane.launcher.timer\n--user daemon-reload\n");
}

TEST_F(LauncherPackageTest, UninstallRefusesWhileTheInstalledLauncherRuns) {
  // A real program in the launcher's place, so that the running process's
  // image is the installed file.
  ASSERT_EQ(run_process(fs::path(VLT_SOURCE_DIR) / "scripts/package",
                        {"--key", (dir / "updater.key").string(), "--url",
                         "https://127.0.0.1:1/launcher/stable/", "--version", "0.2.0", "--program",
                         "/bin/sleep", "--out", (dir / "out").string()})
                .exit_code,
            0);
  const fs::path installer = dir / "out" / kInstallerName;
  fs::create_directories(dir / "home");
  fs::create_directory_symlink(dir / "home", dir / "home-link");
  // The player's home as it is, and reached through a link (the running
  // program's image then names the real path).
  for (const fs::path& home : {dir / "home", dir / "home-link"}) {
    SCOPED_TRACE(home);
    const std::map<std::string, std::string> at_home{{"HOME", home.string()}};
    ASSERT_EQ(run_installer(installer, {}, at_home).exit_code, 0);
    const fs::path program = home / ".local/share/Veltrane/Program/veltrane-launcher";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The child runs the installed image once its exec is done.
    const auto image = [pid] {
      std::error_code ec;
      return fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    };
    const fs::path real_program = fs::canonical(program);
    for (int i = 0; i < 3000 && image() != real_program; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(image(), real_program) << "the installed program running";

    const auto r = run_installer(installer, {"--uninstall"}, at_home);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(r.exit_code, 1);
    // With the tray off (the default) there is no tray menu: closing the window quits.
    EXPECT_NE(r.output.find(fmt::format(
                  "Veltrane Launcher is running (pid {}): quit it (close its window, or Quit in "
                  "its tray menu) and run this again.\n",
                  pid)),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(fs::exists(program));
    EXPECT_TRUE(fs::exists(home / ".local/share/applications/example.veltrane.launcher.desktop"));
  }
}

// A program run in the background in a process group of its own, its output
// in a file; the group is killed when it goes out of scope, pass or fail.
struct BackgroundRun {
  BackgroundRun(const fs::path& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const fs::path& output_file)
      : output(output_file) {
    try {
      pid = start_process(program, args, env, output, true);
    } catch (const std::runtime_error&) {
      pid = -1;
    }
  }
  ~BackgroundRun() {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    if (!ended()) ::waitpid(pid, nullptr, 0);
  }

  // Whether it has ended (it is then reaped, its status kept).
  bool ended() {
    if (!status && pid > 0) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) status = st;
    }
    return status.has_value();
  }
  int exit_code() const {
    return !status ? -1 : WIFEXITED(*status) ? WEXITSTATUS(*status) : 1000 + WTERMSIG(*status);
  }
  std::string said() const { return read_text(output); }

  pid_t pid = -1;
  fs::path output;
  std::optional<int> status;
};

// Whether a child of `parent` runs flock(1): waits for, or tries, a lock.
bool runs_flock(pid_t parent) {
  return std::ranges::any_of(running_processes(), [&](const RunningProcess& p) {
    return p.parent == parent && p.name == "flock";
  });
}

// An uninstall and an install of the launcher at once (the install a Quit
// starts for a ready update, the uninstall the player runs right after) run
// one after the other, in the order they began: the second waits for the
// first. The first is held at a slow step (unpacking the program, stopping
// the update timer) until the second is seen waiting or has ended. Each says
// truly what it did, and a menu entry or an icon never stays without the
// program.
TEST_F(LauncherPackageTest, AnUninstallAndAnInstallAtOnceRunOneAfterTheOther) {
  ASSERT_EQ(package(dir / "out", "https://127.0.0.1:1/launcher/stable/").exit_code, 0);
  const fs::path installer = dir / "out" / kInstallerName;
  const fs::path data = dir / "home/.local/share";
  const fs::path program_dir = data / "Veltrane/Program";
  const std::vector<fs::path> installed = launcher_files();
  const std::string waiting =
      "An install of Veltrane Launcher is running: waiting for it to end.\n";
  const std::string is_installed = "Veltrane Launcher 0.2.0 is installed.\n";
  const std::string is_removed = "Veltrane Launcher is removed.\n";
  struct Case {
    std::string name;
    std::vector<std::string> first, second;
    std::string slow_step;  // the tool the first runs at its slow step
    std::string first_says, second_says;
    bool installed_at_end;
  } cases[] = {
      {"an uninstall during an install",
       {"--passive"},
       {"--uninstall"},
       "gzip",
       is_installed,
       waiting,
       false},
      {"an install during an uninstall",
       {"--uninstall"},
       {"--passive"},
       "systemctl",
       is_removed,
       is_installed,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run_installer(installer, {}).exit_code, 0);
    write_text(dir / "home/.config/systemd/user/example.veltrane.launcher.timer", "[Timer]\n");
    // The tools the installer runs, the slow one held (its first run only)
    // until a line comes through a pipe: systemctl does nothing, gzip is the
    // real one.
    const fs::path bin = dir / ("bin-" + c.slow_step), gate = bin / "gate";
    fs::create_directories(bin);
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    for (const auto& [tool, work] : {std::pair<std::string, std::string>{"systemctl", "exit 0"},
                                     {"gzip", "PATH=/usr/bin:/bin exec gzip \"$@\""}}) {
      const std::string wait =
          tool == c.slow_step
              ? fmt::format("if [ -p '{0}' ]; then read -r _ <'{0}'; rm -f '{0}'; fi\n",
                            gate.string())
              : std::string();
      write_text(bin / tool, "#!/bin/sh\n" + wait + work + "\n");
      fs::permissions(bin / tool, fs::perms::owner_all);
    }
    const auto env = installer_environment({{"PATH", bin.string() + ":/usr/bin:/bin"}});

    BackgroundRun first(installer, c.first, env, bin / "first.out");
    ASSERT_GT(first.pid, 0);
    // The first is at its slow step once the held tool has opened the pipe.
    int release = -1;
    ASSERT_TRUE(wait_until([&] {
      release = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return release >= 0 || first.ended();
    })) << "the first run never reached "
        << c.slow_step << "; it said:\n"
        << first.said();
    ASSERT_GE(release, 0) << "the first run ended before " << c.slow_step << " (exit code "
                          << first.exit_code() << "); it said:\n"
                          << first.said();
    BackgroundRun second(installer, c.second, env, bin / "second.out");
    ASSERT_GT(second.pid, 0);
    const bool seen = wait_until([&] { return runs_flock(second.pid) || second.ended(); });
    EXPECT_TRUE(seen) << "the second run neither waited for the lock nor ended; it said:\n"
                      << second.said();
    EXPECT_EQ(::write(release, "go\n", 3), 3);
    ::close(release);
    EXPECT_TRUE(wait_until([&] { return first.ended() && second.ended(); }))
        << "the runs did not both end; the first said:\n"
        << first.said() << "the second said:\n"
        << second.said();

    EXPECT_EQ(first.exit_code(), 0) << first.said();
    EXPECT_NE(first.said().find(c.first_says), std::string::npos) << first.said();
    EXPECT_EQ(second.exit_code(), 0) << second.said();
    EXPECT_NE(second.said().find(c.second_says), std::string::npos) << second.said();
    for (const auto& f : installed) EXPECT_EQ(fs::exists(f), c.installed_at_end) << f;
    if (!c.installed_at_end) {
      EXPECT_FALSE(fs::exists(program_dir));
    } else if (fs::exists(installed[0])) {
      EXPECT_EQ(read_text(installed[0]), read_text(dir / "program"));
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(program_dir))
        left.push_back(e.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{"veltrane-launcher"});
    }
  }
}

const std::string kRealGzip = "PATH=/usr/bin:/bin exec gzip \"$@\"";
const std::string kRealFlock = "PATH=/usr/bin:/bin exec flock \"$@\"";

// The flock(1) processes that `parent` runs.
std::vector<pid_t> flocks_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& p : running_processes())
    if (p.parent == parent && p.name == "flock") out.push_back(p.pid);
  return out;
}

// An uninstall that waits for an install removes nothing yet, and ends at
// once at Ctrl+C (SIGINT to its process group), a closed terminal (SIGHUP to
// the group) or a SIGTERM, saying so, with no wait of its left behind; the
// install then ends as it would have. Once the removal has begun, the same
// signals change nothing: a cut removal would leave a part of the launcher.
TEST_F(LauncherPackageTest, AnUninstallEndsAtASignalWhileItWaitsAndNotOnceItRemoves) {
  ASSERT_EQ(package(dir / "out", "https://127.0.0.1:1/launcher/stable/").exit_code, 0);
  const fs::path installer = dir / "out" / kInstallerName;
  const fs::path data = dir / "home/.local/share";
  const fs::path timer = dir / "home/.config/systemd/user/example.veltrane.launcher.timer";
  std::vector<fs::path> installed = launcher_files();
  installed.push_back(timer);
  const std::string waiting =
      "An install of Veltrane Launcher is running: waiting for it to end.\n";
  const std::string stopped = "The uninstall was stopped while it waited; nothing was removed.\n";
  struct Case {
    std::string name;
    int signal;
    bool to_group;  // else to the uninstall's own process
    bool while_waiting;
  } cases[] = {
      {"Ctrl+C while it waits", SIGINT, true, true},
      {"a closed terminal while it waits", SIGHUP, true, true},
      {"SIGTERM while it waits", SIGTERM, false, true},
      {"Ctrl+C while it removes", SIGINT, true, false},
      {"a closed terminal while it removes", SIGHUP, true, false},
      {"a logout's SIGTERM while it removes", SIGTERM, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run_installer(installer, {}).exit_code, 0);
    write_text(timer, "[Timer]\n");
    const fs::path bin = dir / fmt::format("bin-{}", ++n);
    // Held: the install's unpacking while the uninstall waits, or the
    // uninstall's stopping of the update timer.
    HeldTool held(bin, c.while_waiting ? "gzip" : "systemctl",
                  c.while_waiting ? kRealGzip : "exit 0");
    if (c.while_waiting)
      write_tool(bin, "systemctl", "exit 0");
    else
      write_tool(bin, "gzip", kRealGzip);
    const auto env = installer_environment({{"PATH", bin.string() + ":/usr/bin:/bin"}});
    const auto send = [&](pid_t pid) { ::kill(c.to_group ? -pid : pid, c.signal); };

    if (!c.while_waiting) {
      BackgroundRun uninstall(installer, {"--uninstall"}, env, bin / "uninstall.out");
      ASSERT_GT(uninstall.pid, 0);
      ASSERT_TRUE(held.reached([&] { return uninstall.ended(); }))
          << "the uninstall never stopped the timer; it said:\n"
          << uninstall.said();
      // A signal its processes ignore is dropped as it is sent.
      send(uninstall.pid);
      EXPECT_TRUE(held.release());
      EXPECT_TRUE(wait_until([&] { return uninstall.ended(); })) << uninstall.said();
      EXPECT_EQ(uninstall.exit_code(), 0) << uninstall.said();
      EXPECT_NE(uninstall.said().find("Veltrane Launcher is removed.\n"), std::string::npos)
          << uninstall.said();
      for (const auto& f : installed) EXPECT_FALSE(fs::exists(f)) << f;
      continue;
    }

    BackgroundRun install(installer, {"--passive"}, env, bin / "install.out");
    ASSERT_GT(install.pid, 0);
    ASSERT_TRUE(held.reached([&] { return install.ended(); }))
        << "the install never unpacked; it said:\n"
        << install.said();
    BackgroundRun uninstall(installer, {"--uninstall"}, env, bin / "uninstall.out");
    ASSERT_GT(uninstall.pid, 0);
    std::vector<pid_t> waits;
    ASSERT_TRUE(wait_until([&] {
      waits = flocks_of(uninstall.pid);
      return !waits.empty() || uninstall.ended();
    })) << "the uninstall neither waited nor ended";
    ASSERT_FALSE(waits.empty()) << "the uninstall did not wait; it said:\n" << uninstall.said();
    send(uninstall.pid);
    // Far sooner than the 300 s the wait takes at most.
    const bool ended = wait_until([&] { return uninstall.ended(); }, std::chrono::seconds(30));
    EXPECT_TRUE(ended) << "the uninstall did not end at the signal; it said:\n" << uninstall.said();
    if (!ended) continue;
    EXPECT_EQ(uninstall.exit_code(), 1000 + c.signal) << uninstall.said();
    EXPECT_EQ(uninstall.said(), waiting + stopped);
    EXPECT_TRUE(wait_until([&] {
      return std::ranges::none_of(running_processes(), [&](const RunningProcess& p) {
        return p.name == "flock" && std::ranges::find(waits, p.pid) != waits.end();
      });
    })) << "the uninstall's wait for the lock runs on";
    for (const auto& f : installed) EXPECT_TRUE(fs::exists(f)) << f;

    EXPECT_TRUE(held.release());
    EXPECT_TRUE(wait_until([&] { return install.ended(); })) << install.said();
    EXPECT_EQ(install.exit_code(), 0) << install.said();
    EXPECT_NE(install.said().find("Veltrane Launcher 0.2.0 is installed.\n"), std::string::npos)
        << install.said();
    for (const auto& f : installed) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(read_text(installed[0]), read_text(dir / "program"));
  }
}

// Two uninstalls and an install at once: the first uninstall runs, the
// second and the install wait for it; it removes the program folder they
// wait on, and the install, which goes on first, locks and fills a new one.
// The second uninstall, going on after it, waits for the install in that new
// folder, then removes it all: the install is whole, and so is the removal.
// The order in which the two waiting ones go on is the kernel's; the second
// uninstall's flock(1) is held at its wait for the first uninstall so that
// the install goes first. Each says what it waits for.
TEST_F(LauncherPackageTest, TwoUninstallsAndAnInstallAtOnceRunOneAfterTheOther) {
  ASSERT_EQ(package(dir / "out", "https://127.0.0.1:1/launcher/stable/").exit_code, 0);
  const fs::path installer = dir / "out" / kInstallerName;
  const fs::path data = dir / "home/.local/share";
  const fs::path program_dir = data / "Veltrane/Program";
  ASSERT_EQ(run_installer(installer, {}).exit_code, 0);
  write_text(dir / "home/.config/systemd/user/example.veltrane.launcher.timer", "[Timer]\n");

  // The first uninstall held as it stops the update timer.
  const fs::path bin1 = dir / "bin-uninstall-1";
  HeldTool timer_stop(bin1, "systemctl", "exit 0");
  write_tool(bin1, "gzip", kRealGzip);
  // The second uninstall's flock(1) notes each call with the folder it locks,
  // and is held at its first wait.
  const fs::path bin2 = dir / "bin-uninstall-2", calls = bin2 / "flock.log";
  HeldTool second_wait(
      bin2, "flock", kRealFlock,
      fmt::format("for a; do fd=$a; done\n"
                  "printf '%s %s\\n' \"$*\" \"$(readlink /proc/$$/fd/$fd)\" >>'{}'\n"
                  "case $1 in -n) {} ;; esac\n",
                  calls.string(), kRealFlock));
  write_tool(bin2, "systemctl", "exit 0");
  // The install held as it unpacks.
  const fs::path bin3 = dir / "bin-install";
  HeldTool unpack(bin3, "gzip", kRealGzip);
  write_tool(bin3, "systemctl", "exit 0");
  const auto env = [&](const fs::path& bin) {
    return installer_environment({{"PATH", bin.string() + ":/usr/bin:/bin"}});
  };

  BackgroundRun first(installer, {"--uninstall"}, env(bin1), bin1 / "out");
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(timer_stop.reached([&] { return first.ended(); }))
      << "the first uninstall never stopped the timer; it said:\n"
      << first.said();
  BackgroundRun second(installer, {"--uninstall"}, env(bin2), bin2 / "out");
  ASSERT_GT(second.pid, 0);
  ASSERT_TRUE(second_wait.reached([&] { return second.ended(); }))
      << "the second uninstall never waited; it said:\n"
      << second.said();
  BackgroundRun install(installer, {"--passive"}, env(bin3), bin3 / "out");
  ASSERT_GT(install.pid, 0);
  ASSERT_TRUE(wait_until([&] { return !flocks_of(install.pid).empty() || install.ended(); }));
  ASSERT_FALSE(install.ended()) << "the install did not wait; it said:\n" << install.said();

  EXPECT_TRUE(timer_stop.release());
  ASSERT_TRUE(unpack.reached([&] { return install.ended(); }))
      << "the install never unpacked; it said:\n"
      << install.said();
  EXPECT_TRUE(wait_until([&] { return first.ended(); })) << first.said();
  // The second uninstall goes on: it ends, or waits again, on the install's folder.
  EXPECT_TRUE(second_wait.release());
  const auto waits_on = [&] {
    const std::string log = read_text(calls);
    size_t count = 0;
    for (size_t at = 0; (at = log.find("-w ", at)) != std::string::npos; ++at)
      if (at == 0 || log[at - 1] == '\n') ++count;
    return count;
  };
  EXPECT_TRUE(wait_until([&] { return second.ended() || waits_on() >= 2; }))
      << "the second uninstall neither ended nor waited again; it said:\n"
      << second.said() << "its flock calls:\n"
      << read_text(calls);
  EXPECT_TRUE(unpack.release());
  EXPECT_TRUE(wait_until([&] { return install.ended() && second.ended(); }))
      << "the install said:\n"
      << install.said() << "the second uninstall said:\n"
      << second.said();

  const std::string is_removed = "Veltrane Launcher is removed.\n";
  EXPECT_EQ(first.exit_code(), 0) << first.said();
  EXPECT_NE(first.said().find(is_removed), std::string::npos) << first.said();
  EXPECT_EQ(install.exit_code(), 0) << install.said();
  EXPECT_NE(install.said().find("Veltrane Launcher 0.2.0 is installed.\n"), std::string::npos)
      << install.said();
  EXPECT_EQ(second.exit_code(), 0) << second.said();
  EXPECT_TRUE(second.said().starts_with(
      "An uninstall of Veltrane Launcher is running: waiting for it to end.\n"))
      << second.said();
  EXPECT_NE(second.said().find(is_removed), std::string::npos) << second.said();
  // The last one removed everything.
  EXPECT_FALSE(fs::exists(program_dir));
  EXPECT_FALSE(fs::exists(data / "applications/example.veltrane.launcher.desktop"));
  EXPECT_FALSE(fs::exists(data / "icons/hicolor/128x128/apps/example.veltrane.launcher.png"));
}

TEST_F(LauncherPackageTest, UnknownOrMixedArgumentsInstallNothing) {
  ASSERT_EQ(package(dir / "out", "https://127.0.0.1:1/launcher/stable/").exit_code, 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"--passive", "--uninstall"},
                                               {"--start"},
                                               {"--start", "--passive"},
                                               {"--passive --start"},
                                               {"--passive", "--start", "--start"},
                                               {"--uninstall", "extra"}}) {
    const auto r = run_installer(dir / "out" / kInstallerName, args);
    EXPECT_EQ(r.exit_code, 2) << args.front();
    EXPECT_NE(r.output.find("usage: "), std::string::npos) << r.output;
  }
  EXPECT_FALSE(fs::exists(dir / "home/.local/share/Veltrane"));
}

}  // namespace
}  // namespace vlt::test
