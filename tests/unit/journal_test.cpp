/*
 * Tests the commit journal: apply_journal moves staged files into a game folder and backs up the
 * ones it replaces or removes, and rollback_journal and recover_interrupted_commit undo that from
 * the journal and the backup. The fixture rebuilds the same game tree, staging folder and journal
 * for each case. Tree snapshots are compared to prove that an undo restores the folder exactly.
 * Fault injection through platform::set_fault fails or crashes the k-th file step, and steps_of
 * counts the steps first so that a test can sweep every one. Further cases check that unreadable
 * or unsafe journals are refused without touching files, and that only clear_unreadable_journal
 * removes them.
 */
#include "core/engine/journal.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>

#include "core/durable.hpp"
#include "core/layout.hpp"
#include "core/log/log.hpp"
#include "core/platform/fs.hpp"
#include "tests/integration/install_fixture.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;
using platform::FileStep;
using test::BuildTree;
using Tree = BuildTree;

// Clears any injected fault on scope exit, so an ASSERT that returns early from a loop iteration
// cannot leave a fault armed for later steps or later tests.
struct FaultGuard {
  ~FaultGuard() { platform::clear_fault(); }
};

// The whole game folder, `.vlt` with it or not, folders included.
Tree snapshot(const fs::path& root, bool with_vlt = true) {
  // With the default, the tree also holds `.vlt` (journal, backup, staging). Pass false to compare
  // only the game's own content.
  return test::game_tree(root, test::TreeFolders::yes,
                         with_vlt ? test::TreeVlt::listed : test::TreeVlt::skipped);
}

// An installed build 1, build 2 staged, and the journal of the update between them.
class CommitJournalTest : public ::testing::Test {
 protected:
  fs::path game() const { return dir_ / "game"; }
  // The journal that read as `why` is removed, as itself, and the log says
  // why once.
  void expect_journal_cleared(const std::string& why) {
    log::Capture capture;
    // Returns an expected bool: true when something stood at the journal's name and was removed.
    auto cleared = clear_unreadable_journal(game());
    ASSERT_TRUE(cleared) << cleared.error().debug();
    EXPECT_TRUE(*cleared);
    // symlink_status looks at the name itself, so a link or pipe left at the journal's name still
    // counts as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(journal_path(game()))));
    // Exactly one warning, and it carries the recovery's own error text.
    EXPECT_EQ(capture.messages(log::Level::warn, "vlt_core::engine"),
              std::vector<std::string>{
                  fmt::format("removing a journal that cannot be recovered ({})", why)});
  }
  fs::path vlt() const { return game() / ".vlt"; }
  fs::path staging() const { return vlt() / "staging"; }
  // Matches the "backup/1" that build() writes into the journal, which is relative to `.vlt`.
  fs::path backup() const { return vlt() / "backup/1"; }

  void SetUp() override { build(); }

  // Starts over each time: remove_all drops whatever an earlier iteration or crash left, `.vlt`
  // included. Then it writes the old files, an empty lock, the staged files and a fresh journal.
  void build() {
    fs::remove_all(game());
    for (const auto& [path, text] : old_files_) test::write_text(game() / path, text);
    test::write_text(vlt() / "lock", "");
    for (const auto& [path, text] : staged_files_) test::write_text(staging() / path, text);
    // Build 1 to 2. The removed list includes "never-there", which was never in the game, so
    // removing an absent file is part of every run.
    journal_ = Journal{1, 2, "backup/1", {}, {"gone.txt", "sub/deep/gone2.txt", "never-there"}};
    // The flag is true where the path already exists in the game (bin/game, a.txt, dir/b.txt), so
    // the old copy must be backed up first. With gone.txt and gone2.txt this gives five backups.
    for (const auto& [path, text] : staged_files_)
      journal_.ops.push_back({path, old_files_.contains(path)});
    // Taken without `.vlt`: the game content that every rollback must restore.
    original_ = snapshot(game(), false);
  }

  void write_journal() {
    // The journal goes to disk before apply, because recovery reads it from there and not from
    // journal_.
    ASSERT_TRUE(write_file_atomic(journal_path(game()), journal_to_json(journal_)));
  }

  // Always uses the fixture's journal_, even when a test writes a spoiled journal to disk. Apply
  // never writes or deletes the journal file.
  Status apply() {
    return apply_journal(game(), staging(), backup(), journal_.ops, journal_.removed);
  }

  // Counts the file steps that run performs, with a fault armed at the largest index. run may
  // re-arm with a step kind, as the rename counts below do, to count only that kind. Callers then
  // loop k from 1 to this count.
  std::uint64_t steps_of(const std::function<void()>& run) {
    platform::set_fault({std::nullopt, std::numeric_limits<std::uint64_t>::max()});
    run();
    const auto n = platform::counted_steps();
    platform::clear_fault();
    return n;
  }

  test::TempDir dir_;
  std::map<std::string, std::string> old_files_ = {
      {"a.txt", "old a"},     {"dir/b.txt", "old b"},         {"gone.txt", "old gone"},
      {"keep/c.txt", "keep"}, {"sub/deep/gone2.txt", "old2"}, {"bin/game", "old game"}};
  // In write-list order.
  std::vector<std::pair<std::string, std::string>> staged_files_ = {
      {"bin/game", "new game"}, {"a.txt", "new a"},     {"new/n.txt", "new n"},
      {"dir/b.txt", "new b"},   {"dir/x.txt", "new x"}, {"maps/m1", "new m1"},
      {"maps/m2", "new m2"},    {"maps/m3", "new m3"}};
  Journal journal_;
  Tree original_;
};

TEST_F(CommitJournalTest, ApplyThenRecoverRestoresTheFolderByteForByte) {
  write_journal();
  ASSERT_TRUE(apply());
  EXPECT_EQ(test::read_text(game() / "a.txt"), "new a");
  EXPECT_EQ(test::read_text(game() / "new/n.txt"), "new n");
  EXPECT_FALSE(fs::exists(game() / "gone.txt"));
  EXPECT_EQ(test::read_text(backup() / "a.txt"), "old a");
  EXPECT_EQ(test::read_text(backup() / "sub/deep/gone2.txt"), "old2");
  EXPECT_TRUE(fs::exists(journal_path(game())));  // apply leaves the journal alone

  log::Capture capture;
  // Yields true when a journal was found and rolled back.
  auto r = recover_interrupted_commit(game());
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_TRUE(*r);
  EXPECT_EQ(capture.messages(log::Level::warn, "vlt_core::engine"),
            std::vector<std::string>{"recovering interrupted commit 1 -> 2"});
  // The game is byte-for-byte as before, journal and staging are gone, and `.vlt` itself stays.
  EXPECT_EQ(snapshot(game(), false), original_);
  EXPECT_FALSE(fs::exists(journal_path(game())));
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_TRUE(fs::is_directory(vlt()));

  // Run again: nothing left to do.
  auto again = recover_interrupted_commit(game());
  // With no journal left, recovery reports false and changes nothing.
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(snapshot(game(), false), original_);
}

TEST_F(CommitJournalTest, RollbackFailingAtEachMoveThenRunAgainEndsLikeOneRun) {
  write_journal();
  ASSERT_TRUE(apply());
  // The first pass records the full tree, `.vlt` included, that one uninterrupted rollback leaves.
  // Each failed-then-resumed run must match it.
  ASSERT_TRUE(rollback_journal(game(), journal_));
  const Tree reference = snapshot(game());

  build();
  write_journal();
  ASSERT_TRUE(apply());
  const auto renames = steps_of([&] {
    platform::set_fault({FileStep::rename, std::numeric_limits<std::uint64_t>::max()});
    (void)rollback_journal(game(), journal_);
  });
  // Guards against the count silently dropping, which would make the sweep below test almost
  // nothing.
  ASSERT_GE(renames, 5u);
  for (std::uint64_t k = 1; k <= renames; ++k) {
    SCOPED_TRACE(k);
    FaultGuard guard;
    build();
    write_journal();
    ASSERT_TRUE(apply());
    // Fails only the k-th rename, with EIO, which must surface as ErrorKind::io.
    platform::set_fault({FileStep::rename, k, EIO});
    auto failed = rollback_journal(game(), journal_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::io);
    EXPECT_TRUE(fs::exists(journal_path(game())));  // kept for the next attempt
    platform::clear_fault();
    // A later recovery resumes from the kept journal and ends in the same state as the single
    // clean run.
    ASSERT_TRUE(recover_interrupted_commit(game()));
    EXPECT_EQ(snapshot(game()), reference);
  }
}

TEST_F(CommitJournalTest, CrashAtEveryStepOfTheRecoveryThenRecoverAgain) {
  write_journal();
  ASSERT_TRUE(apply());
  ASSERT_TRUE(recover_interrupted_commit(game()));
  // Reference is the tree after one complete recovery. Each crashed-then-repeated recovery must
  // end there.
  const Tree reference = snapshot(game());

  build();
  write_journal();
  ASSERT_TRUE(apply());
  const auto steps = steps_of([&] { (void)recover_interrupted_commit(game()); });
  for (std::uint64_t k = 1; k <= steps; ++k) {
    SCOPED_TRACE(k);
    build();
    write_journal();
    ASSERT_TRUE(apply());
    // EXPECT_EXIT runs the block in a child process, so the parent sees the files exactly as the
    // crash left them. The fourth fault field turns the k-th step into an exit with
    // kInjectedCrashExitCode. If no crash happens, _Exit(0) fails the exit-code check.
    EXPECT_EXIT(
        {
          platform::set_fault({std::nullopt, k, 0, true});
          (void)recover_interrupted_commit(game());
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(platform::kInjectedCrashExitCode), "");
    ASSERT_TRUE(recover_interrupted_commit(game()));
    EXPECT_EQ(snapshot(game()), reference);
  }
}

TEST_F(CommitJournalTest, CrashAtEveryStepOfTheCommitThenRecover) {
  write_journal();
  // The journal is already on disk, so even a crash at step 1 of apply leaves something for the
  // recovery to act on.
  const auto steps = steps_of([&] { (void)apply(); });
  for (std::uint64_t k = 1; k <= steps; ++k) {
    SCOPED_TRACE(k);
    build();
    write_journal();
    EXPECT_EXIT(
        {
          platform::set_fault({std::nullopt, k, 0, true});
          (void)apply();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(platform::kInjectedCrashExitCode), "");
    // Whatever step apply died at, recovery reports true and brings back the original game
    // content.
    auto r = recover_interrupted_commit(game());
    ASSERT_THAT(r, test::Succeeded());
    EXPECT_TRUE(*r);
    EXPECT_EQ(snapshot(game(), false), original_);
    EXPECT_FALSE(fs::exists(journal_path(game())));
  }
}

TEST_F(CommitJournalTest, CommitStoppedAfterTheThirdOfFiveEntries) {
  // Moves: bin/game 2 (old kept), a.txt 2, new/n.txt 1; the sixth is dir/b.txt's backup.
  write_journal();
  {
    FaultGuard guard;
    // The sixth rename is the backup of dir/b.txt. The error text starts with "move " and that
    // backup path.
    platform::set_fault({FileStep::rename, 6, EIO});
    auto r = apply();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("move " + (backup() / "dir/b.txt").string(), 0), 0u)
        << r.error().text();
  }
  EXPECT_EQ(test::read_text(game() / "a.txt"), "new a");
  EXPECT_EQ(test::read_text(game() / "dir/b.txt"), "old b");  // never moved
  ASSERT_TRUE(rollback_journal(game(), journal_));
  EXPECT_EQ(snapshot(game(), false), original_);
  EXPECT_FALSE(fs::exists(game() / "new"));  // emptied folders are pruned
}

// Without a backup, recovery cannot restore replaced or removed files. It only deletes files the
// commit added, then clears the journal and staging anyway.
TEST_F(CommitJournalTest, MissingBackupFolderDeletesOnlyNewFiles) {
  write_journal();
  ASSERT_TRUE(apply());
  fs::remove_all(backup());
  ASSERT_TRUE(recover_interrupted_commit(game()));
  EXPECT_EQ(test::read_text(game() / "a.txt"), "new a");  // left as it is
  EXPECT_EQ(test::read_text(game() / "bin/game"), "new game");
  EXPECT_FALSE(fs::exists(game() / "new/n.txt"));
  EXPECT_FALSE(fs::exists(game() / "dir/x.txt"));
  EXPECT_FALSE(fs::exists(game() / "gone.txt"));  // nothing to restore it from
  EXPECT_FALSE(fs::exists(journal_path(game())));
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(CommitJournalTest, RemovedFileWhoseNameIsTakenAgainStaysInTheBackup) {
  write_journal();
  ASSERT_TRUE(apply());
  // A new file now occupies a removed file's name. The rollback keeps it, and the old copy stays
  // in the backup.
  test::write_text(game() / "gone.txt", "someone else's");
  ASSERT_TRUE(rollback_journal(game(), journal_));
  EXPECT_EQ(test::read_text(game() / "gone.txt"), "someone else's");
  EXPECT_EQ(test::read_text(backup() / "gone.txt"), "old gone");
  EXPECT_EQ(test::read_text(game() / "sub/deep/gone2.txt"), "old2");
}

TEST_F(CommitJournalTest, UnsafePathsStopTheRollbackAndKeepTheJournal) {
  // The three spoils are: an op leading out of the folder, a backup outside `.vlt`, and an
  // absolute removed path.
  const std::vector<std::function<void(Journal&)>> mutations = {
      // Reverse order: the bad entry is the first one the rollback meets.
      [](Journal& j) {
        j.ops.push_back({"../outside.txt", false});
      },
      [](Journal& j) { j.backup = "../../elsewhere"; },
      [](Journal& j) { j.removed.insert(j.removed.begin(), "/etc/passwd"); }};
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    SCOPED_TRACE(i);
    build();
    Journal bad = journal_;
    mutations[i](bad);
    ASSERT_TRUE(write_file_atomic(journal_path(game()), journal_to_json(bad)));
    // apply() uses the good journal_, so the tree holds a normal applied commit while only the
    // journal on disk (i == 0) or the record passed in carries the bad entry.
    ASSERT_TRUE(apply());
    const Tree applied = snapshot(game());
    // The journal reader refuses a bad backup text itself; rollback_journal
    // guards records built in memory as well.
    Status r;
    if (i == 0) {
      auto recovered = recover_interrupted_commit(game());
      if (!recovered) r = std::unexpected(recovered.error());
    } else {
      r = rollback_journal(game(), bad);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::unsafePath);
    EXPECT_TRUE(fs::exists(journal_path(game())));
    // The snapshot includes `.vlt`, so not even the journal or backup changed.
    EXPECT_EQ(snapshot(game()), applied);  // nothing touched, the ops before it neither
  }
}

TEST_F(CommitJournalTest, UnreadableJournalChangesNothing) {
  // A truncated JSON document is refused as badFormat with a "journal: " prefix, and every file
  // stays.
  test::write_text(journal_path(game()), "{\"fromBuild\": 1,");
  const Tree before = snapshot(game());
  auto r = recover_interrupted_commit(game());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::badFormat);
  EXPECT_EQ(r.error().text().rfind("journal: ", 0), 0u) << r.error().text();
  EXPECT_EQ(snapshot(game()), before);

  // Once the journal is gone, recovery reports false and again changes nothing.
  fs::remove(journal_path(game()));
  const Tree without = snapshot(game());
  auto none = recover_interrupted_commit(game());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(snapshot(game()), without);
}

// The journal of a large real commit is read whole: 100,000 files placed and
// as many removed, with paths longer than most, stay well under the bound.
TEST(JournalBoundTest, AJournalOfALargeCommitStaysWellUnderTheBound) {
  Journal journal{1, 2, "backup/1", {}, {}};
  // 100,000 ops spread over 500 region folders, with the backup flag alternating, plus a `.old`
  // removed path for each op. The text must come out under half of kJournalMaxBytes and still read
  // back whole.
  for (int i = 0; i < 100'000; ++i) {
    const std::string path = fmt::format(
        "Content/Paks/Region-{:03}/Textures/Environment/asset-{:06}.uasset", i % 500, i);
    journal.ops.push_back({path, i % 2 == 0});
    journal.removed.push_back(path + ".old");
  }
  const std::string text = journal_to_json(journal);
  EXPECT_LT(text.size(), kJournalMaxBytes / 2) << text.size();
  test::TempDir dir;
  test::write_text(journal_path(dir.path()), text);
  // Both the call and the found folder must succeed, since the journal was written under
  // dir.path().
  auto game = find_game_folder(dir.path());
  ASSERT_TRUE(game && *game);
  auto read = read_journal(**game);
  ASSERT_TRUE(read) << read.error().debug();
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->ops.size(), 100'000u);
}

// Whatever stands at the journal's name and cannot be read as one: the
// recovery changes nothing; only the explicit clearing removes it, as itself.
TEST_F(CommitJournalTest, JournalsThatCannotBeReadAreClearedOnlyWhenAsked) {
  // Each case puts something unreadable at the journal's name over an applied commit. Recovery
  // must fail with the listed kind and prefix and leave the game content alone. Clearing must then
  // remove exactly that thing, and a second clear must find nothing.
  write_journal();
  ASSERT_TRUE(apply());
  const Tree applied = snapshot(game(), false);
  const fs::path elsewhere = dir_ / "elsewhere.json";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"damaged", [](const fs::path& p) { test::write_text(p, "{\"fromBuild\": 1,"); },
       ErrorKind::badFormat, "journal: "},
      // Sparse: costs the disk nothing, and the reader must not try.
      {"larger than any journal",
       [](const fs::path& p) {
         test::write_text(p, "{}");
         // 2ull << 40 is 2^41 bytes. The expected message shows the reader rejects it by size
         // without reading it.
         fs::resize_file(p, 2ull << 40);
       },
       ErrorKind::badFormat, "journal: larger than 67108864 bytes"},
      {"a folder", [](const fs::path& p) { test::write_text(p / "inside", "x"); }, ErrorKind::io,
       "io: "},
      {"a link to a journal",
       [&](const fs::path& p) {
         test::write_text(elsewhere, journal_to_json(journal_));
         fs::create_symlink(elsewhere, p);
       },
       ErrorKind::io, "io: "},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ErrorKind::io,
       "io: "},
  };
  // The folder case writes p / "inside", which makes the journal's name a non-empty folder. The
  // pipe case is made with mkfifo, and the io error shows it is refused rather than opened and
  // waited on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the journal that write_journal left before the first case. In later cases the name
    // is already empty, since each case ends by clearing it, which is also how the non-empty
    // folder goes away.
    fs::remove(journal_path(game()));
    c.make(journal_path(game()));
    auto r = recover_interrupted_commit(game());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
    EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
    EXPECT_EQ(snapshot(game(), false), applied);

    // The recovery's own error text is passed as `why`, so the warning must quote it unchanged.
    expect_journal_cleared(r.error().text());
    EXPECT_EQ(snapshot(game(), false), applied);
    auto again = clear_unreadable_journal(game());
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  EXPECT_EQ(test::read_text(elsewhere), journal_to_json(journal_));  // never followed

  // A journal that can be read is the recovery's, never cleared.
  write_journal();
  // A journal that parses is not cleared. Recovery then uses it to restore the original files.
  auto kept = clear_unreadable_journal(game());
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  ASSERT_TRUE(recover_interrupted_commit(game()));
  EXPECT_EQ(snapshot(game(), false), original_);
}

// A journal that parses but names a path outside the game folder is refused
// before the recovery acts on any of its paths: the files its safe paths name
// are not put back either (the rollback meets ops last to first, and the
// removed files after every op), nothing outside the folder is touched, and it
// is cleared as one that cannot be read.
TEST_F(CommitJournalTest, AJournalNamingAPathOutsideIsRefusedWholeAndClearedWhenAsked) {
  // Sits beside the game folder under dir_, so a path that escapes the folder would reach it.
  const fs::path victim = dir_ / "outside/victim.txt";
  struct Case {
    const char* name;
    std::function<void(Journal&)> spoil;
  };
  const Case cases[] = {
      {"first op leads out",
       [](Journal& j) {
         // An escaping op placed first is met last by the rollback. The unchanged snapshot
         // therefore shows every path was checked before any was acted on.
         j.ops.insert(j.ops.begin(), {"../outside/victim.txt", false});
       }},
      {"first op absolute",
       [&](Journal& j) {
         // The same victim, but named by its absolute path instead of a relative escape.
         j.ops.insert(j.ops.begin(), {victim.string(), false});
       }},
      {"last removed file leads out",
       [](Journal& j) { j.removed.push_back("../outside/victim.txt"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    test::write_text(victim, "not the game's");
    Journal bad = journal_;
    c.spoil(bad);
    ASSERT_TRUE(write_file_atomic(journal_path(game()), journal_to_json(bad)));
    ASSERT_TRUE(apply());
    const Tree applied = snapshot(game());
    const Tree applied_files = snapshot(game(), false);

    // recover_at_start reports the spoiled journal as unsafePath with a "journal: " prefix and
    // leaves both the tree and the victim as they were.
    auto started = recover_at_start(game());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), ErrorKind::unsafePath) << started.error().debug();
    EXPECT_TRUE(started.error().text().starts_with("journal: ")) << started.error().text();
    EXPECT_EQ(snapshot(game()), applied);
    EXPECT_EQ(test::read_text(victim), "not the game's");

    // Clearing removes only the journal: the game files and the outside file stay.
    expect_journal_cleared(started.error().text());
    EXPECT_EQ(snapshot(game(), false), applied_files);
    EXPECT_EQ(test::read_text(victim), "not the game's");
  }
}

TEST_F(CommitJournalTest, BackupThatCannotBeReadIsNeverTakenAsMissing) {
  write_journal();
  ASSERT_TRUE(apply());
  // The backup folder's entries cannot be looked up for a while (here: a loop
  // of links in its place).
  fs::rename(backup(), vlt() / "backup/held");
  // backup/1 links to backup/loop, which links back to backup/1, so a lookup through it never
  // ends.
  fs::create_directory_symlink("loop", backup());
  fs::create_directory_symlink("1", vlt() / "backup/loop");
  // Refused as unsafePath rather than treated as a missing backup. The missing-backup path would
  // have deleted new files.
  auto r = recover_interrupted_commit(game());
  ASSERT_FALSE(r);
  // A link in the backup's place is never followed: refused as it stands.
  EXPECT_EQ(r.error().kind(), ErrorKind::unsafePath) << r.error().debug();
  EXPECT_EQ(test::read_text(game() / "new/n.txt"), "new n");  // nothing undone blindly
  EXPECT_TRUE(fs::exists(journal_path(game())));

  // Once the real backup is back in its place, the same journal recovers fully.
  fs::remove(backup());
  fs::remove(vlt() / "backup/loop");
  fs::rename(vlt() / "backup/held", backup());
  ASSERT_TRUE(recover_interrupted_commit(game()));
  EXPECT_EQ(snapshot(game(), false), original_);
}

TEST_F(CommitJournalTest, NewFolderOfNewFilesMovesInOneRename) {
  write_journal();
  // 11 renames in total: five backups, five single moves (bin/game, a.txt, new/n.txt, dir/b.txt,
  // dir/x.txt) and one for maps/. maps/ does not exist in the game and holds only new files.
  const auto renames = steps_of([&] {
    platform::set_fault({FileStep::rename, std::numeric_limits<std::uint64_t>::max()});
    (void)apply();
  });
  // Five backups, five single moves and one for the whole of maps/ (and not
  // one for each of its three files).
  EXPECT_EQ(renames, 11u);

  build();
  write_journal();
  ASSERT_TRUE(apply());
  for (const char* name : {"m1", "m2", "m3"})
    EXPECT_EQ(test::read_text(game() / "maps" / name), std::string("new ") + name);
  // The whole folder left staging, which shows it went in one rename.
  EXPECT_FALSE(fs::exists(staging() / "maps"));
  ASSERT_TRUE(rollback_journal(game(), journal_));
  EXPECT_EQ(snapshot(game(), false), original_);
}

TEST_F(CommitJournalTest, FolderMovesFileByFileUnlessItHoldsExactlyTheNewFiles) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& game, const fs::path& staging)> arrange;
    std::map<std::string, std::string> in_game;  // below maps/ after the commit
    std::vector<std::string> left_in_staging;    // below maps/
  };
  const std::map<std::string, std::string> placed = {
      {"m1", "new m1"}, {"m2", "new m2"}, {"m3", "new m3"}};
  // Gives the placed files plus one more entry under maps/.
  auto with = [&](std::string name, std::string text) {
    auto files = placed;
    files[std::move(name)] = std::move(text);
    return files;
  };
  const std::vector<Case> cases = {
      {"a staged file the journal does not name stays behind",
       [](const fs::path&, const fs::path& staging) {
         // A stray file under staging maps/ stops the single-rename path: the journal's files move
         // one by one and the stray stays behind.
         test::write_text(staging / "maps/stray", "stray");
       },
       placed,
       {"stray"}},
      {"a staged folder the journal does not name stays behind",
       [](const fs::path&, const fs::path& staging) {
         // The same holds for an unnamed subfolder: it stays in staging.
         test::write_text(staging / "maps/sub/s", "s");
       },
       placed,
       {"sub"}},
      {"the game's own folder keeps its files",
       [](const fs::path& game, const fs::path&) { test::write_text(game / "maps/mine", "mine"); },
       with("mine", "mine"),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    c.arrange(game(), staging());
    // Re-snapshotted after arrange, because the third case adds maps/mine to the game before the
    // commit.
    original_ = snapshot(game(), false);
    write_journal();
    ASSERT_TRUE(apply());
    std::map<std::string, std::string> in_game;
    // Lists what ended up in the game's maps/ folder.
    for (const auto& entry : fs::directory_iterator(game() / "maps"))
      in_game[entry.path().filename().string()] = test::read_text(entry.path());
    EXPECT_EQ(in_game, c.in_game);
    std::vector<std::string> left;
    // Listing staging()/maps would throw if the folder were gone. Every case therefore also shows
    // that maps/ was not moved whole.
    for (const auto& entry : fs::directory_iterator(staging() / "maps"))
      left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left_in_staging);
    ASSERT_TRUE(rollback_journal(game(), journal_));
    EXPECT_EQ(snapshot(game(), false), original_);
  }
}

TEST_F(CommitJournalTest, ApplyFailureContexts) {
  // A file where the commit needs a folder.
  test::write_text(game() / "new", "a file");
  // A file named "new" blocks the folder that new/n.txt needs. The error carries a "create folder:
  // " prefix, and the rollback keeps that file and puts back a.txt.
  write_journal();
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("create folder: ", 0), 0u) << r.error().text();
  ASSERT_TRUE(rollback_journal(game(), journal_));
  EXPECT_EQ(test::read_text(game() / "new"), "a file");
  EXPECT_EQ(test::read_text(game() / "a.txt"), "old a");

  build();
  write_journal();
  FaultGuard guard;
  // build() has removed the blocking file. Failing the first mkdir with ENOSPC must surface as
  // diskFull.
  platform::set_fault({FileStep::mkdir, 1, ENOSPC});
  auto full = apply();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), ErrorKind::diskFull);
}

}  // namespace
}  // namespace vlt::core
