/*
 * Checks mark_first_launch_ok, which sets first_launch_ok in the installed-state record. When
 * clean-up is asked for, it also drops the record's previous build and deletes that build's backup
 * and the previous manifest. The repair backup and the current manifest stay. Each test starts
 * from a game folder whose record names previous build 11 with a backup on disk.
 */
#include "core/ops/first_launch.hpp"

#include <gtest/gtest.h>

#include "core/installed.hpp"
#include "core/platform/fs.hpp"
#include "tests/support/installed_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;

const char* kManifest =
    R"({"schemaVersion":1,"gameId":"irm","channel":"stable","buildId":12,"version":"1.2",)"
    R"("releasedAt":"t","launch":{"exe":"bin/game"},"installSizeBytes":0,"downloadSizeBytes":0,)"
    R"("files":[]})";

class FirstLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_text(dir_ / ".vlt/manifest.json", kManifest);
    test::write_text(dir_ / ".vlt/previous-manifest.json", "old manifest");
    test::write_text(dir_ / ".vlt/backup/11/bin/game", "old game");
    test::write_text(dir_ / ".vlt/backup/11/data/a.pak", "old pak");
    test::write_text(dir_ / ".vlt/repair-backup/x", "x");
    InstalledState s = test::sample_installed_state();
    s.previous = PreviousInfo{11, "stable", "1.1"};
    ASSERT_TRUE(write_installed_state(dir_.path(), s));
    before_ = s;
  }

  // Rereads the record from disk, so each check sees what was written rather than the fixture's
  // copy.
  InstalledState state() { return (*read_installed_state(dir_.path()).value()).state; }

  test::TempDir dir_;
  InstalledState before_;
};

TEST_F(FirstLaunchTest, WithoutCleanUpOnlyTheMarkChanges) {
  ASSERT_TRUE(mark_first_launch_ok(dir_.path(), false));
  InstalledState want = before_;
  want.first_launch_ok = true;
  EXPECT_EQ(state(), want);
  EXPECT_TRUE(fs::exists(dir_ / ".vlt/backup/11/bin/game"));
  EXPECT_TRUE(fs::exists(dir_ / ".vlt/previous-manifest.json"));
}

TEST_F(FirstLaunchTest, CleanUpDropsThePreviousBuild) {
  ASSERT_TRUE(mark_first_launch_ok(dir_.path(), true));
  InstalledState want = before_;
  want.first_launch_ok = true;
  want.previous.reset();
  EXPECT_EQ(state(), want);
  EXPECT_FALSE(fs::exists(dir_ / ".vlt/backup"));
  EXPECT_FALSE(fs::exists(dir_ / ".vlt/previous-manifest.json"));
  EXPECT_TRUE(fs::exists(dir_ / ".vlt/repair-backup/x"));
  EXPECT_TRUE(fs::exists(dir_ / ".vlt/manifest.json"));
}

// The checks run in the parent after the child is ended at its first unlink. They show that the
// record was rewritten, with the mark set and the previous build cleared, before any file was
// removed.
TEST_F(FirstLaunchTest, ACrashDuringTheCleanUpNeverLeavesARecordNamingAGoneBackup) {
  // End the process at the first deletion: the record must already be clear.
  EXPECT_EXIT(
      {
        platform::set_fault({platform::FileStep::unlink, 1, 0, true});
        (void)mark_first_launch_ok(dir_.path(), true);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(platform::kInjectedCrashExitCode), "");
  EXPECT_FALSE(state().previous);
  EXPECT_TRUE(state().first_launch_ok);
}

// With no installed record, the call still succeeds and creates no .vlt folder.
TEST(FirstLaunchNothingInstalledTest, WritesNothing) {
  test::TempDir dir;
  ASSERT_TRUE(mark_first_launch_ok(dir.path(), true));
  EXPECT_FALSE(fs::exists(dir / ".vlt"));
}

}  // namespace
}  // namespace vlt::core
