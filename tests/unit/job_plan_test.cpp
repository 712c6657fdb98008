/*
 * Tests the update planner. It keys manifest files by lower-cased path, picks the target files
 * that must be written and the old files that are stale, finds chunks in a chunk cache or in
 * installed files, sums sizes with overflow checks, names the backup folder, and records which
 * target paths already exist on disk. Helpers build manifests and entries whose digests are 64
 * copies of one character, so each digest is told apart by that character. Tests that touch disk
 * lay out a temporary game folder first, then compare the planner's output with expected lists in
 * their exact order.
 */
#include "core/engine/job_plan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;

// Records a test failure when the folder cannot be opened and returns a default-constructed Dir,
// so the test goes on.
platform::Dir open_dir(const fs::path& path) {
  auto dir = platform::Dir::open(path);
  EXPECT_TRUE(dir.has_value()) << path;
  return dir ? std::move(*dir) : platform::Dir();
}

// 64 characters, the length of a hex SHA-256 digest, made of one repeated character.
std::string digest(char c) { return std::string(64, c); }

FileEntry file(std::string path, std::uint64_t size, char sha, std::vector<ChunkRef> chunks = {}) {
  FileEntry f;
  f.path = std::move(path);
  f.size = size;
  f.sha256 = digest(sha);
  f.chunks = std::move(chunks);
  return f;
}

// Fields in brace order: digest, size s, compressed size z (default 1). The chunk-plan test sums z
// values 30 + 40 = 70, and the local index uses s to step offsets.
ChunkRef chunk(char h, std::uint64_t s, std::uint64_t z = 1) { return {digest(h), s, z}; }

Manifest build(std::uint64_t id, std::vector<FileEntry> files, std::string channel = "stable") {
  Manifest m;
  m.game_id = "irm";
  m.channel = std::move(channel);
  m.build_id = id;
  m.files = std::move(files);
  return m;
}

std::vector<std::string> paths_of(const FileList& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

// "Data/A.pak" and "data/a.PAK" both fold to "data/a.pak", so three entries give two keys; the
// later entry files[1] wins. The index holds pointers into the vector, so the vector must outlive
// it.
TEST(JobPlanTest, IndexIgnoresCaseAndKeepsTheLaterEntry) {
  const std::vector<FileEntry> files{file("Data/A.pak", 1, 'a'), file("data/a.PAK", 2, 'b'),
                                     file("b.txt", 3, 'c')};
  const ManifestIndex index = index_manifest_files(files);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("data/a.pak"), &files[1]);
  EXPECT_EQ(index.at("b.txt"), &files[2]);
}

// The old build is installed; the target changes some files. Each row is one
// reason for a file to be written or left alone.
TEST(JobPlanTest, WriteListHoldsExactlyTheFilesThatMustBeWritten) {
  test::TempDir dir;
  const fs::path game = dir.path();
  test::write_text(game / "same.bin", "1234");
  test::write_text(game / "CASE/SAME.bin", "1234");
  test::write_text(game / "short.bin", "12");
  test::write_text(game / "changed.bin", "1234");
  test::write_text(game / "forced.bin", "1234");
  fs::create_directories(game / "dir.bin");  // a folder where the file should be
  struct stat st;
  ASSERT_EQ(::stat((game / "dir.bin").c_str(), &st), 0);
  // The manifest's dir.bin size is taken from stat of the folder, so the size matches on disk and
  // only its being a folder can force the write.
  const auto dir_size = static_cast<std::uint64_t>(st.st_size);

  const Manifest old = build(
      1, {file("same.bin", 4, 'a'), file("case/same.bin", 4, 'a'), file("short.bin", 4, 'a'),
          file("missing.bin", 4, 'a'), file("changed.bin", 4, 'a'), file("resized.bin", 4, 'a'),
          file("forced.bin", 4, 'a'), file("dir.bin", dir_size, 'a')});
  const Manifest target = build(
      2, {file("same.bin", 4, 'a'), file("CASE/SAME.bin", 4, 'a'), file("short.bin", 4, 'a'),
          file("missing.bin", 4, 'a'), file("changed.bin", 4, 'b'), file("resized.bin", 5, 'a'),
          file("forced.bin", 4, 'a'), file("dir.bin", dir_size, 'a'), file("new.bin", 4, 'c')});
  // same.bin and case/same.bin (matched to CASE/SAME.bin ignoring case) match on disk in size and
  // hash, giving files_unchanged 2. short.bin is 2 bytes on disk, missing.bin is absent,
  // changed.bin's hash moves from a to b, and resized.bin grows from 4 to 5 bytes. forced.bin is
  // otherwise like same.bin but is named, in other case, in the fifth argument. dir.bin is a
  // folder, and new.bin is not in the old build. Every old path is still in the target, so nothing
  // is stale.
  const FilePlan plan = plan_files(open_dir(game), target, &old, {}, {"FORCED.BIN"});
  EXPECT_EQ(paths_of(plan.write_list),
            (std::vector<std::string>{"short.bin", "missing.bin", "changed.bin", "resized.bin",
                                      "forced.bin", "dir.bin", "new.bin"}));
  EXPECT_EQ(plan.files_unchanged, 2u);
  EXPECT_TRUE(plan.stale.empty());
}

TEST(JobPlanTest, NothingInstalledWritesEveryFileEvenOneAlreadyOnDisk) {
  test::TempDir dir;
  test::write_text(dir / "a.bin", "1234");
  const Manifest target = build(2, {file("a.bin", 4, 'a'), file("b.bin", 0, 'b')});
  // With no installed manifest (nullptr) every target file is written, including a.bin already on
  // disk at its listed size and the empty b.bin.
  const FilePlan plan = plan_files(open_dir(dir.path()), target, nullptr, {}, {});
  EXPECT_EQ(paths_of(plan.write_list), (std::vector<std::string>{"a.bin", "b.bin"}));
  EXPECT_EQ(plan.files_unchanged, 0u);
  EXPECT_TRUE(plan.stale.empty());
}

TEST(JobPlanTest, StaleListSkipsKeptPreservedAndUnsafePaths) {
  const Manifest old =
      build(1, {file("keep.bin", 1, 'a'), file("Saves/slot1.sav", 1, 'a'), file("gone.bin", 1, 'a'),
                file("../outside.bin", 1, 'a'), file(".vlt/installed.json", 1, 'a'),
                file("Renamed.BIN", 1, 'a'), file("sub/gone2.bin", 1, 'a')});
  const Manifest target = build(2, {file("keep.bin", 1, 'a'), file("renamed.bin", 1, 'a')});
  const PreserveSet preserve = build_preserve_set({"saves/**"}, {});
  const auto new_paths = manifest_path_set(target);
  EXPECT_EQ(stale_file_list(&old, new_paths, preserve),
            (std::vector<std::string>{"gone.bin", "sub/gone2.bin"}));
  EXPECT_FALSE(is_stale_file(new_paths, preserve, file("../outside.bin", 1, 'a')));
  EXPECT_TRUE(stale_file_list(nullptr, new_paths, preserve).empty());

  // With a default Dir there is nothing to look in, so Renamed.BIN is not found as a separate file
  // and plan.stale matches stale_file_list.
  const FilePlan plan = plan_files(platform::Dir(), target, &old, preserve, {});
  EXPECT_EQ(plan.stale, (std::vector<std::string>{"gone.bin", "sub/gone2.bin"}));
}

// The target lists an old file under another spelling. The old spelling goes
// only when it is a file of its own on disk.
TEST(JobPlanTest, AnOldSpellingOnDiskIsStale) {
  struct Case {
    const char* name;
    const char* on_disk;  // what lies at the old spelling
    const char* preserve;
    std::vector<std::string> stale;
  };
  const Case cases[] = {
      {"a file of its own", "file", "", {"Data/A.bin"}},
      {"one file under both spellings", "same file", "", {}},
      {"nothing", "", "", {}},
      {"preserved", "file", "data/**", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path game = dir.path();
    if (std::string_view(c.on_disk) == "file") test::write_text(game / "Data/A.bin", "1234");
    if (std::string_view(c.on_disk) == "same file") {
      test::write_text(game / "data/a.bin", "1234");
      fs::create_directories(game / "Data");
      // The hard link makes both spellings name one file, so removing the old spelling would
      // delete the kept file's name; this case must give an empty stale list.
      fs::create_hard_link(game / "data/a.bin", game / "Data/A.bin");
    }
    const Manifest old = build(1, {file("Data/A.bin", 4, 'a'), file("b.bin", 4, 'b')});
    const Manifest target = build(2, {file("data/a.bin", 4, 'a'), file("b.bin", 4, 'b')});
    std::vector<std::string> preserve;
    // An empty preserve string means no pattern at all.
    if (*c.preserve) preserve.push_back(c.preserve);
    const FilePlan plan =
        plan_files(open_dir(game), target, &old, build_preserve_set(preserve, {}), {});
    EXPECT_EQ(plan.stale, c.stale);
  }
}

TEST(JobPlanTest, LocalChunksComeFromTheFirstSafeFileThatHoldsThem) {
  const Manifest old = build(1, {file("../bad.bin", 3, 'a', {chunk('1', 3)}),
                                 file("a.bin", 6, 'a', {chunk('1', 2), chunk('2', 4)}),
                                 file("b.bin", 9, 'b', {chunk('3', 5), chunk('2', 4)})});
  // ../bad.bin comes first but is skipped even though it holds chunk 1. Offsets add up chunk sizes
  // within a file: in a.bin, chunk 1 sits at 0 with size 2, so chunk 2 sits at 2. b.bin gives
  // chunk 3 at 0, and its copy of chunk 2 is ignored because a.bin held it first.
  const LocalChunkIndex index = index_local_chunks(old);
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index.at(digest('1')), std::make_pair(fs::path("a.bin"), std::uint64_t{0}));
  EXPECT_EQ(index.at(digest('2')), std::make_pair(fs::path("a.bin"), std::uint64_t{2}));
  EXPECT_EQ(index.at(digest('3')), std::make_pair(fs::path("b.bin"), std::uint64_t{0}));
}

TEST(JobPlanTest, ChunkPlanPrefersTheCacheThenInstalledFilesAndListsEachChunkOnce) {
  test::TempDir dir;
  const fs::path cache = dir / "cache";
  test::write_text(cache / (digest('1') + ".zst"), "z");
  const LocalChunkIndex local{{digest('1'), {dir / "old.bin", 0}},
                              {digest('2'), {dir / "old.bin", 7}}};
  const std::vector<FileEntry> writes{
      file("a.bin", 6, 'a', {chunk('1', 1), chunk('2', 2), chunk('3', 3, 30)}),
      file("b.bin", 6, 'b', {chunk('3', 3, 30), chunk('4', 3, 40)})};
  // Chunk 1 has "<digest>.zst" in the cache, so it is cached even though old.bin also holds it.
  // Chunk 2 is only local, at offset 7 of old.bin. Chunk 3 appears in both files but is planned
  // once, and chunk 4 is downloaded, so four entries in all. Only 3 and 4 are fetched, with
  // compressed sizes 30 + 40 = 70.
  const ChunkPlan plan = plan_chunks(writes, open_dir(cache), local);
  ASSERT_EQ(plan.size(), 4u);
  EXPECT_EQ(plan.at(digest('1')).source.kind, ChunkSourceKind::cached);
  EXPECT_EQ(plan.at(digest('2')).source, (ChunkSource{ChunkSourceKind::local, dir / "old.bin", 7}));
  EXPECT_EQ(plan.at(digest('3')).source.kind, ChunkSourceKind::download);
  EXPECT_EQ(count_cached_chunks(plan), 1u);
  EXPECT_EQ(count_local_chunks(plan), 1u);
  EXPECT_EQ(chunks_to_fetch(plan), (std::vector<ChunkRef>{chunk('3', 3, 30), chunk('4', 3, 40)}));
  EXPECT_EQ(total_compressed_size(chunks_to_fetch(plan)), 70u);
}

// kMax + 0 stays kMax, while kMax + 1 and (kMax - 1) + 2 wrap past 64 bits and give nullopt
// instead. An empty chunk list sums to 0.
TEST(JobPlanTest, SizeSumsThatWrapAreRefused) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(total_file_size(std::vector{file("a", kMax, 'a'), file("b", 0, 'b')}), kMax);
  EXPECT_EQ(total_file_size(std::vector{file("a", kMax, 'a'), file("b", 1, 'b')}), std::nullopt);
  EXPECT_EQ(total_compressed_size({chunk('1', 1, kMax - 1), chunk('2', 1, 2)}), std::nullopt);
  EXPECT_EQ(total_compressed_size({}), 0u);
}

TEST(JobPlanTest, BackupFolderAndPreviousFollowTheInstalledBuild) {
  InstalledState old;
  old.channel = "stable";
  old.build_id = 7;
  old.version = "1.7";
  old.previous = PreviousInfo{5, "stable", "1.5"};

  struct Row {
    const InstalledState* old;
    Manifest target;
    std::optional<bool> same;
    std::string backup;
  };
  // With no installed state there is no comparison (nullopt) and the backup is backup/0. The same
  // build id on the same channel is a repair into "repair-backup". Another id, or the same id on
  // another channel, counts as a different build and backs up under the installed id, backup/7.
  const std::vector<Row> rows{
      {nullptr, build(3, {}), std::nullopt, "backup/0"},
      {&old, build(7, {}), true, "repair-backup"},
      {&old, build(8, {}), false, "backup/7"},
      {&old, build(7, {}, "alpha"), false, "backup/7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.backup);
    EXPECT_EQ(same_build(row.old, row.target), row.same);
    EXPECT_EQ(backup_folder_name(row.old, row.target), row.backup);
  }
  // installed_identity takes the installed build, channel and version, and previous_identity
  // copies its previous field; both are empty for a null state.
  EXPECT_EQ(installed_identity(&old), (PreviousInfo{7, "stable", "1.7"}));
  EXPECT_EQ(previous_identity(&old), (PreviousInfo{5, "stable", "1.5"}));
  EXPECT_EQ(installed_identity(nullptr), std::nullopt);
  EXPECT_EQ(previous_identity(nullptr), std::nullopt);
}

TEST(JobPlanTest, JournalOpsSayWhatLiesInTheFolderNow) {
  test::TempDir dir;
  test::write_text(dir / "there.bin", "x");
  // A link counts as itself: the commit moves the link, never what it names.
  fs::create_symlink(dir / "nowhere", dir / "dangling.bin");
  fs::create_directories(dir / "outside");
  test::write_text(dir / "outside/file.bin", "x");
  fs::create_directory_symlink(dir / "outside", dir / "linked");
  const auto ops =
      list_present_files(std::vector{file("there.bin", 1, 'a'), file("new/file.bin", 1, 'a'),
                                     file("dangling.bin", 1, 'a'), file("linked/file.bin", 1, 'a')},
                         open_dir(dir.path()));
  // Each op pairs the path with whether something lies at it now. A dangling link counts as
  // present, new/file.bin does not. linked/file.bin is reported absent although a file is
  // reachable through the folder link, so a link in a parent folder is not followed.
  EXPECT_EQ(ops, (std::vector<JournalOp>{{"there.bin", true},
                                         {"new/file.bin", false},
                                         {"dangling.bin", true},
                                         {"linked/file.bin", false}}));
}

}  // namespace
}  // namespace vlt::core
