// The flushes of the files the download stages, beside it: each added file is
// flushed once, and a failure is kept for the file it belongs to (the commit
// reports it).

#include "core/engine/staged_flushes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "core/platform/fs.hpp"
#include "tests/support/fault_guard.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

platform::Fd open_written(const test::TempDir& dir, std::size_t i) {
  const auto path = dir / ("f" + std::to_string(i));
  test::write_text(path, "staged");
  return platform::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(StagedFlushesTest, EachAddedFileIsFlushedAndAFailureStaysWithItsFile) {
  test::TempDir dir;
  // One thread flushes in the order added; none flushes on the adding thread.
  for (const std::size_t threads : {std::size_t{0}, std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(threads);
    test::FaultGuard guard;
    platform::set_fault({platform::FileStep::flush, 2, EIO});
    StagedFlushes flushes(6, threads);
    for (std::size_t i : {0, 1, 3, 4}) flushes.add(i, open_written(dir, i));
    flushes.finish();
    EXPECT_EQ(platform::counted_steps(), 4u);
    std::size_t failed = 0;
    for (std::size_t i = 0; i < 6; ++i) {
      const bool added = i != 2 && i != 5;
      if (auto e = flushes.failure(i)) {
        ++failed;
        EXPECT_TRUE(added) << i;
        EXPECT_FALSE(flushes.flushed(i)) << i;
        EXPECT_EQ(e->kind(), ErrorKind::io);
        if (threads <= 1) {
          EXPECT_EQ(i, 1u);
        }
      } else {
        EXPECT_EQ(flushes.flushed(i), added) << i;
      }
    }
    EXPECT_EQ(failed, 1u);
  }
}

}  // namespace
}  // namespace vlt::core
