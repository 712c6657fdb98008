/*
 * Checks lock_game, which creates .vlt with mode 0700 and an exclusive lock on .vlt/lock. A second
 * attempt is busy, even from the same process. The lock is freed by unlock_game, by destroying the
 * handle, or by the holder dying. Programs started later do not inherit it, and a failure to
 * create .vlt is reported with context.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/ops/lock.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/temp_dir.hpp"

// The current environment passed to posix_spawn.
extern char** environ;

namespace vlt::core {
namespace {

namespace fs = std::filesystem;

TEST(GameLockTest, SecondLockIsBusyEvenInOneProcess) {
  test::TempDir dir;
  auto first = lock_game(dir.path());
  ASSERT_THAT(first, test::Succeeded());
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(fs::is_regular_file(dir / ".vlt/lock"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".vlt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = lock_game(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::busy);
  // A refused attempt must not release or replace the lock that is already held.
  EXPECT_TRUE(first->held());  // the failed attempt left the first lock alone

  unlock_game(*first);
  EXPECT_FALSE(first->held());
  auto third = lock_game(dir.path());
  EXPECT_TRUE(third);
}

TEST(GameLockTest, ClosingTheHandleFreesTheFolderAndTheFileIsKept) {
  test::TempDir dir;
  fs::create_directory(dir / ".vlt");
  test::write_text(dir / ".vlt/lock", "keep");
  {
    auto lock = lock_game(dir.path());
    ASSERT_TRUE(lock);
  }
  EXPECT_TRUE(lock_game(dir.path()));
  // The existing lock file is reused and never truncated.
  EXPECT_EQ(test::read_text(dir / ".vlt/lock"), "keep");  // never truncated
}

TEST(GameLockTest, KilledHolderFreesTheLock) {
  test::TempDir dir;
  // The pipe makes the parent wait until the child holds the lock, so the busy check cannot run
  // first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = lock_game(dir.path());
    const char ok = lock ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    // The child sleeps until it is killed, so the lock stays held.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, '1');
  auto busy = lock_game(dir.path());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), ErrorKind::busy);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // SIGKILL runs no clean-up code in the child, so the lock is freed only by the process ending.
  EXPECT_TRUE(lock_game(dir.path()));
}

TEST(GameLockTest, StartedProgramsDoNotInheritTheLock) {
  test::TempDir dir;
  auto lock = lock_game(dir.path());
  ASSERT_TRUE(lock);
  // The shell exits 0 when the lock's descriptor number is open in its own fd table. The expected
  // exit code 1 means the descriptor was closed across exec.
  const std::string probe = "[ -e /proc/$$/fd/" + std::to_string(lock->fd()) + " ]";
  const char* argv[] = {"/bin/sh", "-c", probe.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the lock descriptor reached the started program";
}

TEST(GameLockTest, UncreatableVltIsReported) {
  test::TempDir dir;
  test::write_text(dir / "file", "x");
  // A regular file stands where the game folder should be, so .vlt cannot be created under it.
  auto r = lock_game(dir / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("create .vlt: ", 0), 0u) << r.error().text();
}

}  // namespace
}  // namespace vlt::core
