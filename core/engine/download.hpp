#pragma once
// Bringing a job's missing chunks into its chunk cache: bounded parallel
// fetches, each chunk decompressed and checked before its compressed bytes
// are stored under its hash.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/engine/arrivals.hpp"
#include "core/engine/assembly.hpp"
#include "core/engine/plan.hpp"
#include "core/engine/progress.hpp"
#include "core/errors.hpp"
#include "core/formats/manifest.hpp"
#include "core/net/cancel.hpp"
#include "core/net/fetcher.hpp"
#include "core/platform/dir.hpp"

namespace vlt::core {

struct DownloadResult {
  std::uint64_t chunks = 0;  // chunks stored
  std::uint64_t bytes = 0;   // compressed bytes stored

  bool operator==(const DownloadResult&) const = default;
};

// What the job already holds of the chunks it needs when a download starts:
// those a stopped run of it left in the cache. The reports count them as
// done, so that a resumed job's figures go on from where it stood.
struct DownloadStart {
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;  // compressed
};

// The metered test of a job: `pauseOnMetered` set and the mode `always`, or
// `ask_system` with the system answering that the connection is metered.
bool metered_pause_due(const JobOptions& options);

// Where the download stages the files of the plan's whole-file chunks
// (PlannedChunk::whole_file) itself, adding them to `assembled`.
struct WholeFileStaging {
  const ChunkPlan& plan;
  FolderCache& staging;
  AssembledSet& assembled;
};

// Bytes received of chunks in flight between two reports of a download.
inline constexpr std::uint64_t kReceivedReportStep = 64 * 1024;

// A download reports no rate (0) before it has run this long: its first
// pieces come at once, before the bandwidth limit paces them, and a rate
// over a fraction of a second reads far above the limit.
inline constexpr std::chrono::seconds kRateSettle{1};

// Fetches every chunk of the list into the opened `cache_dir` ("{hash}.zst"), at most
// download_workers(options) at once. `download_size` is the sum of `z` over
// the list, for the progress reports. Their bytes include what has arrived
// of the chunks still in flight (a report every kReceivedReportStep of them),
// so that they follow the real rate however large the chunks are; their
// chunk counts are stored chunks only. Both start from `at_hand`; the rate
// counts this download's own bytes, from kRateSettle on.
// Each stored chunk is announced to `arrivals`, when given. With `whole`, a
// chunk that is a whole file is written, checked, as that staged file
// instead of into the cache.
[[nodiscard]] Result<DownloadResult> download_chunks(
    const platform::Dir& cache_dir, const std::vector<ChunkRef>& chunks,
    std::uint64_t download_size, const Fetcher& fetcher, const JobOptions& options,
    const ProgressSink& sink, const CancellationToken& token, ChunkArrivals* arrivals = nullptr,
    const WholeFileStaging* whole = nullptr, DownloadStart at_hand = {});

}  // namespace vlt::core
