#include "core/settings.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform/env.hpp"
#include "core/platform/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

using platform::MapEnv;

TEST(SettingsTest, DefaultsAndInstallId) {
  const MapEnv env{{"HOME", "/home/u"}};
  const Settings s = default_settings(env);
  EXPECT_EQ(s.schema_version, 1u);
  EXPECT_EQ(s.consent, Consent{});
  EXPECT_FALSE(s.consent.accepted_at);
  EXPECT_TRUE(s.check_on_open);
  EXPECT_TRUE(s.background_download);
  EXPECT_FALSE(s.tray);
  EXPECT_FALSE(s.start_with_windows);
  EXPECT_FALSE(s.update_when_closed);
  EXPECT_EQ(s.bandwidth_limit, 0u);
  EXPECT_TRUE(s.pause_on_metered);
  EXPECT_EQ(s.quiet_hours, (QuietHours{false, 23, 7}));
  EXPECT_EQ(s.library_dir, "/home/u/.local/share/Veltrane/Games");
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.theme, "dark");
  EXPECT_FALSE(s.offline_mode);
  EXPECT_EQ(s.log_level, "info");
  EXPECT_TRUE(s.clean_previous_after_launch);
  EXPECT_EQ(s.launcher_channel, "stable");
  EXPECT_TRUE(s.games.empty());
  EXPECT_EQ(s.base_url, "");
  EXPECT_TRUE(s.notifications);
  EXPECT_FALSE(s.tour_seen);
  EXPECT_EQ(default_game_settings(), (GameSettings{"stable", true, ""}));

  ASSERT_EQ(s.install_id.size(), 32u);
  for (char c : s.install_id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  EXPECT_NE(default_settings(env).install_id, s.install_id);
  EXPECT_EQ(clone_settings(s), s);
}

struct FaultGuard {
  ~FaultGuard() { platform::clear_fault(); }
};

TEST(SaveAtomicTest, CreatesFoldersFlushesAndReplaces) {
  FaultGuard guard;
  test::TempDir dir;
  const auto path = dir / "a/b/settings.json";
  platform::set_fault({platform::FileStep::flush, 1000});  // counts flushes only
  ASSERT_TRUE(save_text_atomic(path, "{\n  \"x\": 1\n}"));
  EXPECT_EQ(platform::counted_steps(), 1u);
  EXPECT_EQ(test::read_text(path), "{\n  \"x\": 1\n}");
  ASSERT_TRUE(save_text_atomic(path, "{}"));
  EXPECT_EQ(test::read_text(path), "{}");
  EXPECT_FALSE(std::filesystem::exists(dir / "a/b/settings.tmp"));
}

TEST(SaveAtomicTest, AFailedStepKeepsTheOldFile) {
  struct Case {
    platform::FileStep step;
    int error;
    ErrorKind kind;
    bool tmp_left;
  };
  const std::vector<Case> cases = {
      {platform::FileStep::write, ENOSPC, ErrorKind::diskFull, true},
      {platform::FileStep::flush, EIO, ErrorKind::io, true},
      {platform::FileStep::rename, EBUSY, ErrorKind::fileLocked, true},
      {platform::FileStep::rename, EACCES, ErrorKind::permissionDenied, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    FaultGuard guard;
    test::TempDir dir;
    const auto path = dir / "state.json";
    test::write_text(path, "old");
    platform::set_fault({c.step, 1, c.error});
    auto r = save_text_atomic(path, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(test::read_text(path), "old");
    EXPECT_EQ(std::filesystem::exists(dir / "state.tmp"), c.tmp_left);
  }
  FaultGuard guard;
  test::TempDir dir;
  platform::set_fault({platform::FileStep::rename, 1, EIO});
  auto r = save_text_atomic(dir / "settings.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "settings: Input/output error (os error 5)");
}

TEST(SaveAtomicTest, ConcurrentSavesNeverInterleave) {
  test::TempDir dir;
  const auto path = dir / "state.json";
  const std::string a(200000, 'a'), b(300000, 'b');
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) continue;
      const std::string got = test::read_text(path);
      ASSERT_TRUE(got == a || got == b) << got.size();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(save_text_atomic(path, t % 2 ? a : b));
    });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
}

TEST(SaveAtomicTest, WaitsForTheLockHeldByAnotherProcess) {
  test::TempDir dir;
  const auto path = dir / "state.json";
  // A separate open file description stands for the other process.
  const int other = ::open((dir / "state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::thread saver([&] {
    EXPECT_TRUE(save_text_atomic(path, "{}"));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  EXPECT_FALSE(std::filesystem::exists(path));
  ::close(other);
  saver.join();
  EXPECT_EQ(test::read_text(path), "{}");
}

}  // namespace
}  // namespace vlt::core
