/*
 * Checks verify_install_files, which reads a game folder's installed manifest and compares each
 * listed file's size and SHA-256 with what is on disk. It returns damaged and missing paths in
 * manifest order, with file and byte totals. Progress goes to a sink while files are read and ends
 * with a done report. A clean result stamps lastVerifiedAt into installed.json, while findings, a
 * held lock or a failed write leave the record untouched. The last test shows that the output does
 * not depend on the number of workers.
 */
#include "core/engine/verify.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "core/crypto/sha256.hpp"
#include "core/installed.hpp"
#include "core/ops/lock.hpp"
#include "core/platform/fs.hpp"
#include "tests/support/installed_state.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;

// One manifest entry and the bytes written for it; install() derives the listed size and digest
// from content.
struct GameFile {
  std::string path;     // as the manifest writes it
  std::string content;  // written to disk under `path`
};

// A game folder whose installed manifest lists `files` with the digests of
// their contents, and whose files are on disk as listed.
class VerifyTest : public ::testing::Test {
 protected:
  // Lists each file with its real size and digest, so the folder starts clean; tests then alter
  // files on disk to create findings.
  void install(const std::vector<GameFile>& files) {
    std::string list;
    for (const auto& f : files) {
      if (!list.empty()) list += ",";
      list += fmt::format(R"({{"path":"{}","size":{},"sha256":"{}","chunks":[]}})", f.path,
                          f.content.size(), sha256_hex(f.content));
      test::write_text(dir_ / f.path, f.content);
    }
    write_manifest(list);
  }

  // Only the file list varies, under a fixed header for irm, stable build 12. A sample installed
  // record is written beside it because verify also reads installed.json, and a broken one gives
  // badFormat.
  void write_manifest(const std::string& file_list) {
    fs::create_directories(dir_ / ".vlt");
    test::write_text(
        dir_ / ".vlt/manifest.json",
        fmt::format(R"({{"schemaVersion":1,"gameId":"irm","channel":"stable","buildId":12,)"
                    R"("version":"1.2","releasedAt":"t","launch":{{"exe":"game.bin"}},)"
                    R"("installSizeBytes":0,"downloadSizeBytes":0,"files":[{}]}})",
                    file_list));
    InstalledState s = test::sample_installed_state();
    ASSERT_TRUE(write_installed_state(dir_.path(), s));
  }

  Result<VerifyReport> verify(const CancellationToken& token = {},
                              std::size_t workers = file_workers()) {
    return verify_install_files(dir_.path(), sink_, token, workers);
  }

  // Reads installed.json back and returns its lastVerifiedAt. The record must still read cleanly,
  // so an empty result means verify wrote no stamp.
  std::optional<std::string> stamp() {
    auto r = read_installed_state(dir_.path());
    EXPECT_TRUE(r && *r);
    return (*r)->state.last_verified_at;
  }

  test::TempDir dir_;
  std::vector<JobProgress> reports_;
  // Keeps every progress report; a test that must act on a report replaces sink_ before calling
  // verify.
  ProgressSink sink_ = make_progress_sink([this](const JobProgress& p) { reports_.push_back(p); });
};

TEST_F(VerifyTest, CleanFolderIsStampedAndReportsEachSmallFileOnce) {
  install({{"game.bin", "0123456789"}, {"Data/Levels.PAK", "abc"}, {"empty.txt", ""}});
  auto r = verify();
  ASSERT_THAT(r, test::Succeeded());
  // No damaged files, none missing, 3 files and 13 bytes (10 + 3 + 0).
  EXPECT_EQ(*r, (VerifyReport{{}, {}, 3, 13}));

  ASSERT_EQ(reports_.size(), 3u);  // one per non-empty file, then done
  // A report follows each non-empty file. Its bytes_done already includes that file, while
  // files_done still counts only the files before it: 10 bytes with 0 files, then 13 with 1. The
  // empty file adds no report.
  EXPECT_EQ(reports_[0].phase, JobPhase::verifying);
  EXPECT_EQ(reports_[0].bytes_done, 10u);
  EXPECT_EQ(reports_[0].bytes_total, 13u);
  EXPECT_EQ(reports_[0].files_done, 0u);
  EXPECT_EQ(reports_[0].files_total, 3u);
  EXPECT_EQ(reports_[1].bytes_done, 13u);
  EXPECT_EQ(reports_[1].files_done, 1u);
  JobProgress done;
  done.phase = JobPhase::done;
  done.bytes_done = done.bytes_total = 13;
  done.files_done = done.files_total = 3;
  EXPECT_EQ(reports_[2], done);

  const auto stamped = stamp();
  ASSERT_TRUE(stamped);
  // The stamp is a UTC time to the second, ending in Z.
  EXPECT_TRUE(std::regex_match(*stamped, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << *stamped;
}

TEST_F(VerifyTest, FindsFlippedTruncatedLongerAndMissingFilesInManifestOrder) {
  install({{"a.bin", "aaaaaaaa"},
           {"Sub/Flipped.BIN", "bbbbbbbb"},
           {"c.bin", "cccccccc"},
           {"gone.bin", "dddddddd"},
           {"longer.bin", "eeee"}});
  // Flipped.BIN keeps its length but changes one byte, c.bin is shortened, gone.bin is removed,
  // and longer.bin gains one byte.
  test::write_text(dir_ / "Sub/Flipped.BIN", "bbbbXbbb");
  test::write_text(dir_ / "c.bin", "cccc");
  fs::remove(dir_ / "gone.bin");
  test::write_text(dir_ / "longer.bin", "eeeee");
  const std::string before = test::read_text(dir_ / ".vlt/installed.json");

  auto r = verify();
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_EQ(r->damaged, (std::vector<std::string>{"Sub/Flipped.BIN", "c.bin", "longer.bin"}));
  EXPECT_EQ(r->missing, (std::vector<std::string>{"gone.bin"}));
  EXPECT_EQ(r->file_count, 5u);
  // byte_count sums the listed sizes, 4 × 8 + 4 = 36, whether or not each file was read or still
  // exists.
  EXPECT_EQ(r->byte_count, 36u);
  // Only the two files of the right size were read.
  ASSERT_EQ(reports_.size(), 3u);
  // A file whose size differs is damaged without being read, so only a.bin and Flipped.BIN produce
  // reports; the done report still carries the full 36.
  EXPECT_EQ(reports_[0].bytes_done, 8u);
  EXPECT_EQ(reports_[1].bytes_done, 16u);
  EXPECT_EQ(reports_[1].files_done, 1u);
  EXPECT_EQ(reports_[2].phase, JobPhase::done);
  EXPECT_EQ(reports_[2].bytes_done, 36u);
  // Findings leave installed.json as it was.
  EXPECT_EQ(test::read_text(dir_ / ".vlt/installed.json"), before);
}

TEST_F(VerifyTest, EmptyFileListIsCleanWithZeroCounts) {
  write_manifest("");
  auto r = verify();
  ASSERT_THAT(r, test::Succeeded());
  // An empty list counts zero files and bytes, sends only the done report, and is still stamped as
  // clean.
  EXPECT_EQ(*r, VerifyReport{});
  ASSERT_EQ(reports_.size(), 1u);
  JobProgress done;
  done.phase = JobPhase::done;
  EXPECT_EQ(reports_[0], done);
  EXPECT_TRUE(stamp());
}

TEST_F(VerifyTest, NothingInstalled) {
  auto r = verify();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::notInstalled);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(VerifyTest, BrokenInstalledRecordIsReturned) {
  install({{"a.bin", "a"}});
  // The manifest alone would verify cleanly; the unreadable installed.json is what returns
  // badFormat.
  test::write_text(dir_ / ".vlt/installed.json", "{");
  auto r = verify();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::badFormat);
}

TEST_F(VerifyTest, PathLeavingTheFolderEndsTheCheck) {
  // A path that climbs out of the game folder fails the whole check with unsafePath instead of
  // being listed as damaged.
  write_manifest(fmt::format(R"({{"path":"../outside.bin","size":1,"sha256":"{}","chunks":[]}})",
                             std::string(64, 'a')));
  auto r = verify();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::unsafePath);
}

TEST_F(VerifyTest, FolderOfTheRightSizeWhereAFileBelongsIsDamagedNotRead) {
  // Only a regular file is read: a folder listed with its own length is
  // damaged (the repair moves it aside), never an error that blocks the repair.
  fs::create_directories(dir_ / "data");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data").c_str(), &st), 0);
  // The listed size matches the folder's own st_size, so the size comparison alone cannot flag it.
  write_manifest(fmt::format(R"({{"path":"data","size":{},"sha256":"{}","chunks":[]}})", st.st_size,
                             std::string(64, 'a')));
  auto r = verify();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->damaged, std::vector<std::string>{"data"});
  EXPECT_FALSE(stamp());
}

TEST_F(VerifyTest, CancelBeforeTheFirstFileMakesNoReportAndNoStamp) {
  install({{"a.bin", "a"}});
  CancellationToken token;
  // Cancelled before the call, so nothing is read or reported and no stamp is written.
  token.cancel();
  auto r = verify(token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
  EXPECT_TRUE(reports_.empty());
  EXPECT_FALSE(stamp());
}

TEST_F(VerifyTest, CancelDuringAFileEndsTheCheckBeforeTheNext) {
  install({{"a.bin", "a"}, {"b.bin", "b"}});
  CancellationToken token;
  // Cancels from inside the first report, after a.bin, so b.bin is never read and only one report,
  // at 1 byte, arrives.
  sink_ = make_progress_sink([&](const JobProgress& p) {
    reports_.push_back(p);
    token.cancel();
  });
  auto r = verify(token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].bytes_done, 1u);
}

TEST_F(VerifyTest, LargeFilesReportEvery64MiB) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // Sparse files: the lengths matter here, not the contents.
  const auto make = [&](const char* name, std::uint64_t size) {
    test::write_text(dir_ / name, "");
    // Truncating the empty file up to the size gives a zero-filled sparse file.
    ASSERT_EQ(::truncate((dir_ / name).c_str(), static_cast<off_t>(size)), 0);
  };
  make("mid.bin", 2 * kMiB);
  make("big.bin", 64 * kMiB + 1);
  const std::string zeros_digest = [&] {
    // big.bin's digest is taken from disk so that it verifies clean, while mid.bin is listed with
    // a wrong digest and comes out damaged.
    auto d = sha256_file_hex(dir_ / "big.bin");
    return d ? *d : std::string();
  }();
  write_manifest(fmt::format(R"({{"path":"mid.bin","size":{},"sha256":"{}","chunks":[]}},)"
                             R"({{"path":"big.bin","size":{},"sha256":"{}","chunks":[]}})",
                             2 * kMiB, std::string(64, 'a'), 64 * kMiB + 1, zeros_digest));
  auto r = verify();
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_EQ(r->damaged, (std::vector<std::string>{"mid.bin"}));
  // Nothing for the 2 MiB file; the big one reports at 64 MiB and after its last byte.
  ASSERT_EQ(reports_.size(), 3u);
  // The first report comes 64 MiB into big.bin, on top of mid.bin's 2 MiB, with files_done already
  // at 1.
  EXPECT_EQ(reports_[0].bytes_done, 2 * kMiB + 64 * kMiB);
  EXPECT_EQ(reports_[0].files_done, 1u);
  EXPECT_EQ(reports_[1].bytes_done, 2 * kMiB + 64 * kMiB + 1);
  EXPECT_EQ(reports_[2].phase, JobPhase::done);
}

TEST_F(VerifyTest, StampThatCannotBeWrittenIsIgnored) {
  install({{"a.bin", "a"}});
  // Every write fails from the first one on, so the stamp cannot be saved; the fault is cleared
  // before stamp() reads the record back.
  platform::set_fault({.step = platform::FileStep::write, .at = 1, .repeat = true});
  auto r = verify();
  platform::clear_fault();
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_TRUE(r->damaged.empty());
  EXPECT_FALSE(stamp());
}

TEST_F(VerifyTest, StampSkipsAFolderHeldByAnother) {
  // Another holder may be rewriting installed.json; the stamp must not race it.
  install({{"a.bin", "a"}});
  // With the game lock held here, verify still succeeds but leaves installed.json byte for byte as
  // it was.
  auto held = lock_game(dir_.path());
  ASSERT_THAT(held, test::Succeeded());
  const std::string before = test::read_text(dir_ / ".vlt/installed.json");
  auto r = verify();
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_TRUE(r->damaged.empty() && r->missing.empty());
  EXPECT_EQ(test::read_text(dir_ / ".vlt/installed.json"), before);

  // Once the lock is released, the same check writes the stamp.
  unlock_game(*held);
  ASSERT_TRUE(verify());
  EXPECT_TRUE(stamp());
  // The stamp's lock is given back.
  auto again = lock_game(dir_.path());
  EXPECT_TRUE(again);
}

// However many workers read the files, the findings and the reports are the
// ones a single thread gives, in manifest order.
TEST_F(VerifyTest, AnyNumberOfWorkersReportsInManifestOrder) {
  constexpr std::uint64_t kMiB = 1 << 20;
  std::vector<GameFile> files;
  // 40 files spread over four folders, sized 100 bytes plus 37 per index, each filled with one
  // repeated letter.
  for (int i = 0; i < 40; ++i)
    files.push_back(
        {fmt::format("d{}/f{}.bin", i % 4, i), std::string(100 + 37 * i, 'a' + i % 26)});
  install(files);
  // f5 keeps its length but holds other bytes, f11 is too short, and f30 is gone: two damaged
  // files and one missing.
  test::write_text(dir_ / "d1/f5.bin", std::string(100 + 37 * 5, 'x'));  // flipped bytes
  test::write_text(dir_ / "d3/f11.bin", "short");
  fs::remove(dir_ / "d2/f30.bin");
  // One file large enough to report while it is read.
  test::write_text(dir_ / "big.bin", "");
  // A 65 MiB sparse file crosses the 64 MiB report point while it is being read.
  ASSERT_EQ(::truncate((dir_ / "big.bin").c_str(), static_cast<off_t>(65 * kMiB)), 0);
  auto zeros = sha256_file_hex(dir_ / "big.bin");
  ASSERT_TRUE(zeros);
  std::string entries;
  // Each entry ends in a comma because big.bin is appended after them as the last entry.
  for (const auto& f : files)
    entries += fmt::format(R"({{"path":"{}","size":{},"sha256":"{}","chunks":[]}},)", f.path,
                           f.content.size(), sha256_hex(f.content));
  write_manifest(entries +
                 fmt::format(R"({{"path":"big.bin","size":{},"sha256":"{}","chunks":[]}})",
                             65 * kMiB, *zeros));

  std::vector<JobProgress> one_thread;
  // The one-worker run is recorded first, and the runs with more workers must match it exactly.
  for (std::size_t workers : {1, 2, 8}) {
    SCOPED_TRACE(fmt::format("{} workers", workers));
    reports_.clear();
    auto r = verify({}, workers);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->damaged, (std::vector<std::string>{"d1/f5.bin", "d3/f11.bin"}));
    EXPECT_EQ(r->missing, (std::vector<std::string>{"d2/f30.bin"}));
    // 41 is the 40 small files, including the missing one, plus big.bin.
    EXPECT_EQ(r->file_count, 41u);
    // The rate depends on the clock; everything else must match.
    for (auto& p : reports_) p.rate_bps = 0;
    if (workers == 1) {
      one_thread = reports_;
      ASSERT_EQ(reports_.size(), 40u);  // 38 small files read, the big one at 64 MiB, done
    } else {
      EXPECT_EQ(reports_, one_thread);
    }
  }
}

}  // namespace
}  // namespace vlt::core
