#include "app/manifest_summaries.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace vlt::app {
namespace {

namespace fs = std::filesystem;

std::string manifest_with_note(std::string_view note) {
  return fmt::format(
      R"({{"schemaVersion":1,"gameId":"irm","channel":"stable","buildId":12,"version":"1.2",)"
      R"("releasedAt":"t","launch":{{"exe":"bin/game"}},"installSizeBytes":0,)"
      R"("downloadSizeBytes":0,"files":[],"releaseNotes":["{}"],)"
      R"("requires":{{"redistributables":[{{"id":"vcredist-x64","name":"Runtime",)"
      R"("installer":"r/setup","args":[]}}]}}}})",
      note);
}

std::int64_t ctime_ns(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// Writes over the file's own bytes, keeping its inode and size.
void overwrite_in_place(const fs::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

class ManifestSummariesTest : public ::testing::Test {
 protected:
  ManifestSummariesTest() {
    fs::create_directories(vlt_path());
    auto opened = core::platform::Dir::open(vlt_path());
    EXPECT_TRUE(opened);
    if (opened) vlt_ = std::move(*opened);
  }

  fs::path vlt_path() const { return dir_ / ".vlt"; }
  fs::path manifest() const { return vlt_path() / "manifest.json"; }
  // Replaced as the engine replaces it: a new file renamed over the old one.
  void replace(std::string_view text) {
    test::write_text(vlt_path() / "manifest.tmp", text);
    fs::rename(vlt_path() / "manifest.tmp", manifest());
  }
  std::optional<std::string> note() {
    auto summary = summaries_.read("irm", vlt_);
    if (!summary) return std::nullopt;
    return summary->release_notes.empty() ? std::string() : summary->release_notes.front();
  }

  test::TempDir dir_;
  core::platform::Dir vlt_;
  // The time of each reading, as file time stamps count it.
  std::atomic<std::int64_t> now_ns_{0};
  ManifestSummaries summaries_{[this] { return now_ns_.load(); }};
};

// Read once and kept while the file stays as it was; a replaced file, a
// touched one, one that no longer parses and a missing one are read again.
TEST_F(ManifestSummariesTest, AManifestIsReadAgainOnlyWhenItsFileChanged) {
  replace(manifest_with_note("first"));
  // Every reading below begins long after the file's last change.
  now_ns_ = ctime_ns(manifest()) + 3'600'000'000'000;
  auto summary = summaries_.read("irm", vlt_);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->release_notes, std::vector<std::string>{"first"});
  ASSERT_EQ(summary->requires_.redistributables.size(), 1u);
  EXPECT_EQ(summary->requires_.redistributables[0].name, "Runtime");
  EXPECT_EQ(summaries_.reads(), 1u);
  EXPECT_EQ(note(), "first");
  EXPECT_EQ(note(), "first");
  EXPECT_EQ(summaries_.reads(), 1u);

  replace(manifest_with_note("second"));
  EXPECT_EQ(note(), "second");
  EXPECT_EQ(summaries_.reads(), 2u);
  EXPECT_EQ(note(), "second");
  EXPECT_EQ(summaries_.reads(), 2u);

  // New time stamps, same bytes: read again all the same.
  const struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, manifest().c_str(), times, 0), 0);
  EXPECT_EQ(note(), "second");
  EXPECT_EQ(summaries_.reads(), 3u);

  replace("{broken");
  EXPECT_EQ(note(), std::nullopt);
  EXPECT_EQ(note(), std::nullopt);
  EXPECT_EQ(summaries_.reads(), 4u);

  fs::remove(manifest());
  EXPECT_EQ(note(), std::nullopt);
  replace(manifest_with_note("third"));
  EXPECT_EQ(note(), "third");
  EXPECT_EQ(summaries_.reads(), 5u);
}

// A file written in place right after it was read may keep every time stamp
// it had (they move in steps of the kernel's clock tick): it is read again
// until a reading begins well after its last change, and so never served
// stale.
TEST_F(ManifestSummariesTest, AFileReadJustAfterItsChangeIsReadAgainUntilItSettles) {
  replace(manifest_with_note("aaaa"));
  const std::int64_t changed = ctime_ns(manifest());
  now_ns_ = changed + 1'000'000;  // a millisecond after the change
  EXPECT_EQ(note(), "aaaa");
  overwrite_in_place(manifest(), manifest_with_note("bbbb"));
  EXPECT_EQ(note(), "bbbb");
  overwrite_in_place(manifest(), manifest_with_note("cccc"));
  EXPECT_EQ(note(), "cccc");
  EXPECT_EQ(summaries_.reads(), 3u);

  // Read well after the last change: kept from then on.
  now_ns_ = ctime_ns(manifest()) + 10'000'000'000;
  EXPECT_EQ(note(), "cccc");
  EXPECT_EQ(note(), "cccc");
  EXPECT_EQ(summaries_.reads(), 4u);
}

// Each game has its own entry.
TEST_F(ManifestSummariesTest, GamesAreKeptApart) {
  replace(manifest_with_note("irm's"));
  now_ns_ = ctime_ns(manifest()) + 3'600'000'000'000;
  EXPECT_EQ(note(), "irm's");
  auto other = summaries_.read("zed", vlt_);
  ASSERT_TRUE(other);
  EXPECT_EQ(summaries_.reads(), 2u);
  EXPECT_EQ(note(), "irm's");
  EXPECT_EQ(summaries_.reads(), 2u);
}

}  // namespace
}  // namespace vlt::app
