/*
 * Tests assemble_staged_files, which builds each listed file in the staging folder from chunks
 * read out of zstd frames in the cache or out of installed files at planned offsets, and returns
 * the chunks it could not use. The fixture makes game/.vlt/staging and game/.vlt/cache under a
 * temporary folder, writes chunks and plans, and records every progress report in order. The tests
 * check file contents, the set of finished paths, report sequences, the deletion of damaged cache
 * copies, the errors that end a pass, cancellation, bounds on open files and threads, and that any
 * worker count gives the one-thread outcome.
 */
#include "core/engine/assembly.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <deque>
#include <filesystem>

#include "core/crypto/sha256.hpp"
#include "core/engine/chunk_codec.hpp"
#include "core/net/fetch.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/fs.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;

// Compresses at level 3 into a buffer of ZSTD_compressBound size, which always fits one frame,
// then trims it to the bytes written; an error only fails the current test's expectation.
std::string zstd_frame(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

struct TestChunk {
  std::string data;
  ChunkRef ref;
};

// The reference is filled, in order, with the raw data's SHA-256 hex, its size and the size of its
// compressed frame.
TestChunk make_chunk(std::string data) {
  TestChunk c{std::move(data), {}};
  c.ref = ChunkRef{sha256_hex(c.data), c.data.size(), zstd_frame(c.data).size()};
  return c;
}

// Chunk i holds 40 + i numbered rows, so each i gives distinct content and a distinct size; chunk
// 1, for example, has 41 rows.
TestChunk numbered_chunk(int i) {
  std::string data;
  for (int k = 0; k < 40 + i; ++k) data += fmt::format("piece {} row {}\n", i, k);
  return make_chunk(std::move(data));
}

// The entry's size and digest cover the chunks joined in list order; with no chunks they are 0 and
// the digest of the empty string.
FileEntry file_of(std::string path, const std::vector<TestChunk>& chunks) {
  FileEntry f;
  f.path = std::move(path);
  std::string all;
  for (const auto& c : chunks) {
    all += c.data;
    f.chunks.push_back(c.ref);
  }
  f.size = all.size();
  f.sha256 = sha256_hex(all);
  return f;
}

std::string content_of(const std::vector<TestChunk>& chunks) {
  std::string all;
  for (const auto& c : chunks) all += c.data;
  return all;
}

std::size_t entries_in(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Counts the entries of /proc/self/fd, which include the descriptor this iteration itself holds
// open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class AssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::make_dirs(staging_).has_value());
    ASSERT_TRUE(platform::make_dirs(cache_).has_value());
  }

  fs::path cache_file(const TestChunk& c) const { return cache_ / (c.ref.h.hex() + ".zst"); }

  void cache(const TestChunk& c, ChunkPlan* plan = nullptr) {
    test::write_text(cache_file(c), zstd_frame(c.data));
    if (plan) {
      // refs_ is a deque, so references to earlier entries stay valid as later ones are added, and
      // the plan keeps pointers to them.
      const ChunkRef& ref = refs_.emplace_back(c.ref);
      (*plan)[ref.h] = PlannedChunk{&ref, {ChunkSourceKind::cached, {}, 0}};
    }
  }

  void local(const TestChunk& c, const fs::path& file, std::uint64_t offset, ChunkPlan& plan) {
    const ChunkRef& ref = refs_.emplace_back(c.ref);
    // Local sources are recorded relative to the game folder, the third of the folders run()
    // opens.
    plan[ref.h] =
        PlannedChunk{&ref, {ChunkSourceKind::local, file.lexically_relative(game_), offset}};
  }

  Result<std::vector<ChunkRef>> run(const std::vector<FileEntry>& files, const ChunkPlan& plan,
                                    std::size_t workers = file_workers()) {
    // The grand total covers every listed file; later tests check that the last report's
    // bytes_total equals it.
    std::uint64_t total = 0;
    for (const auto& f : files) total += f.size;
    // The set refers to the entries of the lists it saw, as a job's does to
    // its manifest: each list stays for the whole test.
    const std::vector<FileEntry>& kept = lists_.emplace_back(files);
    auto staging = platform::Dir::open(staging_);
    auto cache = platform::Dir::open(cache_);
    auto game = platform::Dir::open(game_);
    // A folder that fails to open gives an io failure without running the pass.
    if (!staging || !cache || !game) return fail(ErrorKind::io, "test folders");
    return assemble_staged_files({*staging, *cache, *game}, kept, plan, assembled_, total,
                                 kept.size(), sink_, token_, workers);
  }

  // A fresh staging folder and set, as at the start of a job.
  void restart() {
    // Removes the staging folder with its files and clears the set and the reports, so a rerun
    // starts from nothing.
    ASSERT_TRUE(platform::remove_tree(staging_).has_value());
    ASSERT_TRUE(platform::make_dirs(staging_).has_value());
    assembled_.paths.clear();
    reports_.clear();
  }

  // The relative paths of the files in staging.
  std::set<std::string> assembled() const {
    return {assembled_.paths.begin(), assembled_.paths.end()};
  }

  std::set<std::string> staged_files() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(staging_))
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), staging_).string());
    return out;
  }

  std::string staged(std::string_view path) const {
    const auto p = staging_ / path;
    return platform::path_exists(p) ? test::read_text(p) : std::string("<none>");
  }

  test::TempDir dir_;
  // Members are initialised in declaration order, so dir_ must come before game_, and game_ before
  // staging_ and cache_.
  fs::path game_ = dir_ / "game";
  fs::path staging_ = game_ / ".vlt/staging";
  fs::path cache_ = game_ / ".vlt/cache";
  AssembledSet assembled_;
  std::deque<std::vector<FileEntry>> lists_;
  std::deque<ChunkRef> refs_;  // what the tests' plans refer to
  CancellationToken token_;
  std::vector<JobProgress> reports_;
  std::function<void(const JobProgress&)> on_report_;
  // Each report is stored and then passed to on_report_ if a test set one, which lets tests cancel
  // or measure in the middle of a pass.
  ProgressSink sink_ = make_progress_sink([this](const JobProgress& p) {
    reports_.push_back(p);
    if (on_report_) on_report_(p);
  });
};

TEST_F(AssemblyTest, BuildsFilesFromCachedAndInstalledChunks) {
  const TestChunk c1 = numbered_chunk(1), c2 = numbered_chunk(2), c3 = numbered_chunk(3),
                  c4 = numbered_chunk(4);
  ChunkPlan plan;
  const fs::path installed = game_ / "old/data.bin";
  // The installed file holds c1 and then c2, matching the offsets 0 and c1's size planned below.
  test::write_text(installed, c1.data + c2.data);
  local(c1, installed, 0, plan);
  local(c2, installed, c1.data.size(), plan);
  cache(c3, &plan);
  cache(c4);  // not planned: read from the cache all the same

  const std::vector<FileEntry> files = {file_of("a/one.bin", {c2, c3}),
                                        file_of("two.bin", {c3, c1, c4, c2}),
                                        file_of("empty.txt", {})};
  auto r = run(files, plan);
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(staged("a/one.bin"), content_of({c2, c3}));
  EXPECT_EQ(staged("two.bin"), content_of({c3, c1, c4, c2}));
  EXPECT_EQ(staged("empty.txt"), "");
  EXPECT_EQ(assembled(), (std::set<std::string>{"a/one.bin", "two.bin", "empty.txt"}));
  // Cached chunks stay for a later job; the installed file is only read.
  EXPECT_TRUE(platform::path_exists(cache_file(c3)));
  EXPECT_EQ(test::read_text(installed), c1.data + c2.data);

  // One report per chunk read, after the chunk.
  ASSERT_EQ(reports_.size(), 6u);
  // empty.txt adds 0, so the total is just the other two files.
  const std::uint64_t total = files[0].size + files[1].size;
  std::uint64_t bytes = 0;
  // a/one.bin's two chunks report 0 files done, because a file counts only after its last chunk's
  // report; the four chunks of two.bin then report 1, and empty.txt adds no report.
  const std::uint64_t files_done[] = {0, 0, 1, 1, 1, 1};
  const std::uint64_t sizes[] = {c2.ref.s, c3.ref.s, c3.ref.s, c1.ref.s, c4.ref.s, c2.ref.s};
  for (std::size_t i = 0; i < reports_.size(); ++i) {
    bytes += sizes[i];
    EXPECT_EQ(reports_[i],
              (JobProgress{bytes, total, 0, 0, files_done[i], 3, 0, JobPhase::assembling}))
        << i;
  }
}

TEST_F(AssemblyTest, ALocalChunkBeyondTheInstalledFileIsListedOnceAndReadLaterFromTheCache) {
  const TestChunk c1 = numbered_chunk(1), c2 = numbered_chunk(2), c3 = numbered_chunk(3);
  ChunkPlan plan;
  const fs::path installed = game_ / "old.bin";
  // c2's planned range runs past the 10 bytes written for it, so the local read falls short.
  test::write_text(installed, c1.data + c2.data.substr(0, 10));  // shorter than planned
  local(c1, installed, 0, plan);
  local(c2, installed, c1.data.size(), plan);
  cache(c3, &plan);
  const std::vector<FileEntry> files = {file_of("a.bin", {c2, c3}), file_of("b.bin", {c3}),
                                        file_of("c.bin", {c1, c2})};
  auto r = run(files, plan);
  ASSERT_THAT(r, test::Succeeded());
  // c2 appears only once, though both a.bin and c.bin need it, and neither of those files is
  // staged.
  EXPECT_EQ(*r, std::vector<ChunkRef>{c2.ref});
  EXPECT_EQ(staged("a.bin"), "<none>");
  EXPECT_EQ(staged("c.bin"), "<none>");
  EXPECT_EQ(staged("b.bin"), c3.data);
  EXPECT_EQ(assembled(), std::set<std::string>{"b.bin"});

  // The job downloads the chunk into the cache and runs the next pass. A
  // finished file is neither reopened nor rewritten, but its size counts.
  cache(c2, &plan);
  // b.bin is already in the set, so this replacement text must survive the second pass.
  test::write_text(staging_ / "b.bin", "kept as it is");
  reports_.clear();
  r = run(files, plan);
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(staged("a.bin"), content_of({c2, c3}));
  EXPECT_EQ(staged("b.bin"), "kept as it is");
  EXPECT_EQ(staged("c.bin"), content_of({c1, c2}));
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_[0].bytes_done, c2.ref.s);
  // Worked: [0] comes after a.bin's c2 and [1] after its c3; b.bin adds its c3 bytes without a
  // read, so [2], after c.bin's c1, totals c2 + c3 + c3 + c1.
  EXPECT_EQ(reports_[2].bytes_done, c2.ref.s + c3.ref.s + c3.ref.s + c1.ref.s);
  EXPECT_EQ(reports_.back().bytes_done, reports_.back().bytes_total);
  EXPECT_EQ(reports_.back().files_done, 2u);  // c.bin is added after its last chunk
  EXPECT_EQ(assembled_.paths.size(), 3u);
}

TEST_F(AssemblyTest, UnusableCacheFilesAreListedAndOurOwnDamagedCopiesDeleted) {
  enum class Damage { garbage, other_bytes, oversize, missing };
  struct Case {
    const char* name;
    std::optional<ChunkSourceKind> source;  // nothing: not in the plan
    Damage damage;
    bool deleted;
  };
  const Case cases[] = {
      {"cached garbage", ChunkSourceKind::cached, Damage::garbage, true},
      {"cached other bytes", ChunkSourceKind::cached, Damage::other_bytes, true},
      {"cached oversize", ChunkSourceKind::cached, Damage::oversize, true},
      {"unplanned garbage", std::nullopt, Damage::garbage, true},
      {"downloaded garbage", ChunkSourceKind::download, Damage::garbage, false},
      {"downloaded other bytes", ChunkSourceKind::download, Damage::other_bytes, false},
      {"cached missing", ChunkSourceKind::cached, Damage::missing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty cache and an empty set.
    ASSERT_TRUE(platform::remove_tree(cache_).has_value());
    ASSERT_TRUE(platform::make_dirs(cache_).has_value());
    assembled_.paths.clear();
    const TestChunk good = numbered_chunk(1), bad = numbered_chunk(2), bad2 = numbered_chunk(3);
    ChunkPlan plan;
    cache(good, &plan);
    for (const TestChunk* b : {&bad, &bad2}) {
      if (c.source) plan[b->ref.h] = PlannedChunk{&b->ref, {*c.source, {}, 0}};
      std::string other = b->data;
      // Flipping the low bit of the first byte gives a valid frame of different bytes, so only the
      // digest check catches it.
      other[0] ^= 1;
      if (c.damage == Damage::garbage) test::write_text(cache_file(*b), "not a frame");
      if (c.damage == Damage::other_bytes) test::write_text(cache_file(*b), zstd_frame(other));
      if (c.damage == Damage::oversize) {
        // Sparse: larger than any chunk may be, without writing it out.
        test::write_text(cache_file(*b), zstd_frame(b->data));
        fs::resize_file(cache_file(*b), max_compressed_chunk_bytes() + kChunkSlackBytes + 1);
      }
    }
    // Every bad chunk of a file is collected, though nothing more is written.
    auto r = run({file_of("f.bin", {bad, good, bad2})}, plan);
    ASSERT_THAT(r, test::Succeeded());
    EXPECT_EQ(*r, (std::vector<ChunkRef>{bad.ref, bad2.ref}));
    EXPECT_EQ(staged("f.bin"), "<none>");
    EXPECT_TRUE(assembled_.paths.empty());
    // A missing file has nothing to delete, so only the other cases check removal: damaged cached
    // and unplanned copies go, while downloaded ones stay.
    if (c.damage != Damage::missing) {
      EXPECT_EQ(platform::path_exists(cache_file(bad)), !c.deleted);
      EXPECT_EQ(platform::path_exists(cache_file(bad2)), !c.deleted);
    }
    EXPECT_TRUE(platform::path_exists(cache_file(good)));
  }
}

TEST_F(AssemblyTest, AFileWithTheWrongHashEndsThePassAndStays) {
  const TestChunk c1 = numbered_chunk(1);
  ChunkPlan plan;
  cache(c1, &plan);
  FileEntry f = file_of("dir/game.exe", {c1});
  // The digest of other text, so the staged bytes cannot match it.
  f.sha256 = sha256_hex("something else");
  auto r = run({f, file_of("later.bin", {c1})}, plan);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError(ErrorKind::corrupt, "dir/game.exe assembled with the wrong hash"));
  // The mismatching file stays in staging, but the set stays empty and the next file is never
  // started.
  EXPECT_EQ(staged("dir/game.exe"), c1.data);
  EXPECT_EQ(staged("later.bin"), "<none>");
  EXPECT_TRUE(assembled_.paths.empty());
}

TEST_F(AssemblyTest, AFileWithNoChunksIsEmptyAndNeedsTheEmptyDigest) {
  auto r = run({file_of("a.txt", {})}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(staged("a.txt"), "");
  // An empty entry given any digest other than that of empty input must fail.
  FileEntry wrong = file_of("b.txt", {});
  wrong.sha256 = sha256_hex("x");
  r = run({wrong}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "b.txt assembled with the wrong hash");
}

TEST_F(AssemblyTest, CancellationEndsThePassBetweenFilesOnly) {
  const TestChunk c1 = numbered_chunk(1), c2 = numbered_chunk(2);
  ChunkPlan plan;
  cache(c1, &plan);
  cache(c2, &plan);
  // Cancels at the very first report, in the middle of first.bin; first.bin still completes and
  // second.bin never starts.
  on_report_ = [&](const JobProgress&) { token_.cancel(); };
  auto r = run({file_of("first.bin", {c1, c2}), file_of("second.bin", {c2})}, plan);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
  EXPECT_EQ(staged("first.bin"), content_of({c1, c2}));
  EXPECT_EQ(staged("second.bin"), "<none>");
  EXPECT_EQ(assembled(), std::set<std::string>{"first.bin"});
}

TEST_F(AssemblyTest, ErrorsThatEndThePass) {
  const TestChunk c1 = numbered_chunk(1);
  TestChunk huge = numbered_chunk(2);
  // One past the size limit in the chunk's reference, with the file size raised to match, so that
  // the chunk itself is what gets rejected.
  huge.ref.s = kMaxChunkBytes + 1;
  struct Case {
    const char* name;
    FileEntry file;
    std::optional<platform::FileStep> fault;
    ErrorKind kind;
    std::string text_prefix;
  };
  FileEntry oversized = file_of("big.bin", {huge});
  oversized.size = huge.ref.s;
  const Case cases[] = {
      {"path outside staging", file_of("../escape.bin", {c1}), std::nullopt, ErrorKind::unsafePath,
       "\"../escape.bin\""},
      {"chunk beyond the size limit", oversized, std::nullopt, ErrorKind::badFormat, "chunk "},
      {"write fails", file_of("w.bin", {c1}), platform::FileStep::write, ErrorKind::io,
       "write staged file: "},
      {"folder cannot be made", file_of("sub/x.bin", {c1}), platform::FileStep::mkdir,
       ErrorKind::io, "staging: "},
  };
  ChunkPlan plan;
  cache(c1, &plan);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Injects a fault at the chosen step for this case's run; clearing it before the asserts keeps
    // it from reaching later cases even when an assert returns early.
    if (c.fault) platform::set_fault({.step = *c.fault, .at = 1});
    auto r = run({c.file}, plan);
    platform::clear_fault();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_TRUE(r.error().text().starts_with(c.text_prefix)) << r.error().text();
  }
  // "../escape.bin" would land in .vlt beside staging; nothing was written there.
  EXPECT_FALSE(platform::path_exists(staging_.parent_path() / "escape.bin"));
}

TEST_F(AssemblyTest, InstalledSourceFilesAreNotAllHeldOpen) {
  // Each chunk of the new file comes from another installed file.
  constexpr int kSources = 200;
  std::vector<TestChunk> chunks;
  ChunkPlan plan;
  for (int i = 0; i < kSources; ++i) {
    chunks.push_back(make_chunk(fmt::format("source {}", i)));
    const fs::path p = game_ / fmt::format("old/{}.bin", i);
    test::write_text(p, chunks.back().data);
    local(chunks.back(), p, 0, plan);
  }
  // The first chunks come back at the end, after their files were let go.
  std::vector<TestChunk> second(chunks.begin(), chunks.begin() + 3);
  // Measured before the run; the bound below allows before + 64 + 2 + 3 + 16 = before + 85
  // descriptors.
  const std::size_t before = open_descriptors();
  std::size_t most = 0;
  on_report_ = [&](const JobProgress&) { most = std::max(most, open_descriptors()); };
  auto r = run({file_of("new.bin", chunks), file_of("again.bin", second)}, plan);
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(staged("again.bin"), content_of(second));
  // A bounded set of sources, the staged file, the counting itself, the
  // pass's three folders and, for a moment, two folder handles of each worker
  // creating a staged file.
  EXPECT_LE(most, before + 64 + 2 + 3 + 2 * 8);
  // Every descriptor opened during the pass is closed by its end.
  EXPECT_EQ(open_descriptors(), before);
}

// Spread over several workers, a pass gives what one thread gives: the same
// list of unusable chunks, the same error, the same reports, and a set and a
// staging folder holding exactly the files done before the pass ended.
TEST_F(AssemblyTest, AnyNumberOfWorkersGivesTheOneThreadOutcome) {
  constexpr int kFiles = 12;
  std::vector<TestChunk> chunks;
  for (int i = 0; i < 3 * kFiles; ++i) chunks.push_back(numbered_chunk(i));
  const TestChunk bad = numbered_chunk(1000);
  // Twelve files of three chunks each; the damaged file gets the bad chunk inserted second, and
  // the listed files get a wrong digest.
  auto build = [&](int damaged_file, std::initializer_list<int> wrong_digest) {
    std::vector<FileEntry> files;
    for (int f = 0; f < kFiles; ++f) {
      std::vector<TestChunk> parts(chunks.begin() + 3 * f, chunks.begin() + 3 * f + 3);
      if (f == damaged_file) parts.insert(parts.begin() + 1, bad);
      files.push_back(file_of(fmt::format("d{}/f{:02}.bin", f % 3, f), parts));
      if (std::find(wrong_digest.begin(), wrong_digest.end(), f) != wrong_digest.end())
        files.back().sha256 = sha256_hex("other");
    }
    return files;
  };
  // names(0, 5) gives files 0 to 4, and the third argument leaves one out; file f is named
  // d{f%3}/f{ff}.bin, so file 5 is d2/f05.bin, as the expected errors spell.
  auto names = [](int from, int to, int except = -1) {
    std::set<std::string> out;
    for (int f = from; f < to; ++f)
      if (f != except) out.insert(fmt::format("d{}/f{:02}.bin", f % 3, f));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<FileEntry> files;
    std::optional<std::string> error;  // nothing: the pass ends with a list
    std::set<std::string> done;        // the set afterwards
    std::set<std::string> left;        // the staging folder afterwards
  };
  // In case 2, file 5 ends the pass, so the set holds files 0 to 4 while staging also keeps file
  // 5's mismatching copy; in case 3, file 4's error comes first in list order, file 2 is missing
  // from both for its bad chunk, and file 9 appears in neither.
  const Case cases[] = {
      {"a damaged chunk in file 5", build(5, {}), std::nullopt, names(0, kFiles, 5),
       names(0, kFiles, 5)},
      {"a wrong file digest in file 5", build(-1, {5}), "d2/f05.bin assembled with the wrong hash",
       names(0, 5), names(0, 6)},
      {"wrong digests in files 4 and 9, a damaged chunk in 2", build(2, {4, 9}),
       "d1/f04.bin assembled with the wrong hash", names(0, 4, 2), names(0, 5, 2)},
  };
  ChunkPlan plan;
  for (const TestChunk& c : chunks) cache(c, &plan);
  // bad is planned as cached, so its damaged copy is deleted once found.
  plan[bad.ref.h] = PlannedChunk{&bad.ref, {ChunkSourceKind::cached, {}, 0}};

  for (const Case& c : cases) {
    std::vector<JobProgress> one_thread;
    for (std::size_t workers : {1, 2, 8}) {
      SCOPED_TRACE(fmt::format("{}, {} workers", c.name, workers));
      restart();
      // Written afresh each round, because the previous run deleted the damaged cached copy.
      test::write_text(cache_file(bad), "not a frame");
      auto r = run(c.files, plan, workers);
      if (c.error) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), CoreError(ErrorKind::corrupt, *c.error));
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().debug();
        EXPECT_EQ(*r, std::vector<ChunkRef>{bad.ref});
      }
      EXPECT_EQ(assembled(), c.done);
      EXPECT_EQ(staged_files(), c.left);
      // The one-worker reports become the reference that the 2- and 8-worker runs must match
      // exactly.
      if (workers == 1)
        one_thread = reports_;
      else
        EXPECT_EQ(reports_, one_thread);
    }
  }
}

TEST_F(AssemblyTest, ManySmallFilesReportInListOrderWithCountsThatNeverGoDown) {
  std::vector<FileEntry> files;
  ChunkPlan plan;
  for (int i = 0; i < 300; ++i) {
    const TestChunk a = numbered_chunk(i), b = make_chunk(fmt::format("tail {}", i));
    cache(a, &plan);
    cache(b, &plan);
    files.push_back(file_of(fmt::format("many/{}.txt", i), {a, b}));
  }
  ASSERT_TRUE(run(files, plan, 1));
  const std::vector<JobProgress> one_thread = reports_;
  restart();
  ASSERT_TRUE(run(files, plan, 8));
  EXPECT_EQ(reports_, one_thread);
  // 300 files of 2 chunks give 600 reports.
  ASSERT_EQ(reports_.size(), 600u);
  for (std::size_t i = 1; i < reports_.size(); ++i) {
    EXPECT_GE(reports_[i].bytes_done, reports_[i - 1].bytes_done) << i;
    EXPECT_GE(reports_[i].files_done, reports_[i - 1].files_done) << i;
  }
  EXPECT_EQ(reports_.back().bytes_done, reports_.back().bytes_total);
  EXPECT_EQ(assembled_.paths.size(), 300u);
}

TEST_F(AssemblyTest, CancellingASpreadPassStopsEveryWorkerAndLeavesOnlyWholeFiles) {
  // Large files of many chunks, so that several are under way at the cancel.
  std::vector<FileEntry> files;
  ChunkPlan plan;
  for (int f = 0; f < 24; ++f) {
    std::vector<TestChunk> parts;
    for (int k = 0; k < 40; ++k) {
      // Each chunk is its label padded on the right with '-' to 4000 characters, so every file is
      // 40 × 4000 = 160000 bytes.
      parts.push_back(make_chunk(fmt::format("{:-<4000}", fmt::format("file {} part {}", f, k))));
      cache(parts.back(), &plan);
    }
    files.push_back(file_of(fmt::format("big/{}.bin", f), parts));
  }
  // The thread count from /proc/self/task, to check afterwards that every worker has ended.
  const std::size_t threads_before = entries_in("/proc/self/task");
  int seen = 0;
  on_report_ = [&](const JobProgress&) {
    // Reports 1 to 40 belong to big/0, 41 to 80 to big/1 and 81 to 120 to big/2, so the 100th
    // falls inside the third file.
    if (++seen == 100) token_.cancel();
  };
  auto r = run(files, plan, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
  EXPECT_EQ(entries_in("/proc/self/task"), threads_before);
  // The cancel came during the third file; it was finished, nothing after it kept.
  EXPECT_EQ(assembled(), (std::set<std::string>{"big/0.bin", "big/1.bin", "big/2.bin"}));
  EXPECT_EQ(staged_files(), assembled());
  for (int f = 0; f < 3; ++f)
    EXPECT_EQ(fs::file_size(staging_ / files[f].path), files[f].size) << f;
  // Nothing was written into the game folder itself.
  EXPECT_FALSE(platform::path_exists(game_ / "big"));
}

TEST_F(AssemblyTest, WorkersShareOneBoundOnOpenInstalledFiles) {
  // Sixteen new files, each built from chunks of twenty installed files.
  constexpr int kSources = 320;
  std::vector<TestChunk> chunks;
  ChunkPlan plan;
  for (int i = 0; i < kSources; ++i) {
    chunks.push_back(make_chunk(fmt::format("installed {}", i)));
    const fs::path p = game_ / fmt::format("old/{}.bin", i);
    test::write_text(p, chunks.back().data);
    local(chunks.back(), p, 0, plan);
  }
  std::vector<FileEntry> files;
  // File f takes chunks 20f to 20f + 19, so each installed file is the source of exactly one new
  // file.
  for (int f = 0; f < 16; ++f)
    files.push_back(
        file_of(fmt::format("new/{}.bin", f),
                std::vector<TestChunk>(chunks.begin() + 20 * f, chunks.begin() + 20 * f + 20)));
  const std::size_t before = open_descriptors();
  std::size_t most = 0;
  on_report_ = [&](const JobProgress&) { most = std::max(most, open_descriptors()); };
  auto r = run(files, plan, 8);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(assembled_.paths.size(), 16u);
  // No more than one thread holds: the sources, the staged file, the counting
  // (besides the pass's three folders and the moments of folder handles).
  EXPECT_LE(most, before + 64 + 2 + 3 + 2 * 8);
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace vlt::core
