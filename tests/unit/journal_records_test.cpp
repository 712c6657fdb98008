// The records a commit rewrites are rolled back with its files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "core/durable.hpp"
#include "core/engine/journal.hpp"
#include "core/platform/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;
using Records = std::map<std::string, std::string>;

const std::vector<std::string> kNames{"installed.json", "manifest.json", "manifest.json.sig",
                                      "previous-manifest.json"};

class JournalRecordsTest : public ::testing::Test {
 protected:
  fs::path game() const { return dir_.path(); }
  fs::path vlt() const { return game() / ".vlt"; }

  void SetUp() override {
    test::write_text(game() / "a.txt", "old a");
    test::write_text(vlt() / "lock", "");
    write_records({{"installed.json", "old state"},
                   {"manifest.json", "old manifest"},
                   {"manifest.json.sig", "old sig"}});
    test::write_text(vlt() / "staging/a.txt", "new a");
    journal_ = Journal{1, 2, "backup/1", {{"a.txt", true}}, {}};
  }

  void write_records(const Records& records) {
    for (const auto& name : kNames) fs::remove(vlt() / name);
    for (const auto& [name, text] : records) test::write_text(vlt() / name, text);
  }

  Records records() const {
    Records out;
    for (const auto& name : kNames)
      if (fs::exists(vlt() / name)) out[name] = test::read_text(vlt() / name);
    return out;
  }

  // Saves the records, writes the journal, commits and then records build 2.
  void commit_and_record() {
    ASSERT_TRUE(save_journal_records(game()));
    ASSERT_TRUE(write_file_atomic(journal_path(game()), journal_to_json(journal_)));
    ASSERT_TRUE(apply_journal(game(), vlt() / "staging", vlt() / "backup/1", journal_.ops,
                              journal_.removed));
    write_records({{"installed.json", "new state"},
                   {"manifest.json", "new manifest"},
                   {"manifest.json.sig", "new sig"},
                   {"previous-manifest.json", "old manifest"}});
  }

  test::TempDir dir_;
  Journal journal_;
};

TEST_F(JournalRecordsTest, RollbackPutsTheRecordsBackWithTheFiles) {
  const Records before = records();
  commit_and_record();
  ASSERT_EQ(test::read_text(game() / "a.txt"), "new a");

  ASSERT_TRUE(recover_interrupted_commit(game()).value());
  EXPECT_EQ(test::read_text(game() / "a.txt"), "old a");
  // previous-manifest.json did not exist before the commit: it goes again.
  EXPECT_EQ(records(), before);
  EXPECT_FALSE(fs::exists(journal_path(game())));
  EXPECT_FALSE(fs::exists(journal_records_dir(game())));
}

TEST_F(JournalRecordsTest, RestoringTwiceEndsLikeOnce) {
  const Records before = records();
  commit_and_record();
  ASSERT_TRUE(restore_journal_records(game()));
  ASSERT_TRUE(restore_journal_records(game()));
  EXPECT_EQ(records(), before);
  // The saved set stays until the journal is gone.
  EXPECT_TRUE(fs::exists(journal_records_dir(game()) / "installed.json"));
}

TEST_F(JournalRecordsTest, ASavedSetFromAnEarlierCommitIsReplacedWhole) {
  test::write_text(journal_records_dir(game()) / "previous-manifest.json", "stale");
  test::write_text(journal_records_dir(game()) / "installed.json", "stale");
  const Records before = records();
  commit_and_record();
  ASSERT_TRUE(recover_interrupted_commit(game()).value());
  EXPECT_EQ(records(), before);
}

TEST_F(JournalRecordsTest, WithoutASavedSetTheRecordsAreLeftAlone) {
  ASSERT_TRUE(write_file_atomic(journal_path(game()), journal_to_json(journal_)));
  ASSERT_TRUE(
      apply_journal(game(), vlt() / "staging", vlt() / "backup/1", journal_.ops, journal_.removed));
  write_records({{"installed.json", "new state"}});
  ASSERT_TRUE(recover_interrupted_commit(game()).value());
  EXPECT_EQ(test::read_text(game() / "a.txt"), "old a");
  EXPECT_EQ(records(), (Records{{"installed.json", "new state"}}));
}

TEST_F(JournalRecordsTest, AFailedRestoreKeepsTheJournalAndTheSavedSet) {
  commit_and_record();
  platform::set_fault({platform::FileStep::rename, 2});  // the first record's move
  const auto r = rollback_journal(game(), journal_);
  platform::clear_fault();
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(journal_path(game())));
  EXPECT_TRUE(fs::exists(journal_records_dir(game()) / "installed.json"));
  ASSERT_TRUE(recover_interrupted_commit(game()).value());
  EXPECT_EQ(test::read_text(vlt() / "installed.json"), "old state");
}

// A record given as a second name of another file: each name keeps its bytes
// whichever of them is replaced later, and a file system that refuses links
// gets a copy.
TEST_F(JournalRecordsTest, ARecordGivenByLinkStaysItsOwn) {
  struct Case {
    const char* name;
    int refuse;  // errno of an injected refusal of the link, 0 for none
    bool shared;
  };
  for (const Case c : {Case{"linked", 0, true}, Case{"links refused", EPERM, false},
                       Case{"too many links", EMLINK, false}, Case{"other device", EXDEV, false}}) {
    SCOPED_TRACE(c.name);
    test::write_text(vlt() / "job-manifest.json", "new manifest");
    auto dir = platform::Dir::open(vlt());
    ASSERT_TRUE(dir);
    if (c.refuse) platform::set_fault({platform::FileStep::write, 1, c.refuse});
    const auto r = link_record(*dir, "job-manifest.json", *dir, "manifest.json");
    platform::clear_fault();
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(test::read_text(vlt() / "manifest.json"), "new manifest");
    EXPECT_EQ(fs::hard_link_count(vlt() / "manifest.json"), c.shared ? 2u : 1u);
    EXPECT_FALSE(fs::exists(vlt() / "manifest.tmp"));
    ASSERT_TRUE(write_file_atomic(*dir, "job-manifest.json", "another manifest"));
    EXPECT_EQ(test::read_text(vlt() / "manifest.json"), "new manifest");
    ASSERT_TRUE(write_file_atomic(*dir, "manifest.json", "third manifest"));
    EXPECT_EQ(test::read_text(vlt() / "job-manifest.json"), "another manifest");
  }
}

// A stop between a link to the temporary name and its rename leaves that
// name as a second name of the source: the next write of the record must not
// write through it.
TEST_F(JournalRecordsTest, AStaleTemporarySecondNameIsNotWrittenThrough) {
  test::write_text(vlt() / "job-manifest.json", "job manifest");
  fs::create_hard_link(vlt() / "job-manifest.json", vlt() / "manifest.tmp");
  auto dir = platform::Dir::open(vlt());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(write_file_atomic(*dir, "manifest.json", "written by a dir"));
  EXPECT_EQ(test::read_text(vlt() / "job-manifest.json"), "job manifest");

  fs::create_hard_link(vlt() / "job-manifest.json", vlt() / "manifest.tmp");
  ASSERT_TRUE(write_file_atomic(vlt() / "manifest.json", "written by path"));
  EXPECT_EQ(test::read_text(vlt() / "job-manifest.json"), "job manifest");
  EXPECT_EQ(test::read_text(vlt() / "manifest.json"), "written by path");
}

// The saved set shares the records' files; a record replaced after the save
// leaves its saved bytes alone, and the rollback brings them back.
TEST_F(JournalRecordsTest, TheSavedSetKeepsTheOldBytesOfRecordsReplacedSince) {
  ASSERT_TRUE(save_journal_records(game()));
  EXPECT_EQ(fs::hard_link_count(vlt() / "manifest.json"), 2u);
  auto dir = platform::Dir::open(vlt());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(write_file_atomic(*dir, "manifest.json", "new manifest"));
  EXPECT_EQ(test::read_text(journal_records_dir(game()) / "manifest.json"), "old manifest");
  ASSERT_TRUE(restore_journal_records(game()));
  EXPECT_EQ(test::read_text(vlt() / "manifest.json"), "old manifest");
  EXPECT_EQ(test::read_text(vlt() / "installed.json"), "old state");
}

}  // namespace
}  // namespace vlt::core
