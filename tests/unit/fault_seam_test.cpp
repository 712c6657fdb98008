/*
 * Tests the filesystem fault seam, which can fail the k-th step of a given kind with an errno,
 * fail every step from k on, or end the process at a step. It also tests read_file's size limit
 * and remove_tree.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include "core/platform/fs.hpp"
#include "tests/support/fault_guard.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::core::platform {
namespace {

using test::FaultGuard;

TEST(FaultSeamTest, FailsTheKthStepOfAKind) {
  FaultGuard guard;
  test::TempDir dir;
  // Faults the second mkdir with EACCES, so the first one succeeds.
  set_fault({FileStep::mkdir, 2, EACCES});
  EXPECT_TRUE(make_dir(dir / "a"));
  auto second = make_dir(dir / "b");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EACCES);
  EXPECT_FALSE(path_exists(dir / "b"));
  EXPECT_TRUE(make_dir(dir / "c"));  // only the one step fails
  EXPECT_TRUE(rename_path(dir / "c", dir / "d"));
  // The count reads 3 after three mkdir calls and one rename.
  EXPECT_EQ(counted_steps(), 3u);
}

TEST(FaultSeamTest, RepeatFailsEveryStepFromK) {
  FaultGuard guard;
  test::TempDir dir;
  test::write_text(dir / "f", "x");
  // The fifth field turns on repeat, so every rename from the first one on fails with EBUSY until
  // clear_fault.
  set_fault({FileStep::rename, 1, EBUSY, false, true});
  EXPECT_FALSE(rename_path(dir / "f", dir / "g"));
  EXPECT_FALSE(rename_path(dir / "f", dir / "g"));
  clear_fault();
  EXPECT_TRUE(rename_path(dir / "f", dir / "g"));
}

TEST(FaultSeamTest, CrashEndsTheProcessAtTheStep) {
  test::TempDir dir;
  // No step kind means any step counts. The second make_dir ends the child with
  // kInjectedCrashExitCode before the folder two is made, so _Exit(0) is reached only if no crash
  // happened.
  EXPECT_EXIT(
      {
        set_fault({std::nullopt, 2, 0, true});
        (void)make_dir(dir / "one");
        (void)make_dir(dir / "two");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(kInjectedCrashExitCode), "");
  // The parent process sees the folder the child made before the crash and not the one after it.
  EXPECT_TRUE(path_exists(dir / "one"));
  EXPECT_FALSE(path_exists(dir / "two"));
}

TEST(FsTest, ReadFileLimitAndRemoveTree) {
  test::TempDir dir;
  test::write_text(dir / "t/a/b", "12345");
  EXPECT_EQ(*read_file(dir / "t/a/b", 5), "12345");
  // A file exactly at the limit is read, and one byte over the limit fails with EFBIG.
  auto big = read_file(dir / "t/a/b", 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, EFBIG);
  // A file whose size is not known beforehand (reported as 0) is read to its
  // end, within the limit.
  auto status = read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("\nVmRSS:"), std::string::npos);
  auto capped = read_file("/proc/self/status", 10);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().code, EFBIG);
  EXPECT_TRUE(remove_tree(dir / "t"));
  EXPECT_FALSE(path_exists(dir / "t"));
  // Removing a tree that no longer exists still succeeds.
  EXPECT_TRUE(remove_tree(dir / "t"));
}

}  // namespace
}  // namespace vlt::core::platform
