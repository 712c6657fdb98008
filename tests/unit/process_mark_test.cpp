// The mark by which a test finds the processes it started: it reaches what they start in turn,
// also in a session of their own, and never another process, whatever its command line says.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::test {
namespace {

bool alive(pid_t pid) {
  for (const auto& p : running_processes())
    if (p.pid == pid) return p.state != 'Z';
  return false;
}

TEST(ProcessMarkTest, EndsWhatCarriesItAndNothingElse) {
  TempDir dir;
  ProcessMark mark;
  // A decoy outside the mark whose command line holds the mark's own value.
  const pid_t decoy = start_process("sh", {"-c", "exec sleep 600", mark.value()}, environment(),
                                    dir / "decoy.out", true);
  // Marked: a shell, its child, and a grandchild that leaves for a session of its own.
  const pid_t ours = start_process(
      "sh",
      {"-c", "sleep 600 & setsid sleep 600 & echo started >\"$0\"; wait", (dir / "ready").string()},
      mark.environment(), dir / "ours.out", true);
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       mark.running().size() < 3u && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(mark.running().size(), 3u) << "waited for the marked shell and its two sleeps";
  EXPECT_EQ(std::ranges::count(mark.running(), decoy), 0);
  // A signal by the mark reaches only what carries it.
  EXPECT_FALSE(mark.signal(decoy, SIGSTOP));
  EXPECT_TRUE(mark.signal(ours, SIGCONT));

  EXPECT_TRUE(mark.end_all());
  EXPECT_EQ(wait_child_within(ours, std::chrono::seconds(30)) & 0x7f, SIGKILL);
  EXPECT_EQ(mark.running(), std::vector<pid_t>{});
  EXPECT_TRUE(alive(decoy)) << "the decoy was ended";
  ::kill(decoy, SIGKILL);
  wait_child_within(decoy, std::chrono::seconds(30));
}

}  // namespace
}  // namespace vlt::test
