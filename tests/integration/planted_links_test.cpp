// Symbolic links planted inside a game folder, as a game or any other program
// of the player could plant them: every job, verify and recovery ends as the
// case says, and not one byte outside the game folder changes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "core/engine/job.hpp"
#include "core/engine/journal.hpp"
#include "core/engine/verify.hpp"
#include "core/installed.hpp"
#include "core/jobfiles.hpp"
#include "tests/integration/install_fixture.hpp"
#include "tests/support/publisher.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_service.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;
using test::BuildTree;
using test::game_tree;
using test::PublishedBuild;

// Build 1 and build 2 of one game: build 2 changes data/x.bin, adds
// data/new.bin and drops data/old.bin.
const std::vector<std::pair<std::string, std::string>> kBuild1{
    {"game.bin", "game one"}, {"data/x.bin", "x of one"}, {"data/old.bin", "old of one"}};
const std::vector<std::pair<std::string, std::string>> kBuild2{
    {"game.bin", "game one"}, {"data/x.bin", "x of two!"}, {"data/new.bin", "new of two"}};

class PlantedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.serve_folder(pub_.root());
    auto f = build_http_client(service_.net_config());
    ASSERT_TRUE(f) << f.error().debug();
    fetcher_ = *f;
    b1_ = pub_.publish_build(test::small_recipe(1, kBuild1));
    b2_ = pub_.publish_build(test::small_recipe(2, kBuild2));
    // The sentinel folder beside the game: what planted links point at.
    for (const auto& [path, content] : BuildTree{{"data/x.bin", "outside x"},
                                                 {"data/old.bin", "outside old"},
                                                 {"secret.txt", "outside secret"},
                                                 {"game.bin", "outside game"},
                                                 {"backup/1/game.bin", "outside backup"}})
      test::write_text(outside() / path, content);
  }

  fs::path game() const { return dir_ / "game"; }
  fs::path vlt() const { return game() / ".vlt"; }
  fs::path outside() const { return dir_ / "outside"; }

  // Everything a planted link must not change: the sentinel folder, byte for
  // byte, and the listing of the folder above the game.
  BuildTree outside_state() const {
    BuildTree state = game_tree(outside(), test::TreeFolders::yes);
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      state["above: " + entry.path().filename().string()] = "";
    return state;
  }

  std::string run(const PublishedBuild& b, JobOptions options = test::quick_options()) {
    auto m = parse_manifest(b.manifest_bytes);
    EXPECT_TRUE(m) << m.error().debug();
    auto r =
        run_install_job(fetcher_, game(), *m, b.manifest_bytes, b.signature_bytes, options, {}, {});
    return r ? "ok" : std::string(kind_code(r.error().kind()));
  }

  // The repair of the command layer: verify, then rewrite what it found.
  std::string repair(const PublishedBuild& b) {
    auto report = verify_install_files(game(), {}, {});
    if (!report) return std::string(kind_code(report.error().kind()));
    JobOptions options = test::quick_options();
    for (const auto& p : report->damaged) options.force_rewrite.insert(p);
    for (const auto& p : report->missing) options.force_rewrite.insert(p);
    return run(b, options);
  }

  // Replaces a folder of the game (or of `.vlt`) by a link to `target`.
  void link_folder(const fs::path& at, const fs::path& target) {
    fs::remove_all(at);
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(target, at);
  }

  void plant_journal(const Journal& journal) {
    test::write_text(vlt() / "journal.json", journal_to_json(journal));
  }

  // An update to build 2 that stopped in its download: its job files, cache
  // and staging are kept for it to resume.
  void plant_resumable_job() {
    const JobState job{b2_.game_id,
                       b2_.channel,
                       b2_.build_id,
                       b2_.version,
                       "2024-11-05T09:30:00Z",
                       "downloading",
                       1};
    test::write_text(vlt() / "job.json", job_state_to_json(job));
  }

  std::optional<std::uint64_t> installed_build() const {
    auto s = read_installed_state(game());
    if (!s || !*s) return std::nullopt;
    return (*s)->state.build_id;
  }

  static BuildTree tree_of(const std::vector<std::pair<std::string, std::string>>& files) {
    return BuildTree(files.begin(), files.end());
  }

  test::TempDir dir_;
  test::Publisher pub_{dir_ / "service"};
  test::TestService service_;
  Fetcher fetcher_;
  PublishedBuild b1_, b2_;
};

TEST_F(PlantedLinkTest, NothingOutsideTheGameFolderChanges) {
  const std::string link_note = "-> " + (outside() / "data").string();
  struct Case {
    std::string name;
    std::function<void()> plant;       // after build 1 is installed
    std::function<std::string()> act;  // "ok" or the error kind
    std::string outcome;
    std::optional<BuildTree> tree;       // the game folder afterwards
    std::optional<std::uint64_t> build;  // installed.json afterwards
  };
  auto update = [&] { return run(b2_); };
  auto repair1 = [&] { return repair(b1_); };
  BuildTree b1_with_link = tree_of(kBuild1);
  b1_with_link.erase("data/x.bin");
  b1_with_link.erase("data/old.bin");
  b1_with_link["data"] = link_note;
  BuildTree b2_with_link = tree_of({kBuild2[0]});
  b2_with_link["data"] = link_note;

  const std::vector<Case> cases{
      {"game folder linked outside, update: the link becomes a real folder",
       [&] { link_folder(game() / "data", outside() / "data"); }, update, "ok", tree_of(kBuild2),
       2},
      {"game folder linked outside, update that only removes files from it",
       [&] { link_folder(game() / "data", outside() / "data"); },
       [&] { return run(pub_.publish_build(test::small_recipe(3, {kBuild2[0]}))); }, "ok",
       b2_with_link, 3},
      {"game folder linked outside, verify reports its files damaged",
       [&] { link_folder(game() / "data", outside() / "data"); },
       [&] {
         auto r = verify_install_files(game(), {}, {});
         if (!r) return std::string(kind_code(r.error().kind()));
         return fmt::format("{} damaged, {} missing", r->damaged.size(), r->missing.size());
       },
       "2 damaged, 0 missing", b1_with_link, 1},
      {"game folder linked outside, repair",
       [&] { link_folder(game() / "data", outside() / "data"); }, repair1, "ok", tree_of(kBuild1),
       1},
      {"a link to a file in place of a game file, repair",
       [&] {
         fs::remove(game() / "game.bin");
         fs::create_symlink(outside() / "secret.txt", game() / "game.bin");
       },
       repair1, "ok", tree_of(kBuild1), 1},
      {"a link to a file in place of a game file, update",
       [&] {
         fs::remove(game() / "game.bin");
         fs::create_symlink(outside() / "game.bin", game() / "game.bin");
       },
       update, "ok", tree_of(kBuild2), 2},
      {".vlt linked outside", [&] { link_folder(vlt(), outside()); }, update, "unsafePath",
       std::nullopt, std::nullopt},
      {".vlt/cache linked outside, kept for a job to resume",
       [&] {
         plant_resumable_job();
         link_folder(vlt() / "cache", outside());
       },
       update, "unsafePath", tree_of(kBuild1), 1},
      {".vlt/staging linked outside, kept for a job to resume",
       [&] {
         plant_resumable_job();
         link_folder(vlt() / "staging", outside());
       },
       update, "unsafePath", tree_of(kBuild1), 1},
      // With no job to resume, the link goes (as itself) with a job's
      // leftovers, and the update makes a real folder in its place.
      {".vlt/cache linked outside, nothing to resume",
       [&] { link_folder(vlt() / "cache", outside()); }, update, "ok", tree_of(kBuild2), 2},
      {".vlt/staging linked outside, nothing to resume",
       [&] { link_folder(vlt() / "staging", outside()); }, update, "ok", tree_of(kBuild2), 2},
      {".vlt/backup linked outside", [&] { link_folder(vlt() / "backup", outside() / "backup"); },
       update, "unsafePath", tree_of(kBuild1), 1},
      {"a planted journal whose backup folder is a link",
       [&] {
         link_folder(vlt() / "backup", outside() / "backup");
         plant_journal({1, 2, "backup/1", {{"game.bin", true}}, {}});
       },
       [&] {
         auto r = recover_interrupted_commit(game());
         return r ? "ok" : std::string(kind_code(r.error().kind()));
       },
       "unsafePath", tree_of(kBuild1), 1},
      {"a planted journal restoring through a linked folder",
       [&] {
         fs::remove(game() / "data/old.bin");
         test::write_text(vlt() / "backup/1/data/old.bin", "old of one");
         link_folder(game() / "data", outside() / "data");
         plant_journal({1, 2, "backup/1", {{"data/x.bin", false}}, {"data/old.bin"}});
       },
       [&] {
         auto r = recover_interrupted_commit(game());
         return r ? "ok" : std::string(kind_code(r.error().kind()));
       },
       // The link is replaced by a real folder holding what the backup held.
       "ok", BuildTree({{"game.bin", "game one"}, {"data/old.bin", "old of one"}}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    ASSERT_EQ(run(b1_), "ok");
    c.plant();
    const BuildTree before = outside_state();
    EXPECT_EQ(c.act(), c.outcome);
    EXPECT_EQ(outside_state(), before);
    if (c.tree) {
      EXPECT_EQ(game_tree(game()), *c.tree);
      EXPECT_EQ(installed_build(), c.build);
    }
  }
}

TEST_F(PlantedLinkTest, AGameFolderThatIsItselfALinkStillWorks) {
  fs::create_directories(dir_ / "real-game");
  fs::create_directory_symlink(dir_ / "real-game", game());
  ASSERT_EQ(run(b1_), "ok");
  ASSERT_EQ(run(b2_), "ok");
  EXPECT_EQ(game_tree(dir_ / "real-game"), tree_of(kBuild2));
  auto report = verify_install_files(game(), {}, {});
  ASSERT_TRUE(report) << report.error().debug();
  EXPECT_TRUE(report->damaged.empty() && report->missing.empty());
  EXPECT_TRUE(fs::is_symlink(game()));
}

}  // namespace
}  // namespace vlt::core
