// Crash points of the install job: the job runs in a forked child that the
// fault seam ends at its k-th file step, for every k in turn; the recovery of
// the next start then has to leave exactly one build, named by the records,
// with its backup where the records say, and the folder unlocked.

#include <errno.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/engine/job.hpp"
#include "core/engine/journal.hpp"
#include "core/installed.hpp"
#include "core/ops/lock.hpp"
#include "core/platform/fs.hpp"
#include "tests/integration/install_fixture.hpp"
#include "tests/support/publisher.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;
using test::BuildTree;
using test::PublishedBuild;

class InstallCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetConfig config = default_net_config();
    config.base_url = "https://127.0.0.1:9/";  // never asked: every chunk is in the cache
    auto f = build_http_client(config);
    ASSERT_TRUE(f) << f.error().debug();
    fetcher_ = *f;

    b1_ = publish(1, {{"a.bin", "one: a"}, {"keep.bin", "same in all"}, {"x/gone.bin", "one x"}});
    b2_ = publish(2, {{"a.bin", "two: a, longer"},
                      {"keep.bin", "same in all"},
                      {"x/gone.bin", "two x"},
                      {"y/only2.bin", "two y"}});
    // Build 3 replaces a file, removes two (one with its folder) and adds one.
    b3_ =
        publish(3, {{"a.bin", "three: a"}, {"keep.bin", "same in all"}, {"z/new.bin", "three z"}});

    // The template: build 2 installed over build 1, build 3's chunks in the cache.
    install(base(), b1_);
    install(base(), b2_);
    fill_cache(base(), b3_);
  }

  fs::path base() const { return dir_ / "base"; }
  fs::path work() const { return dir_ / "work"; }

  PublishedBuild publish(std::uint64_t build,
                         std::vector<std::pair<std::string, std::string>> files) {
    test::BuildSpec spec;
    spec.game_id = "irm";
    spec.build_id = build;
    spec.files = std::move(files);
    spec.chunk_size = 8;
    return pub_.publish_build(spec);
  }

  void fill_cache(const fs::path& game, const PublishedBuild& b) {
    fs::create_directories(game / ".vlt/cache");
    for (const auto& c : b.chunks)
      fs::copy_file(pub_.root() / c.service_path(), game / ".vlt/cache" / (c.hash + ".zst"),
                    fs::copy_options::overwrite_existing);
  }

  Result<JobStats> run(const fs::path& game, const PublishedBuild& b, const JobOptions& options) {
    auto m = parse_manifest(b.manifest_bytes);
    if (!m) return fail(m.error());
    return run_install_job(fetcher_, game, *m, b.manifest_bytes, b.signature_bytes, options,
                           silent_progress_sink(), {});
  }

  void install(const fs::path& game, const PublishedBuild& b) {
    fill_cache(game, b);
    auto r = run(game, b, test::quick_options());
    ASSERT_TRUE(r) << r.error().debug();
  }

  const PublishedBuild& build(std::uint64_t id) const { return id == 2 ? b2_ : b3_; }

  // After recovery: one whole build, its records, its backup, a free lock.
  void expect_one_build(std::uint64_t k) {
    SCOPED_TRACE(fmt::format("crash at step {}", k));
    EXPECT_FALSE(fs::exists(journal_path(work())));
    const BuildTree tree = test::game_tree(work());
    std::uint64_t id = 0;
    for (std::uint64_t candidate : {2, 3})
      if (tree == BuildTree(build(candidate).files.begin(), build(candidate).files.end()))
        id = candidate;
    ASSERT_NE(id, 0u) << "the folder holds neither build";
    const PublishedBuild& b = build(id);

    auto installed = read_installed_state(work());
    ASSERT_TRUE(installed && *installed)
        << (installed ? "nothing installed" : installed.error().debug());
    const InstalledState& s = (*installed)->state;
    EXPECT_EQ(s.build_id, id);
    EXPECT_EQ(test::read_text(work() / ".vlt/manifest.json"), b.manifest_bytes);
    EXPECT_EQ(test::read_text(work() / ".vlt/manifest.json.sig"), b.signature_bytes);
    ASSERT_TRUE(s.previous.has_value());
    EXPECT_EQ(s.previous->build_id, id - 1);
    EXPECT_TRUE(fs::is_directory(work() / fmt::format(".vlt/backup/{}", id - 1)));
    auto previous = parse_manifest(test::read_text(work() / ".vlt/previous-manifest.json"));
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous->build_id, id - 1);

    auto lock = lock_game(work());
    EXPECT_TRUE(lock) << "the folder is still locked";
  }

  // Ends the job at step k for each k of the range, until it runs to its
  // end without reaching the step. True when it did so within the range.
  bool sweep(const JobOptions& options, bool succeeds, std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t k = first; k <= last; ++k) {
      fs::remove_all(work());
      fs::copy(base(), work(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      const pid_t pid = ::fork();
      if (pid == 0) {
        platform::set_fault({std::nullopt, k, EIO, /*crash=*/true});
        auto r = run(work(), build(3), options);
        ::_exit(r ? 0 : 1);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!WIFEXITED(status)) {
        ADD_FAILURE() << "the job died at step " << k << " with status " << status;
        return true;
      }
      const int code = WEXITSTATUS(status);
      if (code == platform::kInjectedCrashExitCode) {
        auto recovered = recover_interrupted_commit(work());
        EXPECT_TRUE(recovered) << "step " << k << ": " << recovered.error().debug();
        expect_one_build(k);
        if (::testing::Test::HasFailure()) return true;
        continue;
      }
      EXPECT_EQ(code, succeeds ? 0 : 1);
      expect_one_build(k);
      const auto& expected = succeeds ? b3_ : b2_;
      EXPECT_EQ(test::game_tree(work()), BuildTree(expected.files.begin(), expected.files.end()));
      return true;
    }
    return false;
  }

  test::TempDir dir_;
  test::Publisher pub_{dir_ / "service"};
  Fetcher fetcher_;
  PublishedBuild b1_, b2_, b3_;
};

// The crash points are swept in slices, so that the slices run side by side.
constexpr std::uint64_t kSliceSize = 12;
constexpr std::uint64_t kSlices = 8;

struct Slice {
  bool rolled_back;  // the check of the written files fails: the commit is undone
  std::uint64_t index;
};

void PrintTo(const Slice& slice, std::ostream* out) {
  *out << (slice.rolled_back ? "rolled back, slice " : "update, slice ") << slice.index;
}

class InstallCrashSweep : public InstallCrashTest, public ::testing::WithParamInterface<Slice> {};

TEST_P(InstallCrashSweep, EveryCrashPointLeavesOneRecordedBuild) {
  const Slice slice = GetParam();
  JobOptions options = test::quick_options();
  options.force_verify_failure = slice.rolled_back;
  const std::uint64_t first = slice.index * kSliceSize + 1;
  const bool ended = sweep(options, !slice.rolled_back, first, first + kSliceSize - 1);
  if (slice.index + 1 == kSlices) {
    EXPECT_TRUE(ended) << "the job has more crash points than the slices cover";
  }
}

std::vector<Slice> all_slices() {
  std::vector<Slice> out;
  for (bool rolled_back : {false, true})
    for (std::uint64_t i = 0; i < kSlices; ++i) out.push_back({rolled_back, i});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Slices, InstallCrashSweep, ::testing::ValuesIn(all_slices()),
                         [](const ::testing::TestParamInfo<Slice>& info) {
                           return fmt::format("{}{}",
                                              info.param.rolled_back ? "RolledBack" : "Update",
                                              info.param.index);
                         });

}  // namespace
}  // namespace vlt::core
