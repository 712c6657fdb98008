#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <string_view>
#include <thread>

#include "app/linux/platform.hpp"
#include "app/linux/spawn.hpp"
#include "core/log/log.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace vlt::app::linux_forms {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The child's end; a child that runs on past a generous bound fails the test
// (and is left to the test's end) rather than holding it.
ChildStatus wait_end(ChildProcess& child) {
  const auto end = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    const ChildStatus s = child.poll();
    if (s.state != ChildStatus::State::running) return s;
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "the child did not end within 120 s";
      return s;
    }
    std::this_thread::sleep_for(1ms);
  }
}

// Runs `script` with /bin/sh and gives how it ended.
ChildStatus run_sh(const std::string& script, std::vector<std::string> extra = {},
                   std::optional<fs::path> workdir = std::nullopt) {
  ProgramStart start{"/bin/sh", {"-c", script, "sh"}, std::move(workdir), true, nullptr};
  start.args.insert(start.args.end(), extra.begin(), extra.end());
  auto child = spawn_program(start);
  EXPECT_TRUE(child) << (child ? "" : child.error().text);
  if (!child) return {};
  return wait_end(**child);
}

TEST(MountPointsTest, RealFileSystemsOnceWithTheRootFirst) {
  const std::string table =
      "sysfs /sys sysfs rw,nosuid 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/nvme0n1p2 /home ext4 rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "overlay / overlay rw 0 0\n"
      "/dev/sdb1 /media/usb\\040stick vfat rw 0 0\n"
      "/dev/nvme0n1p2 /home ext4 rw 0 0\n"
      "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
      "/dev/sdc1 /data xfs rw 0 0\n"
      "portal /run/user/1000/doc fuse.portal rw 0 0\n"
      "broken-line\n"
      "\n";
  EXPECT_EQ(parse_mount_points(table),
            (std::vector<fs::path>{"/", "/data", "/home", "/media/usb stick"}));
  EXPECT_TRUE(parse_mount_points("").empty());
}

TEST(MountPointsTest, VolumesAreTheMountPointsThatAreFolders) {
  test::TempDir dir;
  fs::create_directories(dir / "vol");
  test::write_text(dir / "file", "");
  test::write_text(dir / "mounts", "/dev/a / ext4 rw 0 0\n/dev/b " + (dir / "vol").string() +
                                       " ext4 rw 0 0\n/dev/c " + (dir / "file").string() +
                                       " ext4 rw 0 0\n/dev/d /no/such ext4 rw 0 0\n");
  LinuxPlatform platform("xdg-open", dir / "mounts");
  EXPECT_EQ(platform.volumes(), (std::vector<fs::path>{"/", dir / "vol"}));
  EXPECT_TRUE(LinuxPlatform("xdg-open", dir / "missing").volumes().empty());
}

TEST(SpawnTest, ArgumentsWorkingFolderAndEndings) {
  test::TempDir dir;
  // One argument stays one, whatever it holds.
  EXPECT_EQ(
      run_sh(R"(test "$#" = 1 && test "$1" = 'a b; echo "x" $HOME')", {R"(a b; echo "x" $HOME)"})
          .value,
      0);
  const ChildStatus in_dir =
      run_sh(R"sh(test "$(pwd -P)" = "$1")sh", {fs::canonical(dir.path()).string()}, dir.path());
  EXPECT_EQ(in_dir.state, ChildStatus::State::exited);
  EXPECT_EQ(in_dir.value, 0);
  const ChildStatus three = run_sh("exit 3");
  EXPECT_EQ(three.state, ChildStatus::State::exited);
  EXPECT_EQ(three.value, 3);
  const ChildStatus killed = run_sh("kill -9 $$");
  EXPECT_EQ(killed.state, ChildStatus::State::signalled);
  EXPECT_EQ(killed.value, SIGKILL);
}

TEST(SpawnTest, NoDescriptorOfOursIsInherited) {
  test::TempDir dir;
  // Deliberately without O_CLOEXEC, as a library might open one.
  const int fd = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const ChildStatus s = run_sh("test ! -e /proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  EXPECT_EQ(s.state, ChildStatus::State::exited);
  EXPECT_EQ(s.value, 0);
}

// The environment a started program gets, each entry as often as it has it:
// as it was handed to the shell (its /proc environ), before the shell makes
// one entry of a name's several for what it starts.
std::multiset<std::string> environment_of(const EnvironmentChanges& changes) {
  ProgramStart start{
      "/bin/sh", {"-c", "cat /proc/$$/environ >&2; exit 0"}, std::nullopt, false, nullptr};
  start.environment = changes;
  auto run = run_program(start);
  EXPECT_TRUE(run) << run.error().text;
  std::multiset<std::string> out;
  const std::string text = run ? run->error_output : std::string();
  std::string_view rest = text;
  for (std::size_t end; (end = rest.find('\0')) != std::string_view::npos;
       rest.remove_prefix(end + 1)) {
    const std::string_view entry = rest.substr(0, end);
    if (!entry.starts_with("PWD=") && !entry.starts_with("SHLVL=") && !entry.starts_with("_="))
      out.emplace(entry);
  }
  return out;
}

TEST(SpawnTest, EnvironmentChangesGoOnTopOfOurs) {
  // A variable of ours that the start replaces.
  ASSERT_EQ(::setenv("VLT_REPLACED", "inherited", 1), 0);
  std::multiset<std::string> ours;
  for (char** e = environ; e && *e; ++e) ours.emplace(*e);
  std::erase_if(ours, [](const std::string& entry) {
    return entry.starts_with("PWD=") || entry.starts_with("SHLVL=") || entry.starts_with("_=");
  });
  EXPECT_EQ(environment_of({}), ours);
  // A variable of ours taken away, one replaced (the new value only, never
  // beside the inherited one), two added (one empty).
  const auto other = std::ranges::find_if(
      ours, [](const std::string& entry) { return !entry.starts_with("VLT_REPLACED="); });
  ASSERT_NE(other, ours.end());
  const std::string gone = other->substr(0, other->find('='));
  std::multiset<std::string> expected = ours;
  std::erase_if(expected, [&](const std::string& entry) {
    return entry.starts_with(gone + "=") || entry.starts_with("VLT_REPLACED=");
  });
  expected.insert({"VLT_REPLACED=new", "VLT_GIVEN=a b=c", "VLT_EMPTY="});
  const auto given = environment_of(
      {{gone, std::nullopt}, {"VLT_REPLACED", "new"}, {"VLT_GIVEN", "a b=c"}, {"VLT_EMPTY", ""}});
  ::unsetenv("VLT_REPLACED");
  std::vector<std::string> replaced;
  std::ranges::copy_if(given, std::back_inserter(replaced),
                       [](const std::string& entry) { return entry.starts_with("VLT_REPLACED="); });
  EXPECT_EQ(replaced, std::vector<std::string>{"VLT_REPLACED=new"});
  EXPECT_EQ(given, expected);
}

TEST(SpawnTest, AProgramThatCannotStartIsAnError) {
  auto child = spawn_program({"/no/such/program", {}, std::nullopt, false, nullptr});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code, ENOENT);
  EXPECT_EQ(child.error().text, "No such file or directory (os error 2)");
  EXPECT_FALSE(spawn_program({"no-such-program-in-path", {}, std::nullopt, false, nullptr}));
  test::TempDir dir;
  EXPECT_FALSE(spawn_program({"/bin/true", {}, dir / "missing-folder", false, nullptr}));
}

TEST(LinuxPlatformTest, FoldersAndLinksGoToTheOpenerAsOneAbsoluteArgument) {
  test::TempDir dir;
  const fs::path opener = dir / "opener";
  test::write_text(
      opener,
      "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"$0.out.tmp\" && mv \"$0.out.tmp\" \"$0.out\"\n");
  ::chmod(opener.c_str(), 0700);
  const auto opened = [&](auto&& call) {
    fs::remove(dir / "opener.out");
    EXPECT_TRUE(call());
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (!fs::exists(dir / "opener.out") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(fs::exists(dir / "opener.out")) << "the opener never wrote what it was given";
    return test::read_text(dir / "opener.out");
  };
  LinuxPlatform platform(opener);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  const std::string relative = opened([&] { return platform.open_folder("sub/../games"); });
  fs::current_path(cwd);
  EXPECT_EQ(relative, "1|" + (dir / "games").string() + "|");
  EXPECT_EQ(opened([&] { return platform.open_url("https://veltrane.example/?a=1&b=2"); }),
            "1|https://veltrane.example/?a=1&b=2|");
}

// A stand-in opener: a shell script with `body`, runnable.
fs::path opener_script(const test::TempDir& dir, const std::string& name, const std::string& body) {
  test::write_text(dir / name, "#!/bin/sh\n" + body + "\n");
  ::chmod((dir / name).c_str(), 0700);
  return dir / name;
}

// Nothing to open a folder or a link (no xdg-open, or one that finds no
// program and ends with its code 3): the reply says, as a sentence, what is
// missing (xdg-open itself, or the file manager or browser), and the
// log has it; any other failure of the opener is named with its code. An
// opener that stays (the browser it started in its place) counts as opened.
TEST(LinuxPlatformTest, NothingToOpenWithIsAnErrorThatSaysWhatIsMissing) {
  test::TempDir dir;
  const auto opener = [&](std::string name, std::string body) {
    return opener_script(dir, name, body);
  };
  struct Case {
    fs::path opener;
    std::string folder_error, link_error;
  } cases[] = {
      {dir / "missing", std::string(kNoOpener), std::string(kNoOpener)},
      {opener("none", "echo 'xdg-open: no method available' >&2; exit 3"),
       std::string(kNoFolderOpener), std::string(kNoLinkOpener)},
      {opener("fails", "exit 4"), "fails could not open it (exit code 4)",
       "fails could not open it (exit code 4)"},
      {opener("stays", "sleep 5"), "", ""},
      {opener("works", "exit 0"), "", ""},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    LinuxPlatform platform(c.opener, "/proc/self/mounts", std::chrono::milliseconds(500));
    const auto folder = platform.open_folder(dir.path());
    const auto link = platform.open_url("https://veltrane.example/");
    EXPECT_EQ(folder ? "" : folder.error(), c.folder_error) << c.opener;
    EXPECT_EQ(link ? "" : link.error(), c.link_error) << c.opener;
    std::vector<std::string> logged;
    if (!c.folder_error.empty())
      logged.push_back(fmt::format("could not open {}: {}", dir.path().string(), c.folder_error));
    if (!c.link_error.empty())
      logged.push_back("could not open https://veltrane.example/: " + c.link_error);
    EXPECT_EQ(capture.messages(log::Level::warn, "vlt_launcher"), logged) << c.opener;
  }
}

// A verdict that comes after the wait: the call has answered (as opened), and
// the failure is logged and handed to the caller's `late` once; a late
// success tells nothing.
TEST(LinuxPlatformTest, AVerdictAfterTheWaitIsLoggedAndHandedOn) {
  test::TempDir dir;
  const auto opener = [&](std::string name, std::string body) {
    return opener_script(dir, name, body);
  };
  struct Case {
    fs::path opener;
    std::string failure;
  } cases[] = {
      {opener("none", "sleep 1; exit 3"), std::string(kNoFolderOpener)},
      {opener("fails", "sleep 1; exit 4"), "fails could not open it (exit code 4)"},
      {opener("works", "sleep 1; exit 0"), ""},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    struct Told {
      std::mutex mutex;
      std::vector<std::string> texts;
    };
    auto told = std::make_shared<Told>();
    LinuxPlatform platform(c.opener, "/proc/self/mounts", std::chrono::milliseconds(100));
    EXPECT_TRUE(platform.open_folder(dir.path(), [told](const std::string& text) {
      std::lock_guard lock(told->mutex);
      told->texts.push_back(text);
    })) << c.opener;
    const auto texts = [&] {
      std::lock_guard lock(told->mutex);
      return told->texts;
    };
    const auto logged = [&] { return capture.messages(log::Level::warn, "vlt_launcher"); };
    if (c.failure.empty()) {
      std::this_thread::sleep_for(2s);
      EXPECT_TRUE(texts().empty());
      EXPECT_TRUE(logged().empty());
      continue;
    }
    for (int i = 0; i < 600 && texts().empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(texts(), std::vector<std::string>{c.failure}) << c.opener;
    EXPECT_EQ(logged(), std::vector<std::string>{fmt::format("could not open {}: {}",
                                                             dir.path().string(), c.failure)})
        << c.opener;
  }
}

}  // namespace
}  // namespace vlt::app::linux_forms
