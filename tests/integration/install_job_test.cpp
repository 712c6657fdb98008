// The install job end to end: builds published by the fixture publisher,
// served by the local HTTPS test service, installed into a temporary game
// folder.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/crypto/sha256.hpp"
#include "core/engine/job.hpp"
#include "core/engine/journal.hpp"
#include "core/installed.hpp"
#include "core/ops/lock.hpp"
#include "core/platform/fs.hpp"
#include "tests/integration/install_fixture.hpp"
#include "tests/support/fault_guard.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/publisher.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_service.hpp"

extern char** environ;

namespace vlt::core {
namespace {

namespace fs = std::filesystem;
using test::BuildTree;
using test::game_tree;
using test::PublishedBuild;

class InstallJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.serve_folder(pub_.root());
    auto f = build_http_client(service_.net_config());
    ASSERT_THAT(f, test::Succeeded());
    fetcher_ = *f;
  }

  fs::path game() const { return dir_ / "game"; }
  fs::path vlt() const { return game() / ".vlt"; }

  PublishedBuild publish(std::uint64_t build,
                         std::vector<std::pair<std::string, std::string>> files,
                         std::string channel = "stable") {
    return pub_.publish_build(test::small_recipe(build, std::move(files), std::move(channel)));
  }

  Result<JobStats> run(const PublishedBuild& b, JobOptions options = test::quick_options(),
                       const CancellationToken& token = {}) {
    auto m = parse_manifest(b.manifest_bytes);
    EXPECT_THAT(m, test::Succeeded());
    return run_install_job(fetcher_, game(), *m, b.manifest_bytes, b.signature_bytes, options,
                           sink_, token);
  }

  // Chunk requests since the last clear, by hash.
  std::multiset<std::string> chunk_requests() const {
    std::multiset<std::string> out;
    for (const auto& r : service_.requests())
      if (auto at = r.path.rfind('/'); r.path.find("chunks/") != std::string::npos)
        out.insert(r.path.substr(at + 1, 64));
    return out;
  }

  std::vector<JobProgress> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  void clear_reports() {
    std::lock_guard lock(mutex_);
    reports_.clear();
  }

  // The compressed size of the chunks of `b` not among `fetched` (by hash).
  static std::uint64_t remaining_size(const PublishedBuild& b,
                                      const std::multiset<std::string>& fetched) {
    std::uint64_t size = 0;
    for (const auto& chunk : b.chunks)
      if (!fetched.contains(chunk.hash)) size += chunk.compressed_size;
    return size;
  }

  void expect_installed(const PublishedBuild& b, std::optional<std::uint64_t> previous,
                        bool job_finished = true) const {
    EXPECT_EQ(game_tree(game()), BuildTree(b.files.begin(), b.files.end()));
    auto installed = read_installed_state(game());
    ASSERT_TRUE(installed && *installed) << "no installed build";
    const InstalledState& s = (*installed)->state;
    EXPECT_EQ(s.build_id, b.build_id);
    EXPECT_EQ(s.channel, b.channel);
    EXPECT_EQ(s.version, b.version);
    EXPECT_EQ(s.previous ? std::optional(s.previous->build_id) : std::nullopt, previous);
    if (previous) {
      EXPECT_TRUE(fs::is_directory(vlt() / fmt::format("backup/{}", *previous)));
    }
    EXPECT_EQ(test::read_text(vlt() / "manifest.json"), b.manifest_bytes);
    EXPECT_EQ(test::read_text(vlt() / "manifest.json.sig"), b.signature_bytes);
    for (const char* gone : {"journal.json", "staging", "journal-records"})
      EXPECT_FALSE(fs::exists(vlt() / gone)) << gone;
    // A job that failed stays resumable.
    for (const char* job_file : {"job.json", "job-manifest.json", "job-manifest.json.sig", "cache"})
      EXPECT_EQ(fs::exists(vlt() / job_file), !job_finished) << job_file;
    auto lock = lock_game(game());
    EXPECT_TRUE(lock) << "the lock is still held";
  }

  // The first chunk of `b` (that of its first file) held back by the service
  // until release_stalls(); it comes whole on the next request.
  void hold_first_chunk(const PublishedBuild& b) {
    const std::string path = b.chunks.front().service_path();
    const std::string body = test::read_text(pub_.root() / path);
    test::Answer held = test::ok(body);
    held.chunked = true;
    held.stall = true;
    service_.script(path, {held, test::ok(body)});
  }

  // Waits (up to a generous bound) until every one of `names` is staged.
  bool wait_staged(const std::vector<std::string>& names) const {
    for (int i = 0; i < 1000; ++i) {
      bool all = true;
      for (const auto& n : names) all = all && fs::exists(vlt() / "staging" / n);
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  test::TempDir dir_;
  test::Publisher pub_{dir_ / "service"};
  test::TestService service_;
  Fetcher fetcher_;
  mutable std::mutex mutex_;
  std::vector<JobProgress> reports_;
  ProgressSink sink_ = make_progress_sink([this](const JobProgress& p) {
    std::lock_guard lock(mutex_);
    reports_.push_back(p);
  });
};

TEST_F(InstallJobTest, FreshInstallFetchesEachChunkOnceAndRecordsTheBuild) {
  // twin.bin repeats main.bin's first chunk: it is planned and fetched once.
  const auto b = publish(1, {{"bin/main.bin", "ABCDEFGH12345678tail"},
                             {"data/twin.bin", "ABCDEFGH"},
                             {"data/empty.dat", ""}});
  auto stats = run(b);
  ASSERT_THAT(stats, test::Succeeded());
  expect_installed(b, std::nullopt);

  EXPECT_EQ(chunk_requests().size(), 3u);
  for (const auto& c : b.chunks) EXPECT_EQ(service_.count(c.service_path()), 1u) << c.hash;
  EXPECT_EQ(stats->from_build, std::nullopt);
  EXPECT_EQ(stats->to_build, 1u);
  EXPECT_EQ(stats->files_written, 3u);
  EXPECT_EQ(stats->chunks_downloaded, 3u);
  EXPECT_EQ(stats->bytes_downloaded, b.download_size);
  EXPECT_EQ(stats->chunks_from_cache + stats->chunks_from_local, 0u);
  EXPECT_FALSE(fs::exists(vlt() / "backup"));

  auto installed = read_installed_state(game());
  const InstalledState& s = (*installed)->state;
  EXPECT_FALSE(s.first_launch_ok);
  EXPECT_TRUE(s.last_verified_at.has_value());

  // Committing once, verifying each written file, done last.
  const auto r = reports();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back(),
            (JobProgress{b.download_size, b.download_size, 0, 0, 3, 3, 0, JobPhase::done}));
  std::vector<JobProgress> tail;
  for (const auto& p : r)
    if (p.phase == JobPhase::committing || p.phase == JobPhase::verifying) tail.push_back(p);
  EXPECT_EQ(tail, (std::vector<JobProgress>{{0, 0, 0, 0, 0, 3, 0, JobPhase::committing},
                                            {0, 0, 0, 0, 1, 3, 0, JobPhase::verifying},
                                            {0, 0, 0, 0, 2, 3, 0, JobPhase::verifying},
                                            {0, 0, 0, 0, 3, 3, 0, JobPhase::verifying}}));
}

TEST_F(InstallJobTest, UpdateFetchesOnlyChangedChunksAndKeepsOneBackup) {
  const auto b1 = publish(1, {{"same.bin", "unchanged file!!"},
                              {"grow.bin", "AAAAAAAABBBBBBBB"},
                              {"old.bin", "leaves in build 2"}});
  ASSERT_TRUE(run(b1));
  service_.clear_requests();

  // grow.bin keeps its first chunk and gains one; new.bin reuses old.bin's first chunk.
  const auto b2 = publish(2, {{"same.bin", "unchanged file!!"},
                              {"grow.bin", "AAAAAAAACCCCCCCC"},
                              {"new.bin", "leaves i"}});
  auto stats = run(b2);
  ASSERT_THAT(stats, test::Succeeded());
  expect_installed(b2, 1);
  EXPECT_EQ(chunk_requests(), (std::multiset<std::string>{sha256_hex("CCCCCCCC")}));
  EXPECT_EQ(stats->from_build, 1u);
  EXPECT_EQ(stats->files_unchanged, 1u);
  EXPECT_EQ(stats->files_written, 2u);
  EXPECT_EQ(stats->files_removed, 1u);
  EXPECT_EQ(stats->chunks_from_local, 2u);
  EXPECT_EQ(stats->chunks_downloaded, 1u);
  // The replaced and the removed files of build 1, with its manifest beside them.
  EXPECT_EQ(game_tree(vlt() / "backup/1"),
            (BuildTree{{"grow.bin", "AAAAAAAABBBBBBBB"}, {"old.bin", "leaves in build 2"}}));
  EXPECT_EQ(test::read_text(vlt() / "previous-manifest.json"), b1.manifest_bytes);

  // The next update replaces that backup with its own.
  const auto b3 = publish(3, {{"same.bin", "unchanged file!!"}, {"grow.bin", "DDDDDDDD"}});
  ASSERT_TRUE(run(b3));
  expect_installed(b3, 2);
  EXPECT_FALSE(fs::exists(vlt() / "backup/1"));
  EXPECT_EQ(test::read_text(vlt() / "previous-manifest.json"), b2.manifest_bytes);
}

// A stopped download leaves what it fetched for the next job: chunks in the
// cache, and files whose one chunk is the whole file, which the download
// stages itself, as staged files; one of those that no longer checks is
// fetched again.
TEST_F(InstallJobTest, CancelledDownloadResumesWithTheMissingChunksOnly) {
  std::string content;
  for (char c = 'a'; c < 'i'; ++c) content += std::string(8, c);  // eight distinct chunks
  std::vector<std::pair<std::string, std::string>> whole_files;
  for (char c = 'a'; c < 'i'; ++c)
    whole_files.emplace_back(fmt::format("{}.bin", c), std::string(8, c));
  // Two files of one chunk: the chunk goes through the cache.
  auto shared = whole_files;
  shared.emplace_back("copy.bin", std::string(8, 'a'));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool damage_a_staged_file;
  };
  const std::vector<Case> cases = {
      {"one file of eight chunks", {{"big.bin", content}}, false},
      {"eight files of one chunk each", whole_files, false},
      {"a staged file damaged meanwhile", whole_files, true},
      {"a chunk two files share", shared, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    service_.clear_requests();
    clear_reports();
    const auto b = publish(1, c.files);
    JobOptions options = test::quick_options();
    options.concurrency = 1;
    options.stop_after_chunks = 3;
    auto first = run(b, options);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), ErrorKind::cancelled);
    EXPECT_TRUE(fs::exists(vlt() / "job.json"));
    EXPECT_TRUE(game_tree(game()).empty());
    const auto fetched = chunk_requests();
    ASSERT_EQ(fetched.size(), 3u);
    // The stopped job's last word is its download's: what was staged beside
    // it lags behind, and the figures shown must not go back.
    const auto stopped = reports();
    ASSERT_FALSE(stopped.empty());
    EXPECT_EQ(stopped.back().phase, JobPhase::downloading);
    EXPECT_EQ(stopped.back().chunks_done, 3u);
    EXPECT_EQ(stopped.back().bytes_done, stopped.back().bytes_total - remaining_size(b, fetched));
    clear_reports();
    std::size_t damaged = 0;
    if (c.damage_a_staged_file) {
      ASSERT_TRUE(fs::exists(vlt() / "staging/a.bin"));
      test::write_text(vlt() / "staging/a.bin", "AAAAAAAA");
      damaged = 1;
    }

    service_.clear_requests();
    auto second = run(b);
    ASSERT_THAT(second, test::Succeeded());
    expect_installed(b, std::nullopt);
    const auto refetched = chunk_requests();
    EXPECT_EQ(refetched.size(), 5u + damaged);
    std::size_t again = 0;
    for (const auto& h : fetched) again += refetched.count(h);
    EXPECT_EQ(again, damaged);
    EXPECT_EQ(second->chunks_from_cache, 3u - damaged);
    // The finished job counts the whole download, the first run's share too.
    EXPECT_EQ(bytes_downloaded_in_all(*second), b.download_size);
    const auto finished = reports();
    ASSERT_FALSE(finished.empty());
    EXPECT_EQ(finished.back().phase, JobPhase::done);
    EXPECT_EQ(finished.back().bytes_done, b.download_size);
    EXPECT_EQ(finished.back().bytes_total, b.download_size);
  }
}

TEST_F(InstallJobTest, MeteredConnectionPausesBeforeAnyDownload) {
  const auto b = publish(1, {{"a.bin", "contents"}});
  JobOptions options = test::quick_options();
  options.metered_mode = MeteredMode::always;
  auto r = run(b, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::metered);
  EXPECT_TRUE(chunk_requests().empty());
  // The job can be resumed.
  EXPECT_EQ(test::read_text(vlt() / "job-manifest.json"), b.manifest_bytes);
  EXPECT_TRUE(fs::exists(vlt() / "job.json"));
  EXPECT_TRUE(lock_game(game()));

  options.pause_on_metered = false;
  ASSERT_TRUE(run(b, options));
  expect_installed(b, std::nullopt);
}

TEST_F(InstallJobTest, NotEnoughSpaceStopsBeforeTheJobFiles) {
  const auto b = publish(1, {{"a.bin", "0123456789"}});
  JobOptions options = test::quick_options();
  options.free_bytes_override = 1000;
  auto r = run(b, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::diskFull);
  EXPECT_EQ(r.error().needed(), 10 + b.download_size + (64u << 20));
  EXPECT_EQ(r.error().available(), 1000u);
  EXPECT_NE(to_error_info(r.error()).detail, "");
  for (const char* job_file : {"job.json", "job-manifest.json", "job-manifest.json.next"})
    EXPECT_FALSE(fs::exists(vlt() / job_file)) << job_file;
  EXPECT_TRUE(chunk_requests().empty());
}

// The new manifest waits under a name of its own while the job plans; one
// left by a job that stopped there goes at the next start.
TEST_F(InstallJobTest, AManifestLeftWaitingByAStoppedJobGoesAtTheNextStart) {
  const auto b = publish(1, {{"a.bin", "contents"}});
  ASSERT_TRUE(run(b, test::quick_options()));
  test::write_text(vlt() / "job-manifest.json.next", b.manifest_bytes);
  ASSERT_EQ(recover_at_start(game()), StartRecovery::nothing);
  EXPECT_FALSE(fs::exists(vlt() / "job-manifest.json.next"));
  expect_installed(b, std::nullopt);
}

// A disk that fills up after the space check, at any write of the job: the
// error says how much the job still had to write and what is free, and names
// the step that failed.
TEST_F(InstallJobTest, ADiskThatFillsUpDuringTheJobSaysHowMuchIsNeeded) {
  const auto b = publish(1, {{"a.bin", "first file of the build"}, {"b.bin", "the second file"}});
  JobOptions options = test::quick_options();
  options.free_bytes_override = std::uint64_t{1} << 40;
  test::FaultGuard guard;
  platform::set_fault({platform::FileStep::write, std::numeric_limits<std::uint64_t>::max()});
  ASSERT_TRUE(run(b, options));
  const std::uint64_t writes = platform::counted_steps();
  std::set<std::string> steps;
  for (std::uint64_t k = 1; k <= writes; ++k) {
    SCOPED_TRACE(fmt::format("write {} of {}", k, writes));
    fs::remove_all(game());
    platform::set_fault({platform::FileStep::write, k, ENOSPC});
    auto r = run(b, options);
    platform::clear_fault();
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), ErrorKind::diskFull) << r.error().debug();
    EXPECT_GT(r.error().needed(), 0u);
    EXPECT_LE(r.error().needed(), b.install_size + b.download_size + b.manifest_bytes.size() +
                                      b.signature_bytes.size());
    EXPECT_EQ(r.error().available(), std::uint64_t{1} << 40);
    const std::string detail = to_error_info(r.error()).detail;
    EXPECT_TRUE(detail.ends_with("No space left on device (os error 28)")) << detail;
    steps.insert(detail.substr(0, detail.find(':')));
  }
  EXPECT_TRUE(steps.contains("write chunk"));
  EXPECT_TRUE(steps.contains("write staged file"));
}

// The assembly runs beside the download: a file whose chunks arrive last is
// staged last, though it comes first in the list, and the others are staged
// while it waits.
TEST_F(InstallJobTest, AFileWhoseChunksArriveLastIsAssembledLast) {
  const auto b = publish(1, {{"late.bin", "held back by the service"},
                             {"b.bin", "second file"},
                             {"c.bin", "third file"}});
  hold_first_chunk(b);
  std::optional<Result<JobStats>> r;
  std::thread job([&] { r = run(b); });
  const bool others_first = wait_staged({"b.bin", "c.bin"});
  const bool late_waited = !fs::exists(vlt() / "staging/late.bin");
  service_.release_stalls();
  job.join();
  EXPECT_TRUE(others_first) << "the other files were not staged during the download";
  EXPECT_TRUE(late_waited) << "the late file was staged before its chunk arrived";
  ASSERT_THAT(*r, test::Succeeded());
  expect_installed(b, std::nullopt);
  // The page saw the download, then the assembly, whose count never went down.
  std::vector<JobPhase> phases;
  std::uint64_t assembled = 0;
  for (const JobProgress& p : reports()) {
    if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase);
    if (p.phase != JobPhase::assembling) continue;
    EXPECT_GE(p.bytes_done, assembled);
    assembled = p.bytes_done;
  }
  EXPECT_EQ(phases,
            (std::vector<JobPhase>{JobPhase::downloading, JobPhase::assembling,
                                   JobPhase::committing, JobPhase::verifying, JobPhase::done}));
  EXPECT_EQ(assembled, b.install_size);
}

// A chunk that keeps failing its check while files are being staged fails
// the job with the download's error, as it did with the two one after the
// other, and the job stays resumable.
TEST_F(InstallJobTest, AChunkFailingItsCheckDuringTheAssemblyFailsTheJob) {
  const auto b = publish(1, {{"a.bin", "first file, fine"},
                             {"b.bin", "second file, fine"},
                             {"bad.bin", "its last chunk is damaged"}});
  service_.script(b.chunks.back().service_path(), test::ok("not a zstd frame"));
  auto r = run(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::corrupt) << r.error().debug();
  EXPECT_TRUE(r.error().text().find("does not decompress") != std::string::npos)
      << r.error().text();
  EXPECT_EQ(game_tree(game()), BuildTree());
  EXPECT_TRUE(fs::exists(vlt() / "job.json"));
  EXPECT_FALSE(fs::exists(vlt() / "journal.json"));
  EXPECT_TRUE(lock_game(game()));
}

// A cancel while files are staged beside the download ends the job promptly
// and leaves it resumable: the next run fetches only what is missing.
TEST_F(InstallJobTest, CancelDuringTheAssemblyLeavesAResumableJob) {
  const auto b = publish(1, {{"late.bin", "held back by the service"},
                             {"b.bin", "second file"},
                             {"c.bin", "third file"}});
  hold_first_chunk(b);
  const CancellationToken token;
  std::optional<Result<JobStats>> r;
  std::thread job([&] { r = run(b, test::quick_options(), token); });
  EXPECT_TRUE(wait_staged({"b.bin", "c.bin"}));
  token.cancel();
  job.join();  // the held request is cancelled with the job, not released
  service_.release_stalls();
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), ErrorKind::cancelled);
  EXPECT_TRUE(fs::exists(vlt() / "job.json"));
  EXPECT_EQ(game_tree(game()), BuildTree());
  EXPECT_TRUE(lock_game(game()));

  const auto fetched = chunk_requests();
  service_.clear_requests();
  auto again = run(b);
  ASSERT_THAT(again, test::Succeeded());
  expect_installed(b, std::nullopt);
  EXPECT_EQ(again->chunks_from_cache + again->chunks_downloaded, b.chunks.size());
  EXPECT_LT(again->chunks_downloaded, b.chunks.size());
  EXPECT_GT(fetched.size(), 0u);
}

TEST_F(InstallJobTest, GameStartedDuringTheDownloadStopsTheJobBeforeTheCommit) {
  const auto b1 = publish(1, {{"game.bin", "build one"}});
  ASSERT_TRUE(run(b1));
  const auto b2 = publish(2, {{"game.bin", "build two"}});

  // The game starts from the folder while the job downloads.
  fs::copy_file("/bin/sleep", game() / "runner");
  pid_t pid = 0;
  ProgressSink starter = make_progress_sink([&](const JobProgress& p) {
    if (p.phase != JobPhase::downloading || pid != 0) return;
    std::string exe = (game() / "runner").string(), secs = "30";
    char* argv[] = {exe.data(), secs.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  });
  auto m = parse_manifest(b2.manifest_bytes);
  auto r = run_install_job(fetcher_, game(), *m, b2.manifest_bytes, b2.signature_bytes,
                           test::quick_options(), starter, {});
  ASSERT_NE(pid, 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  fs::remove(game() / "runner");

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::gameRunning);
  EXPECT_EQ(test::read_text(game() / "game.bin"), "build one");
  EXPECT_EQ((*read_installed_state(game()))->state.build_id, 1u);
  EXPECT_FALSE(fs::exists(journal_path(game())));
  // Staged file and chunks stay for the next try, which needs no download.
  EXPECT_EQ(test::read_text(vlt() / "staging/game.bin"), "build two");
  service_.clear_requests();
  ASSERT_TRUE(run(b2));
  EXPECT_TRUE(chunk_requests().empty());
  expect_installed(b2, 1);
}

TEST_F(InstallJobTest, AFailedCheckRollsTheWholeCommitBack) {
  const auto b1 = publish(1, {{"a.bin", "build one a"}, {"gone.bin", "only in one"}});
  const auto b2 = publish(2, {{"a.bin", "build two a"}, {"b.bin", "build two b"}});
  const auto b3 = publish(3, {{"a.bin", "build three a"}, {"c.bin", "new in three"}});
  ASSERT_TRUE(run(b1));
  ASSERT_TRUE(run(b2));
  const std::string records = test::read_text(vlt() / "installed.json");
  const std::string previous_manifest = test::read_text(vlt() / "previous-manifest.json");

  JobOptions options = test::quick_options();
  options.force_verify_failure = true;
  auto r = run(b3, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError(ErrorKind::corrupt,
                                 "verification after install failed for 1 file(s); the previous "
                                 "version was restored"));
  // Build 2 again, with its own records and the backup they name.
  expect_installed(b2, 1, false);
  EXPECT_EQ(test::read_text(vlt() / "installed.json"), records);
  EXPECT_EQ(test::read_text(vlt() / "previous-manifest.json"), previous_manifest);
  EXPECT_EQ(game_tree(vlt() / "backup/1"),
            (BuildTree{{"a.bin", "build one a"}, {"gone.bin", "only in one"}}));
}

TEST_F(InstallJobTest, ACaseOnlyRenameReplacesTheOldSpellingAndARollbackBringsItBack) {
  const auto b1 = publish(1, {{"Data/A.bin", "same bytes"}, {"b.bin", "b"}});
  const auto b2 = publish(2, {{"data/a.bin", "same bytes"}, {"b.bin", "b"}});
  ASSERT_TRUE(run(b1));

  JobOptions failing = test::quick_options();
  failing.force_verify_failure = true;
  ASSERT_FALSE(run(b2, failing));
  EXPECT_EQ(game_tree(game()), BuildTree(b1.files.begin(), b1.files.end()));
  EXPECT_EQ(test::read_text(vlt() / "manifest.json"), b1.manifest_bytes);

  auto r = run(b2);
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_EQ(r->files_removed, 1u);
  expect_installed(b2, 1);
  EXPECT_EQ(game_tree(vlt() / "backup/1"), (BuildTree{{"Data/A.bin", "same bytes"}}));
}

TEST_F(InstallJobTest, ARollbackThatFailsKeepsTheFailureItWasUndoing) {
  const auto b1 = publish(1, {{"a.bin", "build one a"}});
  const auto b2 = publish(2, {{"a.bin", "build two a"}});
  ASSERT_TRUE(run(b1));
  JobOptions failing = test::quick_options();
  failing.force_verify_failure = true;
  // The renames of a job whose check fails; the last is its rollback's.
  platform::set_fault({platform::FileStep::rename, std::numeric_limits<std::uint64_t>::max()});
  ASSERT_FALSE(run(b2, failing));
  const std::uint64_t renames = platform::counted_steps();
  platform::clear_fault();

  fs::remove_all(game());
  ASSERT_TRUE(run(b1));
  platform::set_fault({platform::FileStep::rename, renames, EIO});
  auto r = run(b2, failing);
  platform::clear_fault();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::io) << r.error().debug();
  EXPECT_TRUE(r.error().text().ends_with(
      "(while undoing the failure: Corrupt(\"verification after install failed for 1 file(s); "
      "the previous version was restored\"))"))
      << r.error().debug();
  // The journal stands; the next job finishes the rollback first.
  EXPECT_TRUE(fs::exists(vlt() / "journal.json"));
  ASSERT_TRUE(run(b2));
  expect_installed(b2, 1);
}

TEST_F(InstallJobTest, RepairRewritesDamagedFilesAndKeepsTheBackupOfTheBuildBefore) {
  const auto b1 = publish(1, {{"a.bin", "build one a"}});
  const auto b2 = publish(2, {{"a.bin", "build two a"}, {"b.bin", "build two b"}});
  ASSERT_TRUE(run(b1));
  ASSERT_TRUE(run(b2));
  test::write_text(game() / "b.bin", "damaged!!!!");  // same size: only a forced rewrite finds it
  JobOptions options = test::quick_options();
  options.force_rewrite = {"B.BIN"};
  auto r = run(b2, options);
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_EQ(r->files_written, 1u);
  EXPECT_EQ(r->files_unchanged, 1u);
  expect_installed(b2, 1);
  EXPECT_FALSE(fs::exists(vlt() / "repair-backup"));
  EXPECT_EQ(test::read_text(vlt() / "previous-manifest.json"), b1.manifest_bytes);
}

TEST_F(InstallJobTest, ABackupFolderReusedByTheCommitIsForgottenFirst) {
  // stable 5 → alpha 5 keeps stable 5 in backup/5; alpha 5 → alpha 6 needs
  // that very folder for its own backup.
  const auto s5 = publish(5, {{"a.bin", "stable five"}});
  const auto a5 = publish(5, {{"a.bin", "alpha five!"}}, "alpha");
  const auto a6 = publish(6, {{"a.bin", "alpha six!!"}}, "alpha");
  ASSERT_TRUE(run(s5));
  ASSERT_TRUE(run(a5));
  expect_installed(a5, 5);

  JobOptions failing = test::quick_options();
  failing.force_verify_failure = true;
  ASSERT_FALSE(run(a6, failing));
  // alpha 5 again; the stable backup is gone, and the record no longer names it.
  expect_installed(a5, std::nullopt, false);

  ASSERT_TRUE(run(a6));
  expect_installed(a6, 5);
  EXPECT_EQ((*read_installed_state(game()))->state.previous->channel, "alpha");
}

// A flush that fails anywhere in an update (job files, staged files, the
// moves of the commit, the records) leaves one whole build: the old one when
// the job reports the failure, the new one when it reports success.
TEST_F(InstallJobTest, AFailedFlushAnywhereLeavesOneWholeBuild) {
  const auto b1 = publish(1, {{"a.bin", "build one a"}, {"sub/deep/gone.bin", "only in one"}});
  const auto b2 = publish(2, {{"a.bin", "build two a"}, {"sub/new/b.bin", "build two b"}});
  ASSERT_TRUE(run(b1));
  platform::set_fault({platform::FileStep::flush, std::numeric_limits<std::uint64_t>::max()});
  ASSERT_TRUE(run(b2));
  const std::uint64_t flushes = platform::counted_steps();
  platform::clear_fault();

  int failed = 0;
  for (std::uint64_t k = 1; k <= flushes; ++k) {
    SCOPED_TRACE(fmt::format("flush {} of {}", k, flushes));
    fs::remove_all(game());
    ASSERT_TRUE(run(b1));
    platform::set_fault({platform::FileStep::flush, k, EIO});
    auto r = run(b2);
    platform::clear_fault();
    const PublishedBuild& expected = r ? b2 : b1;
    if (!r) {
      ++failed;
      EXPECT_EQ(r.error().kind(), ErrorKind::io) << r.error().debug();
    }
    EXPECT_EQ(game_tree(game()), BuildTree(expected.files.begin(), expected.files.end()));
    auto installed = read_installed_state(game());
    ASSERT_TRUE(installed && *installed);
    EXPECT_EQ((*installed)->state.build_id, expected.build_id);
    EXPECT_EQ(test::read_text(vlt() / "manifest.json"), expected.manifest_bytes);
    EXPECT_FALSE(fs::exists(vlt() / "journal.json"));
    // A job that failed before its journal keeps its staged files for a resume.
    if (r) {
      EXPECT_FALSE(fs::exists(vlt() / "staging"));
    }
    EXPECT_TRUE(lock_game(game())) << "the lock is still held";
  }
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace vlt::core
