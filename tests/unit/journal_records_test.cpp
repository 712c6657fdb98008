// The records a commit rewrites are rolled back with its files.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vlt::core
