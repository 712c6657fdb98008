// scripts/bootstrap on a machine whose package manager is busy (a fresh
// machine often updates itself at boot): it waits for the other one's lock,
// saying so, instead of failing at once. apt-get runs for real on a package
// tree of the test's own (APT_CONFIG), its install step recorded instead of
// run; one package is reported missing so that the script reaches apt-get.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::test {
namespace {

namespace fs = std::filesystem;

bool wait_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void write_tool(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

struct BootstrapTest : ::testing::Test {
  BootstrapTest() {
    // The package tree apt-get sees: no sources, nothing installed.
    write_text(dir / "apt.conf", fmt::format("Dir \"{}/\";\n", root.string()));
    for (const char* d : {"etc/apt/apt.conf.d", "etc/apt/sources.list.d", "etc/apt/preferences.d",
                          "var/lib/apt/lists/partial", "var/cache/apt/archives/partial"})
      fs::create_directories(root / d);
    write_text(root / "etc/apt/sources.list", "");
    write_text(root / "var/lib/dpkg/status", "");
    // Every package installed but one; sudo as for a user who is not root.
    write_tool(bin / "dpkg-query",
               "[ \"$3\" = minisign ] && exit 1\nprintf 'install ok installed'");
    write_tool(bin / "sudo", "exec \"$@\"");
    // apt-get notes each call; `update` is the real one, `install` only noted.
    write_tool(bin / "apt-get", fmt::format("echo \"$*\" >>'{}'\n"
                                            "case \" $* \" in *' update '*) exec /usr/bin/apt-get "
                                            "\"$@\" ;; esac",
                                            calls.string()));
  }

  std::vector<std::string> env() const {
    return environment(
        {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"APT_CONFIG", (dir / "apt.conf").string()}},
        {"SUDO_ASKPASS"});
  }
  std::string calls_made() const { return fs::exists(calls) ? read_text(calls) : ""; }

  TempDir dir;
  fs::path root = dir / "root", bin = dir / "bin", calls = dir / "apt-get.calls";
};

const char* const kCalls =
    "-o DPkg::Lock::Timeout=600 update -qq\n"
    "-o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends minisign\n";

TEST_F(BootstrapTest, InstallsWhatIsMissingAndNothingWhenNothingIs) {
  const fs::path script = fs::path(VLT_SOURCE_DIR) / "scripts/bootstrap";
  const auto r = run_process(script, {}, env());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(calls_made(), kCalls);

  // The fast way: everything there, apt-get never asked.
  fs::remove(calls);
  write_tool(bin / "dpkg-query", "printf 'install ok installed'");
  const auto again = run_process(script, {}, env());
  EXPECT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(again.output, "");
  EXPECT_EQ(calls_made(), "");
}

// While this test process holds one of the package manager's locks, the
// script says it waits for it, runs no apt-get, and goes on once the lock is
// let go.
TEST_F(BootstrapTest, WaitsForAnotherPackageManagersLockSayingSo) {
  const fs::path script = fs::path(VLT_SOURCE_DIR) / "scripts/bootstrap";
  const std::string waiting =
      fmt::format("scripts/bootstrap: waiting for another package manager (pid {}, ", ::getpid());
  for (const char* lock : {"var/lib/apt/lists/lock", "var/cache/apt/archives/lock",
                           "var/lib/dpkg/lock-frontend", "var/lib/dpkg/lock"}) {
    SCOPED_TRACE(lock);
    fs::remove(calls);
    const int fd = ::open((root / lock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &held), 0);

    const fs::path out = dir / "bootstrap.out";
    const pid_t pid = start_process(script, {}, env(), out, true);
    int status = 0;
    const auto ended = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
    bool done = false;
    const bool said = wait_until([&] {
      done = done || ended();
      return done || read_text(out).find(waiting) != std::string::npos;
    });
    EXPECT_TRUE(said && !done) << "it did not wait; it said:\n" << read_text(out);
    EXPECT_EQ(calls_made(), "") << "apt-get ran while the lock was held";

    ::close(fd);  // the lock goes with it
    if (!done) {
      const bool finished = wait_until([&] { return ended(); });
      if (!finished) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
      EXPECT_TRUE(finished) << "it did not go on once the lock was free; it said:\n"
                            << read_text(out);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_text(out);
    EXPECT_EQ(calls_made(), kCalls);
  }
}

}  // namespace
}  // namespace vlt::test
