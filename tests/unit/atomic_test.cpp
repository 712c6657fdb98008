/*
 * Exercises rename retry, atomic file writes, RFC 3339 time formatting and empty-folder pruning
 * against real files in a temporary folder. A fault can be armed on one platform file step to make
 * it fail with a chosen errno, and FaultGuard holds that state for one test. RecordingSleeper
 * replaces the real wait, so tests see the back-off delays and can lift the fault after a set
 * number of waits, which acts as a target that is busy for a while. Each test checks the error
 * kind and its text prefix, and also the files left on disk.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <vector>

#include "core/durable.hpp"
#include "core/ops/game_dir.hpp"
#include "core/platform/fs.hpp"
#include "core/timestamp.hpp"
#include "tests/support/fault_guard.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;
using platform::FileStep;

using test::FaultGuard;

// Records each requested wait in milliseconds instead of sleeping. fn() captures this, so the
// sleeper must outlive every use of the returned Sleeper, including one installed process-wide
// with set_rename_sleeper.
struct RecordingSleeper {
  // After `clear_after` waits the injected fault is lifted (0: never).
  explicit RecordingSleeper(std::size_t clear_after = 0) : clear_after(clear_after) {}
  std::size_t clear_after;
  std::vector<long> waits;
  Sleeper fn() {
    return [this](std::chrono::milliseconds ms) {
      waits.push_back(static_cast<long>(ms.count()));
      // Lifting the fault on exactly the Nth wait lets the next attempt succeed. With clear_after
      // 3 there are three failed renames, waits of 100, 200 and 300, then success.
      if (clear_after != 0 && waits.size() == clear_after) platform::clear_fault();
    };
  }
};

// An ASSERT in a void helper only returns from the helper, so a failed open skips the pruning but
// lets the test go on.
void prune(const fs::path& root) {
  auto dir = platform::Dir::open(root);
  ASSERT_TRUE(dir);
  prune_empty_dirs(*dir);
}

TEST(RenameWithRetryTest, BusyThreeTimesThenSucceeds) {
  FaultGuard guard;
  test::TempDir dir;
  test::write_text(dir / "src", "new");
  test::write_text(dir / "dst", "old");
  RecordingSleeper sleeper(3);
  // The fault stays in effect across attempts until it is cleared. The next test shows this with
  // twelve counted rename steps from a single set_fault.
  platform::set_fault({FileStep::rename, 1, EBUSY, false, true});
  ASSERT_TRUE(rename_with_retry(dir / "src", dir / "dst", sleeper.fn()));
  // Each successive wait is 100 ms longer than the one before.
  EXPECT_EQ(sleeper.waits, (std::vector<long>{100, 200, 300}));
  EXPECT_EQ(test::read_text(dir / "dst"), "new");
  EXPECT_FALSE(fs::exists(dir / "src"));
}

TEST(RenameWithRetryTest, AlwaysBusyGivesUpAfterTwelveAttempts) {
  FaultGuard guard;
  test::TempDir dir;
  test::write_text(dir / "src", "new");
  test::write_text(dir / "dst", "old");
  // Both errno values count as a locked file. The same src and dst can be reused on each pass
  // because a failed rename leaves both files unchanged.
  for (int err : {EBUSY, ETXTBSY}) {
    SCOPED_TRACE(err);
    RecordingSleeper sleeper;
    platform::set_fault({FileStep::rename, 1, err, false, true});
    auto r = rename_with_retry(dir / "src", dir / "dst", sleeper.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(platform::counted_steps(), 12u);
    // Twelve attempts give twelve waits, so a wait also follows the final failed attempt before it
    // gives up.
    EXPECT_EQ(sleeper.waits,
              (std::vector<long>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200}));
    EXPECT_EQ(r.error().kind(), ErrorKind::fileLocked);
    // rfind(prefix, 0) == 0 is a starts-with test. The message names the destination, not the
    // source.
    EXPECT_EQ(r.error().text().rfind("move " + (dir / "dst").string() + ": ", 0), 0u)
        << r.error().text();
    EXPECT_EQ(test::read_text(dir / "src"), "new");
    EXPECT_EQ(test::read_text(dir / "dst"), "old");
  }
}

// Only lock errors are retried. A missing source maps to io and EACCES maps to permissionDenied,
// each after one attempt and with no wait.
TEST(RenameWithRetryTest, OtherFailuresAreNotRetried) {
  FaultGuard guard;
  test::TempDir dir;
  RecordingSleeper sleeper;
  auto missing = rename_with_retry(dir / "nothing", dir / "dst", sleeper.fn());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::io);
  EXPECT_TRUE(sleeper.waits.empty());

  test::write_text(dir / "src", "x");
  platform::set_fault({FileStep::rename, 1, EACCES, false, true});
  auto denied = rename_with_retry(dir / "src", dir / "dst", sleeper.fn());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), ErrorKind::permissionDenied);
  EXPECT_EQ(platform::counted_steps(), 1u);
  EXPECT_TRUE(sleeper.waits.empty());
}

TEST(RenameWithRetryTest, ProcessSleeperReachesDeepCallers) {
  FaultGuard guard;
  test::TempDir dir;
  RecordingSleeper sleeper(1);
  // write_file_atomic takes its wait from the process-wide sleeper. The previous sleeper is kept
  // so it can be put back before this test's RecordingSleeper goes out of scope.
  auto old = set_rename_sleeper(sleeper.fn());
  platform::set_fault({FileStep::rename, 1, EBUSY, false, true});
  EXPECT_TRUE(write_file_atomic(dir / "installed.json", "{}"));
  set_rename_sleeper(old);
  EXPECT_EQ(sleeper.waits, std::vector<long>{100});
  EXPECT_EQ(test::read_text(dir / "installed.json"), "{}");
}

TEST(WriteFileAtomicTest, TemporaryNames) {
  // The temporary name replaces the last extension with .tmp, and a name with no extension gets
  // .tmp appended. For example, manifest.json.sig becomes manifest.json.tmp.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"installed.json", "installed.tmp"},
      {"manifest.json.sig", "manifest.json.tmp"},
      {"job-manifest.json.sig", "job-manifest.json.tmp"},
      {"lock", "lock.tmp"},
  };
  for (const auto& [target, tmp] : cases)
    EXPECT_EQ(atomic_temp_path(fs::path("/g/.vlt") / target), fs::path("/g/.vlt") / tmp);
}

TEST(WriteFileAtomicTest, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  test::write_text(dir / "manifest.json", "manifest");
  test::write_text(dir / "manifest.json.sig", "old sig");
  ASSERT_TRUE(write_file_atomic(dir / "manifest.json.sig", "new sig"));
  EXPECT_EQ(test::read_text(dir / "manifest.json.sig"), "new sig");
  EXPECT_EQ(test::read_text(dir / "manifest.json"), "manifest");
  EXPECT_FALSE(fs::exists(dir / "manifest.json.tmp"));
  // Confirms that the temporary name for manifest.json.sig is not the one that manifest.json
  // itself would use.
  EXPECT_FALSE(fs::exists(dir / "manifest.tmp"));
}

TEST(WriteFileAtomicTest, FailuresKeepTheOldTarget) {
  FaultGuard guard;
  test::TempDir dir;
  test::write_text(dir / "manifest.json.sig", "old sig");

  // A failed write leaves the target untouched but leaves the temporary file behind.
  platform::set_fault({FileStep::write, 1, ENOSPC});
  auto full = write_file_atomic(dir / "manifest.json.sig", "new sig");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), ErrorKind::diskFull);
  EXPECT_EQ(test::read_text(dir / "manifest.json.sig"), "old sig");
  EXPECT_TRUE(fs::exists(dir / "manifest.json.tmp"));

  platform::set_fault({FileStep::flush, 1, EIO});
  auto unflushed = write_file_atomic(dir / "manifest.json.sig", "new sig");
  ASSERT_FALSE(unflushed);
  // A flush failure is reported under the same "write state: " prefix as other preparation
  // failures.
  EXPECT_EQ(unflushed.error().text().rfind("write state: ", 0), 0u);
  EXPECT_EQ(test::read_text(dir / "manifest.json.sig"), "old sig");

  // EIO on rename is not a lock error, so there is no retry. The new content stays in the
  // temporary file.
  platform::set_fault({FileStep::rename, 1, EIO});
  auto moved = write_file_atomic(dir / "manifest.json.sig", "new sig");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), ErrorKind::io);
  EXPECT_EQ(moved.error().text().rfind("move ", 0), 0u);
  EXPECT_EQ(test::read_text(dir / "manifest.json.sig"), "old sig");
  EXPECT_EQ(test::read_text(dir / "manifest.json.tmp"), "new sig");

  // The next good write truncates the stale temporary file.
  platform::clear_fault();
  ASSERT_TRUE(write_file_atomic(dir / "manifest.json.sig", "s"));
  EXPECT_EQ(test::read_text(dir / "manifest.json.sig"), "s");
  EXPECT_FALSE(fs::exists(dir / "manifest.json.tmp"));
}

// The opened-folder forms: a link at the target's name is replaced as itself,
// what it pointed to is never written; a busy target is waited out the same way.
TEST(WriteFileAtomicTest, OpenedFolderFormNeverWritesThroughALink) {
  FaultGuard guard;
  test::TempDir dir;
  fs::create_directories(dir / "vlt");
  test::write_text(dir / "outside.json", "outside");
  // The target name is a symlink that points out of the vlt folder.
  fs::create_symlink(dir / "outside.json", dir / "vlt/installed.json");
  auto vlt = platform::Dir::open(dir / "vlt");
  ASSERT_TRUE(vlt);
  RecordingSleeper sleeper(1);
  auto old = set_rename_sleeper(sleeper.fn());
  platform::set_fault({FileStep::rename, 1, EBUSY, false, true});
  // The opened-folder form takes a name relative to the Dir handle rather than a full path.
  EXPECT_TRUE(write_file_atomic(*vlt, "installed.json", "{}"));
  set_rename_sleeper(old);
  EXPECT_EQ(sleeper.waits, std::vector<long>{100});
  EXPECT_FALSE(fs::is_symlink(dir / "vlt/installed.json"));
  EXPECT_EQ(test::read_text(dir / "vlt/installed.json"), "{}");
  EXPECT_EQ(test::read_text(dir / "outside.json"), "outside");
  EXPECT_FALSE(fs::exists(dir / "vlt/installed.tmp"));

  // A link where the temporary file goes is not written through either: it
  // is a stale temporary file, replaced as itself.
  fs::create_symlink(dir / "outside.json", dir / "vlt/manifest.tmp");
  EXPECT_TRUE(write_file_atomic(*vlt, "manifest.json", "m"));
  EXPECT_EQ(test::read_text(dir / "vlt/manifest.json"), "m");
  // symlink_status looks at the link itself, so this proves that the link at the temporary name is
  // gone and that its target was not what got checked.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "vlt/manifest.tmp")));
  EXPECT_EQ(test::read_text(dir / "outside.json"), "outside");

  // Moving into a subfolder that does not exist fails. The message joins the Dir's path with the
  // relative name to give a full destination path.
  auto moved = rename_with_retry(*vlt, "installed.json", *vlt, "missing/x.json");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text().rfind("move " + (dir / "vlt/missing/x.json").string(), 0), 0u);
}

// A missing parent folder is reported as io under "write state: ", and the folder is not created.
TEST(WriteFileAtomicTest, MissingFolderIsWriteState) {
  test::TempDir dir;
  auto r = write_file_atomic(dir / "no/installed.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::io);
  EXPECT_EQ(r.error().text().rfind("write state: ", 0), 0u) << r.error().text();
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(Rfc3339Test, UtcWholeSecondsWithZ) {
  using namespace std::chrono;
  // The 999 ms are dropped: output is truncated to whole seconds, not rounded.
  const auto t = sys_days{2024y / 11 / 5} + 9h + 30min + 0s + 999ms;
  EXPECT_EQ(format_rfc3339(t), "2024-11-05T09:30:00Z");
  EXPECT_EQ(format_rfc3339(sys_days{1999y / 12 / 31} + 23h + 59min + 59s), "1999-12-31T23:59:59Z");
  // The current time can only be checked for its shape.
  EXPECT_TRUE(std::regex_match(now_rfc3339(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

// Removal goes bottom-up, so c, then b, then a go in one pass. The root is kept even when it ends
// up empty.
TEST(PruneEmptyDirsTest, RemovesEmptyFoldersBottomUp) {
  test::TempDir dir;
  const fs::path root = dir / "game";
  fs::create_directories(root / "a/b/c");
  fs::create_directories(root / "d");
  prune(root);
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_FALSE(fs::exists(root / "d"));

  fs::create_directories(root / "a/b/c");
  fs::create_directories(root / "d");
  test::write_text(root / "a/b/file", "x");
  // Here b holds a file, so only c is removed, while a and b stay.
  prune(root);
  EXPECT_FALSE(fs::exists(root / "a/b/c"));
  EXPECT_TRUE(fs::exists(root / "a/b/file"));
  EXPECT_FALSE(fs::exists(root / "d"));
}

// Links are neither followed nor removed. Following them would have pruned outside/empty/deeper,
// and sub survives because the link keeps it non-empty.
TEST(PruneEmptyDirsTest, NeverFollowsALinkOutOfTheFolder) {
  test::TempDir dir;
  const fs::path root = dir / "game";
  fs::create_directories(dir / "outside/empty/deeper");
  fs::create_directories(root / "sub");
  fs::create_directory_symlink(dir / "outside", root / "sub/link");
  fs::create_directory_symlink(dir / "outside/empty", root / "direct");
  prune(root);
  EXPECT_TRUE(fs::is_directory(dir / "outside/empty/deeper"));
  EXPECT_TRUE(fs::is_symlink(root / "sub/link"));
  EXPECT_TRUE(fs::is_symlink(root / "direct"));
  EXPECT_TRUE(fs::is_directory(root / "sub"));
}

}  // namespace
}  // namespace vlt::core
