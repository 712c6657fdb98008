/*
 * Checks the probes in core/ops/probes: normalize_for_prefix, the text form in which
 * find_running_processes compares paths; the running-process search over a table of per-pid
 * folders, each with an "exe" link; and the free-space and metered-connection queries, which a set
 * VLT_FAKE_FREE_BYTES or VLT_FAKE_METERED can answer instead. Fake process tables are built in a
 * temporary folder and passed in as the root to scan.
 */
#include "core/ops/probes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;

TEST(NormalizeForPrefixTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Games\\Ironmarch", "c:\\games\\ironmarch\\"},
      {"C:/Games/Ironmarch/", "c:\\games\\ironmarch\\"},
      {"\\\\?\\C:\\Games\\Ironmarch", "c:\\games\\ironmarch\\"},
      {"\\\\?\\\\\\?\\X", "x\\"},
      {"/home/Ann/Games/", "\\home\\ann\\games\\"},
      {"", "\\"},
      {"\xC3\x89t\xE9", "\xC3\x89t\xEF\xBF\xBD\\"},  // only ASCII is lowered; a bad byte is U+FFFD
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_for_prefix(in), want) << in;
}

class FakeProcTest : public ::testing::Test {
 protected:
  // Each fake process is a folder named by its pid holding an "exe" symlink to the executable it
  // reports.
  void add(const std::string& pid, const fs::path& exe) {
    fs::create_directories(dir_ / "proc" / pid);
    fs::create_symlink(exe, dir_ / "proc" / pid / "exe");
  }
  std::vector<std::uint32_t> pids(const fs::path& game) {
    std::vector<std::uint32_t> out;
    for (const auto& p : find_running_processes(game, dir_ / "proc")) out.push_back(p.pid);
    std::sort(out.begin(), out.end());
    return out;
  }
  test::TempDir dir_;
};

TEST_F(FakeProcTest, MatchesOnlyInsideTheFolderIgnoringCaseAndSeparators) {
  add("101", "/games/Ironmarch/bin/game.x86_64");
  add("102", "/games/Ironmarch2/game");
  add("103", "/games/Iron");
  add("self", "/games/Ironmarch/bin/game.x86_64");  // not a process id
  fs::create_directories(dir_ / "proc/104");        // no readable executable
  for (const char* folder : {"/games/Ironmarch", "/games/IRONMARCH", "/games/Ironmarch/",
                             "\\\\?\\/games/Ironmarch", "\\games\\ironmarch"}) {
    EXPECT_EQ(pids(folder), std::vector<std::uint32_t>{101}) << folder;
  }
  // The closing backslash makes the comparison folder-wise: "\games\iron\" is a prefix of neither
  // Ironmarch path but is of 103's own normalized exe, while "/games/Ironm" matches nothing.
  EXPECT_TRUE(pids("/games/Iron").size() == 1 && pids("/games/Iron")[0] == 103);
  EXPECT_TRUE(pids("/games/Ironm").empty());
  const auto found = find_running_processes("/games/ironmarch", dir_ / "proc");
  ASSERT_EQ(found.size(), 1u);
  // The exe comes back as the link names it, not in normalized form.
  EXPECT_EQ(found[0].exe, fs::path("/games/Ironmarch/bin/game.x86_64"));  // as reported
}

TEST_F(FakeProcTest, FolderNamedThroughALinkStillMatches) {
  fs::create_directories(dir_ / "real/bin");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  add("7", dir_ / "real/bin/game");
  // The folder is named through a link while the exe names the real path, so they match only once
  // the link is resolved.
  EXPECT_EQ(pids(dir_ / "link"), std::vector<std::uint32_t>{7});
}

TEST(FindRunningProcessesTest, FindsThisTestProgram) {
  char buf[4096];
  // readlink does not end the buffer with a NUL, so n alone gives the length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  const fs::path exe(std::string(buf, static_cast<std::size_t>(n)));
  // With no root given, the live process table is searched, and this test's own pid must be among
  // the processes under its folder.
  const auto found = find_running_processes(exe.parent_path());
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const RunningProcess& p) {
    return p.pid == static_cast<std::uint32_t>(::getpid());
  }));
}

TEST(FreeDiskSpaceTest, FakeValueTable) {
  // A valid fake is an optional leading '+' then decimal digits only, with no spaces or exponent,
  // up to UINT64_MAX; one past it overflows and gives no value.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"1000", 1000},
      {"+1000", 1000},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"abc", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    platform::MapEnv env{{"VLT_FAKE_FREE_BYTES", value}};
    EXPECT_EQ(fake_free_bytes(env), want) << '"' << value << '"';
  }
  platform::MapEnv env{{"VLT_FAKE_FREE_BYTES", "1000"}};
  // A valid fake answers even for a path that does not exist.
  EXPECT_EQ(free_disk_space("/no/such/place", env), 1000u);
}

TEST(FreeDiskSpaceTest, NearestExistingAncestorIsAsked) {
  test::TempDir dir;
  const platform::MapEnv env{{"VLT_FAKE_FREE_BYTES", "abc"}};  // ignored
  // "abc" is not a valid fake, so the real query runs; "not/yet/there" is missing, so the nearest
  // existing folder, the temporary one, is asked.
  const std::uint64_t deep = free_disk_space(dir / "not/yet/there", env);
  const std::uint64_t real = fs::space(dir.path()).available;
  EXPECT_NE(deep, kUnknownFreeSpace);
  const std::uint64_t diff = deep > real ? deep - real : real - deep;
  // Free space may shift between the two queries, so a gap under 1 GiB (1 << 30 bytes) passes.
  EXPECT_LT(diff, std::uint64_t{1} << 30);
}

TEST(MeteredTest, FakeValueDecidesAlone) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true}, {"0", false}, {"true", false}, {"", false}, {" 1", false}, {"11", false}};
  for (const auto& [value, want] : cases) {
    platform::MapEnv env{{"VLT_FAKE_METERED", value}};
    EXPECT_EQ(is_metered_connection(env), want) << '"' << value << '"';
  }
}

TEST(MeteredTest, DesktopMonitorAnswersWithoutFailing) {
  // Whatever the machine's connection, the query itself must come back.
  const bool first = is_metered_connection(platform::MapEnv{});
  EXPECT_EQ(first, is_metered_connection(platform::MapEnv{}));
}

}  // namespace
}  // namespace vlt::core
