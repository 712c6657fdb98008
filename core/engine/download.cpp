#include "core/engine/download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/durable.hpp"
#include "core/engine/chunk_codec.hpp"
#include "core/layout.hpp"
#include "core/log/log.hpp"
#include "core/net/fetch.hpp"
#include "core/ops/probes.hpp"
#include "core/paths.hpp"
#include "core/platform/fs.hpp"

namespace vlt::core {
namespace {

constexpr std::string_view kLogTarget = "vlt_core::engine";
// A chunk whose bytes fail their check is fetched this many times in all.
constexpr int kChunkTries = 4;
// The metered test runs once per this many stored chunks.
constexpr std::uint64_t kMeteredEvery = 32;

// The disk's writing of the files the download stages is started by a thread
// of its own, so that the workers go on to their next chunk at once; the
// descriptors waiting for it are bounded. Without the thread, the worker
// starts the writing itself.
class WritebackQueue {
 public:
  WritebackQueue() {
    queue_.reserve(kMostQueued);
    taken_.reserve(kMostQueued);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  // Whatever is queued is started before the files are closed.
  ~WritebackQueue() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  WritebackQueue(const WritebackQueue&) = delete;
  WritebackQueue& operator=(const WritebackQueue&) = delete;

  void add(platform::Fd fd) {
    if (!thread_.joinable()) {
      platform::start_writeback(fd.get());
      return;
    }
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < kMostQueued; });
    queue_.push_back(std::move(fd));  // within the reserved capacity
    if (queue_.size() == 1) work_.notify_one();
  }

 private:
  static constexpr std::size_t kMostQueued = 64;

  void run() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      queue_.swap(taken_);  // both keep their reserved capacity
      room_.notify_all();
      lock.unlock();
      for (const platform::Fd& fd : taken_) platform::start_writeback(fd.get());
      taken_.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;  // the thread: files queued, or the end
  std::condition_variable room_;  // the workers: room in the queue
  std::vector<platform::Fd> queue_;
  std::vector<platform::Fd> taken_;  // the thread's own
  bool closing_ = false;
  std::thread thread_;
};

// Shared by every fetch of one download_chunks call.
struct DownloadState {
  DownloadState(const platform::Dir& cache_dir, const std::vector<ChunkRef>& chunks,
                std::uint64_t download_size, const Fetcher& fetcher, const JobOptions& options,
                const ProgressSink& sink, const CancellationToken& token, ChunkArrivals* arrivals,
                const WholeFileStaging* whole, DownloadStart at_hand)
      : cache_dir(cache_dir),
        chunks(chunks),
        download_size(download_size),
        fetcher(fetcher),
        options(options),
        sink(sink),
        token(token),
        arrivals(arrivals),
        whole(whole),
        at_hand(at_hand),
        started(fetcher.limiter->timer().now()) {}

  const platform::Dir& cache_dir;
  const std::vector<ChunkRef>& chunks;
  std::uint64_t download_size;
  const Fetcher& fetcher;
  const JobOptions& options;
  const ProgressSink& sink;
  const CancellationToken& token;
  ChunkArrivals* arrivals;
  const WholeFileStaging* whole;
  const DownloadStart at_hand;
  std::chrono::steady_clock::time_point started;
  WritebackQueue writeback;

  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> stored{0};
  std::atomic<std::size_t> next{0};

  // Guards the counters' advance with its report, so that reports never
  // overlap and never go backwards, the bytes received and the list of errors.
  std::mutex mutex;
  // Bytes received of the chunks not stored: those in flight, and those of
  // failed chunks, which stay counted so that the figure never goes back.
  std::uint64_t receiving = 0;
  std::uint64_t reported = 0;     // bytes + receiving at the last report
  std::vector<CoreError> errors;  // in the order the fetches finished
};

// One chunk's share of DownloadState::receiving: the most of it any of its
// tries has received, up to its size, so that a retry starting again from
// nothing takes nothing back.
struct Received {
  const ChunkRef& chunk;
  std::uint64_t counted = 0;
};

// With the lock held.
void report_locked(DownloadState& st) {
  const std::uint64_t got = saturating_add(st.bytes.load(), st.receiving);
  st.reported = got;
  JobProgress p;
  p.phase = JobPhase::downloading;
  p.bytes_done = saturating_add(st.at_hand.bytes, got);
  p.bytes_total = saturating_add(st.at_hand.bytes, st.download_size);
  p.chunks_done = saturating_add(st.at_hand.chunks, st.stored.load());
  p.chunks_total = saturating_add(st.at_hand.chunks, st.chunks.size());
  const auto elapsed = st.fetcher.limiter->timer().now() - st.started;
  p.rate_bps = elapsed >= kRateSettle ? rate_bps(got, elapsed) : 0;
  report_progress(st.sink, p);
}

// More of a chunk has arrived: the player sees it once another step of
// bytes has come since the last report.
void note_received(Received& received, std::uint64_t body_bytes, DownloadState& st) {
  const std::uint64_t upto = std::min(body_bytes, received.chunk.z);
  if (upto <= received.counted) return;
  std::lock_guard lock(st.mutex);
  st.receiving += upto - received.counted;
  received.counted = upto;
  if (saturating_add(st.bytes.load(), st.receiving) - st.reported >= kReceivedReportStep)
    report_locked(st);
}

// The chunk is at hand: the assembly beside the download may go on, and the
// player sees it counted.
void announce_chunk(Received& received, DownloadState& st) {
  if (st.arrivals != nullptr) st.arrivals->arrived(received.chunk.h);

  std::lock_guard lock(st.mutex);
  st.receiving -= received.counted;
  received.counted = 0;
  st.bytes.fetch_add(received.chunk.z);
  st.stored.fetch_add(1);
  report_locked(st);
}

Status store_chunk(Received& received, std::string_view body, DownloadState& st) {
  const ChunkRef& chunk = received.chunk;
  const std::string part = chunk.h.hex() + ".part";
  const std::string final_path = chunk_cache_name(chunk.h);
  {
    auto fd = st.cache_dir.create_file(part);
    if (!fd) return fail_io(fd.error(), "write chunk");
    if (auto w = platform::write_all(fd->get(), body); !w) return fail_io(w.error(), "write chunk");
  }
  if (auto r = rename_with_retry(st.cache_dir, part, st.cache_dir, final_path); !r) return r;
  announce_chunk(received, st);
  return {};
}

// The file of a whole-file chunk, when the download stages such files.
const FileEntry* whole_file_of(const ChunkRef& chunk, const DownloadState& st) {
  if (st.whole == nullptr) return nullptr;
  const auto it = st.whole->plan.find(chunk.h);
  return it == st.whole->plan.end() ? nullptr : it->second.whole_file;
}

// A chunk that is the whole of a file, checked against its hash (the file's),
// is written straight as the staged file: no cache file to write, rename,
// read back, decompress again and delete. A stop before the file is counted
// leaves it for the next job, which keeps it if it checks.
Status stage_whole_file(const FileEntry& file, Received& received, std::string_view bytes,
                        DownloadState& st) {
  if (auto ok = check_relative_path(file.path); !ok) return ok;
  auto fd = create_staged_file(st.whole->staging, file.path);
  if (!fd) return fail_io(fd.error(), "staging");
  if (auto w = platform::write_all(fd->get(), bytes); !w)
    return fail_io(w.error(), "write staged file");
  // The disk writes while the next chunks come; the commit's flush then has
  // little left to wait for.
  st.writeback.add(std::move(*fd));
  {
    std::lock_guard lock(st.whole->assembled.mutex);
    st.whole->assembled.paths.insert(file.path);
  }
  announce_chunk(received, st);
  return {};
}

// `request` is the worker's own, set up once with what all its chunks share.
Status fetch_chunk(const ChunkRef& chunk, DownloadState& st, ChunkDecoder& decoder,
                   FetchRequest& request) {
  if (st.token.is_cancelled()) return fail(ErrorKind::cancelled);
  const std::uint64_t stored = st.stored.load();
  if (st.options.stop_after_chunks && stored >= *st.options.stop_after_chunks) {
    st.token.cancel();
    return fail(ErrorKind::cancelled);
  }
  if (stored % kMeteredEvery == kMeteredEvery - 1 && metered_pause_due(st.options)) {
    st.token.cancel();
    return fail(ErrorKind::metered);
  }
  // Also keeps z + slack from wrapping below.
  if (auto ok = check_chunk_ref(chunk); !ok) return ok;

  const std::string hash = chunk.h.hex();
  request.path = fmt::format("chunks/{}/{}.zst", hash.substr(0, 2), hash);
  request.max_bytes = chunk.z + kChunkSlackBytes;
  Received received{chunk};
  request.on_received = [&](std::uint64_t body_bytes) { note_received(received, body_bytes, st); };
  // The request outlives this chunk; the callback does not.
  struct Forget {
    FetchRequest& request;
    ~Forget() { request.on_received = nullptr; }
  } forget{request};

  std::optional<CoreError> last;
  for (int attempt = 0; attempt < kChunkTries; ++attempt) {
    auto body = fetch_bytes(request);
    if (!body) return fail(std::move(body.error()));
    auto bytes = decoder.decompress(*body, chunk);
    Status checked = bytes ? check_chunk_hash(*bytes, chunk) : Status(fail(bytes.error()));
    if (checked) {
      if (const FileEntry* file = whole_file_of(chunk, st))
        return stage_whole_file(*file, received, *bytes, st);
      return store_chunk(received, *body, st);
    }
    // Running out of memory is no fault of the data.
    if (checked.error().kind() != ErrorKind::corrupt) return checked;
    log::warn(kLogTarget, "chunk {} failed verification, refetching: {}", short_hash(chunk.h),
              checked.error().message());
    st.fetcher.stats->retries.fetch_add(1);
    last = std::move(checked.error());
  }
  return fail(std::move(*last));
}

void run_worker(DownloadState& st) noexcept {
  ChunkDecoder decoder;
  FetchRequest request;
  try {
    request.fetcher = st.fetcher;
  } catch (const std::bad_alloc&) {
    std::lock_guard lock(st.mutex);
    st.errors.push_back(CoreError(ErrorKind::other, "out of memory for a chunk request"));
    return;
  }
  request.reject_html = false;  // a sign-in page fails as a chunk that does not decompress
  request.cancel_token = st.token;
  for (;;) {
    const std::size_t i = st.next.fetch_add(1);
    if (i >= st.chunks.size()) return;
    Status result;
    try {
      result = fetch_chunk(st.chunks[i], st, decoder, request);
    } catch (const std::bad_alloc&) {
      result = fail(ErrorKind::other,
                    fmt::format("out of memory fetching chunk {}", short_hash(st.chunks[i].h)));
    } catch (const std::exception& e) {
      result = fail(ErrorKind::other, e.what());
    }
    if (!result) {
      std::lock_guard lock(st.mutex);
      st.errors.push_back(std::move(result.error()));  // capacity reserved up front
    }
  }
}

}  // namespace

bool metered_pause_due(const JobOptions& options) {
  if (!options.pause_on_metered) return false;
  switch (options.metered_mode) {
    case MeteredMode::never:
      return false;
    case MeteredMode::always:
      return true;
    case MeteredMode::ask_system:
      return is_metered_connection();
  }
  return false;
}

Result<DownloadResult> download_chunks(const platform::Dir& cache_dir,
                                       const std::vector<ChunkRef>& chunks,
                                       std::uint64_t download_size, const Fetcher& fetcher,
                                       const JobOptions& options, const ProgressSink& sink,
                                       const CancellationToken& token, ChunkArrivals* arrivals,
                                       const WholeFileStaging* whole, DownloadStart at_hand) {
  if (chunks.empty()) return DownloadResult{};

  DownloadState st(cache_dir, chunks, download_size, fetcher, options, sink, token, arrivals, whole,
                   at_hand);
  try {
    st.errors.reserve(chunks.size());
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::other, "out of memory for the download list");
  }

  // The calling thread is one of the workers, so a thread that cannot be
  // started only lowers the parallelism.
  const std::uint64_t workers = std::min<std::uint64_t>(download_workers(options), chunks.size());
  std::vector<std::thread> threads;
  for (std::uint64_t k = 1; k < workers; ++k) {
    try {
      threads.emplace_back(run_worker, std::ref(st));
    } catch (...) {
      break;
    }
  }
  run_worker(st);
  for (auto& t : threads) t.join();

  if (st.errors.empty()) return DownloadResult{st.stored.load(), st.bytes.load()};
  // A cancellation gives way to the first real failure: that is what the
  // player needs to see.
  for (const auto& e : st.errors)
    if (e.kind() != ErrorKind::cancelled) return fail(e);
  return fail(st.errors.front());
}

}  // namespace vlt::core
