/*
 * Tests download_chunks: each chunk's data is compressed into one zstd frame and served by a
 * TestService at chunks/<first two hex digits>/<hash>.zst. The fixture's run opens the cache
 * folder and calls download_chunks with a fetcher tied to a FakeNetTimer, the job options, a
 * progress sink and a token; the sink records each report under a mutex and then calls on_report_,
 * which a test can set to move the fake clock or cancel. Tests check the bytes stored in the
 * cache, request counts and order, progress reports, retries, logged warnings and errors.
 */
#include "core/engine/download.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "core/crypto/sha256.hpp"
#include "core/engine/chunk_codec.hpp"
#include "core/log/log.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/fs.hpp"
#include "tests/support/fake_timer.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_service.hpp"

namespace vlt::core {
namespace {

using namespace std::chrono_literals;
using test::Answer;

// One zstd frame; `with_size` writes the content size into its header, as the
// one-shot compressor does (a streaming compressor leaves it out).
std::string zstd_frame(std::string_view data, bool with_size = true) {
  // The buffer starts at zstd's worst-case bound and is cut to the frame's real length after
  // compressing.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

struct TestChunk {
  std::string data;
  std::string frame;
  ChunkRef ref;
  std::string path() const {
    // The first two hex digits name the subfolder, then the whole hex hash names the file.
    return fmt::format("chunks/{}/{}.zst", ref.h.hex().substr(0, 2), ref.h.hex());
  }
};

TestChunk make_chunk(std::string data) {
  TestChunk c;
  c.frame = zstd_frame(data);
  // The ref takes the SHA-256 hex of the data, the data's length and the frame's length, in that
  // order.
  c.ref = ChunkRef{sha256_hex(data), data.size(), c.frame.size()};
  c.data = std::move(data);
  return c;
}

// Bytes zstd cannot shrink: the chunk is served as large as it is.
TestChunk random_chunk(std::size_t size, unsigned seed) {
  // A seeded mt19937 gives the same bytes for the same seed, so the chunk is the same on every
  // run.
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(generator());
  return make_chunk(std::move(data));
}

TestChunk numbered_chunk(int i) {
  std::string data;
  // Chunk i has 50 + i numbered lines, so every chunk has different content, a different hash and
  // a larger size than the one before.
  for (int k = 0; k < 50 + i; ++k) data += fmt::format("chunk {} line {}\n", i, k);
  return make_chunk(std::move(data));
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::make_dirs(cache_).has_value());
    auto f = build_http_client(service_.net_config(), timer_);
    ASSERT_TRUE(f.has_value());
    // The fetcher shares the fake timer, so pauses are recorded and the rate's clock moves only
    // when a test advances it.
    fetcher_ = *f;
    // The system is never asked whether the connection is metered here.
    options_.metered_mode = MeteredMode::never;
  }

  std::vector<TestChunk> publish(int n) {
    std::vector<TestChunk> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(numbered_chunk(i));
      service_.script(out.back().path(), test::ok(out.back().frame));
    }
    return out;
  }

  static std::vector<ChunkRef> refs(const std::vector<TestChunk>& chunks) {
    std::vector<ChunkRef> out;
    for (const auto& c : chunks) out.push_back(c.ref);
    return out;
  }

  static std::uint64_t size_of(const std::vector<ChunkRef>& chunks) {
    std::uint64_t z = 0;
    for (const auto& c : chunks) z += c.z;
    return z;
  }

  // The total passed is the sum over the list from size_of; at_hand describes chunks already
  // cached and is empty by default.
  Result<DownloadResult> run(const std::vector<ChunkRef>& chunks, DownloadStart at_hand = {}) {
    auto cache = platform::Dir::open(cache_);
    if (!cache) return fail(ErrorKind::io, "test cache folder");
    return download_chunks(*cache, chunks, size_of(chunks), fetcher_, options_, sink_, token_,
                           nullptr, nullptr, at_hand);
  }

  std::string stored(const ChunkRef& c) const {
    const auto p = cache_ / (c.h.hex() + ".zst");
    return platform::path_exists(p) ? test::read_text(p) : std::string("<none>");
  }

  std::vector<JobProgress> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  std::vector<std::string> warnings() const {
    return capture_.messages(log::Level::warn, "vlt_core::engine");
  }

  test::TestService service_;
  std::shared_ptr<test::FakeNetTimer> timer_ = std::make_shared<test::FakeNetTimer>();
  test::TempDir dir_;
  std::filesystem::path cache_ = dir_ / ".vlt/cache";
  Fetcher fetcher_;
  JobOptions options_ = default_job_options();
  CancellationToken token_;
  log::Capture capture_;
  mutable std::mutex mutex_;
  std::vector<JobProgress> reports_;
  std::function<void(const JobProgress&)> on_report_;
  // Reports are stored under the mutex because downloads can report from worker threads or from a
  // std::async run; on_report_ runs outside the lock.
  ProgressSink sink_ = make_progress_sink([this](const JobProgress& p) {
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(p);
    }
    if (on_report_) on_report_(p);
  });
};

class DownloadConcurrencyTest : public DownloadTest,
                                public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(DownloadConcurrencyTest, StoresEveryChunkOnceAndReportsEachInOrder) {
  // Parameters 0 and 20 include no workers requested and more workers than chunks.
  options_.concurrency = GetParam();
  const auto chunks = publish(7);
  const auto list = refs(chunks);
  auto r = run(list);
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_EQ(*r, (DownloadResult{7, size_of(list)}));

  for (const auto& c : chunks) {
    EXPECT_EQ(service_.count(c.path()), 1u);
    EXPECT_EQ(stored(c.ref), c.frame);  // the compressed bytes as served
    EXPECT_FALSE(platform::path_exists(cache_ / (c.ref.h.hex() + ".part")));
  }
  // Chunk requests carry none of the launcher's own headers.
  for (const auto& req : service_.requests()) {
    EXPECT_EQ(req.header("X-VLT-Launcher-Version"), std::nullopt);
    EXPECT_EQ(req.header("X-VLT-Install-Id"), std::nullopt);
    EXPECT_EQ(req.header("User-Agent"), "VeltraneLauncher/0.1.3");
  }
  // Only with one worker is the request order fixed, and then it is the list's order.
  if (download_workers(options_) == 1) {
    const auto reqs = service_.requests();
    ASSERT_EQ(reqs.size(), chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(reqs[i].path, "/" + chunks[i].path());
  }

  const auto got = reports();
  ASSERT_EQ(got.size(), 7u);
  std::uint64_t last_bytes = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].phase, JobPhase::downloading);
    // Reports come one per finished chunk, with chunks_done counting 1 to 7 in order.
    EXPECT_EQ(got[i].chunks_done, i + 1);
    EXPECT_EQ(got[i].chunks_total, 7u);
    // Never back; a chunk's bytes may have been counted as they arrived.
    EXPECT_GE(got[i].bytes_done, last_bytes);
    last_bytes = got[i].bytes_done;
    EXPECT_EQ(got[i].bytes_total, size_of(list));
    EXPECT_EQ(got[i].files_done, 0u);
    EXPECT_EQ(got[i].files_total, 0u);
  }
  EXPECT_EQ(last_bytes, size_of(list));
  EXPECT_TRUE(warnings().empty());
}

INSTANTIATE_TEST_SUITE_P(Workers, DownloadConcurrencyTest, ::testing::Values(0, 1, 3, 6, 20));

TEST_F(DownloadTest, AnEmptyListAsksForNothing) {
  auto r = run({});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, DownloadResult{});
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(reports().empty());
}

// The rate is the download's bytes over its own time, and none before it
// has run a second: its first pieces come before the bandwidth limit paces
// them, and a rate over a fraction of a second reads far above the limit.
TEST_F(DownloadTest, TheRateIsBytesOverTheDownloadsOwnTimeFromItsFirstSecond) {
  options_.concurrency = 1;
  const auto chunks = publish(4);
  // The reports come at 0, 0.3, 1 and 3 seconds.
  const std::vector<std::chrono::milliseconds> steps = {300ms, 700ms, 2s, 0ms};
  std::size_t next = 0;
  on_report_ = [&](const JobProgress&) { timer_->advance(steps.at(next++)); };
  ASSERT_TRUE(run(refs(chunks)).has_value());
  const auto got = reports();
  ASSERT_EQ(got.size(), 4u);
  std::uint64_t bytes[4] = {};
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = (i > 0 ? bytes[i - 1] : 0) + chunks[i].ref.z;
  EXPECT_EQ(got[0].rate_bps, 0u);
  EXPECT_EQ(got[1].rate_bps, 0u);
  EXPECT_EQ(got[2].rate_bps, bytes[2]);
  EXPECT_EQ(got[3].rate_bps, bytes[3] / 3);
}

// Chunks much larger than the report step, each answered slowly: three
// quarters of it, then nothing until the stalls end and the connection
// closes; the retry then gets all of it. The player sees the bytes arrive
// long before any chunk is whole, and the retried chunks, which start again
// from nothing, take nothing back.
TEST_F(DownloadTest, BytesOfChunksInFlightAreReportedBeforeAnyChunkIsStored) {
  options_.concurrency = 2;
  std::vector<TestChunk> chunks;
  std::uint64_t arrived = 0;
  for (unsigned i = 0; i < 2; ++i) {
    chunks.push_back(random_chunk(256 * 1024, i));
    const TestChunk& c = chunks.back();
    // The first answer sends three quarters of the frame, declares the whole length and stalls;
    // the second answer is the whole frame.
    Answer slow = test::ok(c.frame.substr(0, c.frame.size() * 3 / 4));
    slow.declared_length = c.frame.size();
    slow.stall = true;
    service_.script(c.path(), {slow, test::ok(c.frame)});
    arrived += c.frame.size() * 3 / 4;
  }
  const auto list = refs(chunks);
  const std::uint64_t total = size_of(list);

  auto future = std::async(std::launch::async, [&] { return run(list); });
  // All that arrived is reported but for less than one step.
  bool seen = false;
  // Polls for up to 3000 × 10 ms, until a report lies within one kReceivedReportStep of the bytes
  // sent so far.
  for (int i = 0; i < 3000 && !seen; ++i) {
    const auto got = reports();
    seen = !got.empty() && got.back().bytes_done + kReceivedReportStep > arrived;
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  const auto before = reports();
  // Releasing the stalls closes the short answers; each chunk is fetched again in full, so each
  // path is requested twice.
  service_.release_stalls();
  auto r = future.get();
  ASSERT_TRUE(seen) << "the bytes in flight were not reported; reports: " << before.size();
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_EQ(*r, (DownloadResult{2, total}));
  for (const auto& c : chunks) EXPECT_EQ(service_.count(c.path()), 2u);

  // Reports made before the release count bytes but no finished chunk, and show rate 0 since the
  // fake clock never moved.
  for (const JobProgress& p : before) {
    EXPECT_EQ(p.chunks_done, 0u);
    EXPECT_EQ(p.chunks_total, 2u);
    EXPECT_EQ(p.bytes_total, total);
    EXPECT_GT(p.bytes_done, 0u);
    EXPECT_EQ(p.rate_bps, 0u);  // no time passed: no rate yet
  }
  const auto all = reports();
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_GE(all[i].bytes_done, all[i - 1].bytes_done) << "report " << i;
    EXPECT_GE(all[i].chunks_done, all[i - 1].chunks_done) << "report " << i;
  }
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().bytes_done, total);
  EXPECT_EQ(all.back().chunks_done, 2u);
}

// A download that goes on from chunks already in the cache counts them as
// done and in its totals; its rate is its own bytes over its own time.
TEST_F(DownloadTest, ChunksAtHandCountAsDone) {
  options_.concurrency = 1;
  const auto chunks = publish(2);
  const auto list = refs(chunks);
  on_report_ = [&](const JobProgress&) { timer_->advance(1s); };
  // Three chunks and 5000 bytes are at hand: chunks_total is 3 + 2 = 5, chunks_done goes 4 then 5,
  // and bytes_done starts from 5000; the rate at 1 s counts only the fetched bytes.
  ASSERT_TRUE(run(list, DownloadStart{3, 5000}).has_value());
  const auto got = reports();
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    std::uint64_t fetched = 0;
    for (std::size_t k = 0; k <= i; ++k) fetched += list[k].z;
    EXPECT_EQ(got[i].chunks_done, 4 + i);
    EXPECT_EQ(got[i].chunks_total, 5u);
    EXPECT_EQ(got[i].bytes_done, 5000 + fetched);
    EXPECT_EQ(got[i].bytes_total, 5000 + size_of(list));
    EXPECT_EQ(got[i].rate_bps, i == 0 ? 0 : fetched / i);  // reports at 0 s and 1 s
  }
}

// name labels the case, body builds the served bytes from the chunk, and reason is the error text
// after the chunk's short hash.
struct BadBody {
  const char* name;
  std::function<std::string(const TestChunk&)> body;
  std::string reason;  // after "chunk {short} "
  std::string content_type = "application/octet-stream";
};

// Lets gtest print a case by its name.
void PrintTo(const BadBody& b, std::ostream* os) { *os << b.name; }

class DownloadBadBodyTest : public DownloadTest, public ::testing::WithParamInterface<BadBody> {};

TEST_P(DownloadBadBodyTest, IsFetchedFourTimesThenFailsAsCorrupt) {
  const BadBody& bad = GetParam();
  TestChunk c = numbered_chunk(1);
  // A z of 4000 leaves room for every bad body under the size limit.
  c.ref.z = 4000;  // room for every bad body under the size limit
  const std::string body = bad.body(c);
  service_.script(c.path(), test::ok(body, bad.content_type));
  auto r = run({c.ref});
  ASSERT_FALSE(r.has_value());
  const std::string text = fmt::format("chunk {} {}", c.ref.h.hex().substr(0, 12), bad.reason);
  EXPECT_EQ(r.error(), CoreError(ErrorKind::corrupt, text));
  // Each bad body is fetched four times with four retries counted and four identical warnings;
  // nothing is stored and nothing reported.
  EXPECT_EQ(service_.count(c.path()), 4u);
  EXPECT_EQ(fetcher_.stats->retries.load(), 4u);
  const std::string line = fmt::format("chunk {} failed verification, refetching: {}",
                                       c.ref.h.hex().substr(0, 12), r.error().message());
  EXPECT_EQ(warnings(), std::vector<std::string>(4, line));
  EXPECT_EQ(stored(c.ref), "<none>");
  EXPECT_TRUE(reports().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DownloadBadBodyTest,
    ::testing::Values(
        // A sign-in page in front of the service is not refused as HTML.
        BadBody{"html page",
                [](const TestChunk&) { return std::string("<!DOCTYPE html><p>Sign in"); },
                "does not decompress: Unknown frame descriptor", "text/html"},
        BadBody{"empty body", [](const TestChunk&) { return std::string(); },
                "does not decompress: Src size is incorrect"},
        BadBody{"more bytes", [](const TestChunk& c) { return zstd_frame(c.data + "x"); },
                "does not decompress: Destination buffer is too small"},
        BadBody{"more bytes, size not declared",
                [](const TestChunk& c) { return zstd_frame(c.data + "x", false); },
                "does not decompress: Destination buffer is too small"},
        BadBody{"fewer bytes",
                [](const TestChunk& c) { return zstd_frame(c.data.substr(0, c.data.size() - 1)); },
                "has the wrong size"},
        BadBody{"fewer bytes, size not declared",
                [](const TestChunk& c) {
                  return zstd_frame(c.data.substr(0, c.data.size() - 1), false);
                },
                "has the wrong size"},
        BadBody{"other bytes",
                [](const TestChunk& c) {
                  std::string d = c.data;
                  d[0] ^= 1;
                  return zstd_frame(d);
                },
                "hash mismatch"}),
    [](const auto& info) {
      // gtest parameter names may hold only letters, digits and underscores, so every other
      // character becomes '_'.
      std::string n = info.param.name;
      std::replace_if(
          n.begin(), n.end(), [](char ch) { return !std::isalnum(ch); }, '_');
      return n;
    });

TEST_F(DownloadTest, ACorruptAnswerIsRefetched) {
  const TestChunk c = numbered_chunk(3);
  // The first answer is a valid frame of the wrong data; one retry gets the right one.
  service_.script(c.path(), {test::ok(zstd_frame("not it")), test::ok(c.frame)});
  auto r = run({c.ref});
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_EQ(*r, (DownloadResult{1, c.ref.z}));
  EXPECT_EQ(service_.count(c.path()), 2u);
  EXPECT_EQ(fetcher_.stats->retries.load(), 1u);
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_EQ(stored(c.ref), c.frame);
}

TEST_F(DownloadTest, A404OnOneChunkLeavesTheOthersStored) {
  options_.concurrency = 2;
  const auto chunks = publish(5);
  // A 404 is not refetched: the chunk is asked for once, the other four are stored and each
  // reports once.
  service_.script(chunks[1].path(), test::status_answer(404));
  auto r = run(refs(chunks));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::http);
  EXPECT_EQ(r.error().status(), 404);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(service_.count(chunks[i].path()), 1u);
    EXPECT_EQ(stored(chunks[i].ref), i == 1 ? "<none>" : chunks[i].frame);
  }
  EXPECT_EQ(reports().size(), 4u);
}

TEST_F(DownloadTest, TheFirstFailureThatIsNotACancellationIsReturned) {
  struct Case {
    std::vector<Answer> first;  // the answers for the first chunk of three
    std::optional<std::uint64_t> stop_after;
    ErrorKind expected;
    std::size_t requests;
  };
  const Case cases[] = {
      // The 404 ends first, then the limit cancels the third fetch.
      {{test::status_answer(404)}, 1, ErrorKind::http, 2},
      // Four bad bodies, then a 404 on the second chunk: the first to end wins.
      {{test::ok("junk")}, std::nullopt, ErrorKind::corrupt, 6},
      // Only cancellations: a limit of 0 stops the very first fetch.
      {{test::status_answer(404)}, 0, ErrorKind::cancelled, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << kind_code(c.expected));
    service_.clear_requests();
    // A fresh token each case, since a chunk limit cancels it.
    token_ = CancellationToken();
    options_.concurrency = 1;
    options_.stop_after_chunks = c.stop_after;
    const auto chunks = publish(3);
    service_.script(chunks[0].path(), c.first);
    // Without a limit the second chunk also answers 404.
    if (!c.stop_after) service_.script(chunks[1].path(), test::status_answer(404));
    auto r = run(refs(chunks));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.expected);
    EXPECT_EQ(service_.requests().size(), c.requests);
    // The limit cancels the job's own token, so the job's other work stops too.
    EXPECT_EQ(token_.is_cancelled(), c.stop_after.has_value());
  }
}

TEST_F(DownloadTest, ChunksBeyondTheSizeLimitsAreRefusedBeforeAnyRequest) {
  const auto good = publish(1);
  TestChunk huge = numbered_chunk(9);
  // s above kMaxChunkBytes and a z close to the maximum are both refused as badFormat without
  // requesting that chunk, while the good chunk in the same list is still fetched and stored.
  huge.ref.s = kMaxChunkBytes + 1;
  TestChunk wraps = numbered_chunk(8);
  wraps.ref.z = std::numeric_limits<std::uint64_t>::max() - 10;  // z + 64 would wrap
  for (const TestChunk& bad : {huge, wraps}) {
    service_.clear_requests();
    auto r = run({bad.ref, good[0].ref});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::badFormat);
    EXPECT_EQ(service_.count(bad.path()), 0u);
    EXPECT_EQ(service_.count(good[0].path()), 1u);
  }
  EXPECT_EQ(stored(good[0].ref), good[0].frame);
}

TEST_F(DownloadTest, MeteredTestRunsEveryThirtyTwoChunks) {
  struct Case {
    int chunks;
    bool pause_on_metered;
    MeteredMode mode;
    bool stops;
  };
  const Case cases[] = {
      {33, true, MeteredMode::always, true},    // stops when 31 chunks are stored
      {31, true, MeteredMode::always, false},   // a short download never runs the test
      {33, false, MeteredMode::always, false},  // the player does not mind
      {33, true, MeteredMode::never, false},    // never counts as metered
  };
  const auto all = publish(33);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.chunks << " " << c.pause_on_metered << " " << int(c.mode));
    service_.clear_requests();
    // The cache is emptied each case so every chunk is requested again.
    ASSERT_TRUE(platform::remove_tree(cache_).has_value());
    ASSERT_TRUE(platform::make_dirs(cache_).has_value());
    token_ = CancellationToken();
    options_.concurrency = 1;
    options_.pause_on_metered = c.pause_on_metered;
    options_.metered_mode = c.mode;
    const std::vector<TestChunk> list(all.begin(), all.begin() + c.chunks);
    auto r = run(refs(list));
    if (c.stops) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::metered);
      EXPECT_TRUE(token_.is_cancelled());
      EXPECT_EQ(service_.requests().size(), 31u);
      EXPECT_EQ(stored(list[30].ref), list[30].frame);
      EXPECT_EQ(stored(list[31].ref), "<none>");
    } else {
      ASSERT_THAT(r, test::Succeeded());
      EXPECT_EQ(r->chunks, static_cast<std::uint64_t>(c.chunks));
    }
  }
}

TEST_F(DownloadTest, CancelWhileFetchesHangEndsThemAndStartsNoOther) {
  options_.concurrency = 2;
  const auto chunks = publish(4);
  // Five bytes of the frame with the full length declared, then a stall, hold a worker until
  // cancelled.
  Answer hang = test::ok(chunks[0].frame.substr(0, 5));
  hang.declared_length = chunks[0].frame.size();
  hang.stall = true;
  service_.script(chunks[0].path(), hang);
  service_.script(chunks[1].path(), hang);

  auto future = std::async(std::launch::async, [&] { return run(refs(chunks)); });
  // Waits up to 2000 × 5 ms for both stalled requests to arrive.
  for (int i = 0; i < 2000 && service_.requests().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(service_.requests().size(), 2u);
  // Both workers are held by their fetches: no third chunk has started.
  EXPECT_EQ(service_.count(chunks[2].path()), 0u);
  token_.cancel();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto r = future.get();
  // The stalls are released only after the result, to show the cancel alone ended the hung
  // fetches.
  service_.release_stalls();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
  EXPECT_EQ(service_.count(chunks[2].path()), 0u);
  EXPECT_EQ(service_.count(chunks[3].path()), 0u);
  for (const auto& c : chunks) EXPECT_EQ(stored(c.ref), "<none>");
}

TEST_F(DownloadTest, ACancelFromTheSinkKeepsWhatIsStored) {
  options_.concurrency = 1;
  const auto chunks = publish(3);
  // The first report cancels, so only the first chunk is requested and its stored file is kept.
  on_report_ = [&](const JobProgress&) { token_.cancel(); };
  auto r = run(refs(chunks));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(stored(chunks[0].ref), chunks[0].frame);
}

TEST_F(DownloadTest, LeftoversOfEarlierWritesAreReplaced) {
  const auto chunks = publish(1);
  // A leftover .part and a damaged .zst are both replaced by the served frame, and no .part
  // remains.
  test::write_text(cache_ / (chunks[0].ref.h.hex() + ".part"), "half a chunk");
  test::write_text(cache_ / (chunks[0].ref.h.hex() + ".zst"), "a damaged chunk");
  ASSERT_TRUE(run(refs(chunks)).has_value());
  EXPECT_EQ(stored(chunks[0].ref), chunks[0].frame);
  EXPECT_FALSE(platform::path_exists(cache_ / (chunks[0].ref.h.hex() + ".part")));
}

TEST_F(DownloadTest, StoreFailuresNameTheirStep) {
  const auto chunks = publish(1);
  struct Case {
    platform::FileStep step;
    std::string prefix;
  };
  const Case cases[] = {
      {platform::FileStep::write, "write chunk: "},
      {platform::FileStep::rename,
       fmt::format("move {}: ", (cache_ / (chunks[0].ref.h.hex() + ".zst")).string())},
  };
  for (const Case& c : cases) {
    // The fault is cleared before the assertions, so a failed assertion cannot leave it set for
    // the next case.
    platform::set_fault({.step = c.step, .at = 1});
    auto r = run(refs(chunks));
    platform::clear_fault();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::io);
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error().text();
    EXPECT_EQ(stored(chunks[0].ref), "<none>");
  }
}

}  // namespace
}  // namespace vlt::core
