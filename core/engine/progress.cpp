/*
 * Turns phases and progress into event text and JSON, keeps the job apart from whatever its sink
 * does, and supplies the overflow-safe arithmetic behind the counters: rates capped at the u64
 * maximum and sums that saturate.
 */
#include "core/engine/progress.hpp"

#include <algorithm>
#include <limits>

namespace vlt::core {

std::string_view job_phase_text(JobPhase phase) {
  switch (phase) {
    case JobPhase::preparing:
      return "preparing";
    case JobPhase::downloading:
      return "downloading";
    case JobPhase::assembling:
      return "assembling";
    case JobPhase::committing:
      return "committing";
    case JobPhase::verifying:
      return "verifying";
    case JobPhase::done:
      return "done";
  }
  // Reached only for a value outside the enum, which then reads as the first phase.
  return "preparing";
}

void write_json(json::Writer& w, const JobProgress& p) {
  w.begin_object();
  w.field("phase", job_phase_text(p.phase));
  w.field("bytesDone", p.bytes_done);
  w.field("bytesTotal", p.bytes_total);
  w.field("chunksDone", p.chunks_done);
  w.field("chunksTotal", p.chunks_total);
  w.field("filesDone", p.files_done);
  w.field("filesTotal", p.files_total);
  w.field("rateBps", p.rate_bps);
  w.end_object();
}

ProgressSink make_progress_sink(ProgressFn fn) {
  return std::make_shared<const ProgressFn>(std::move(fn));
}

ProgressSink silent_progress_sink() {
  return make_progress_sink([](const JobProgress&) {});
}

void report_progress(const ProgressSink& sink, const JobProgress& progress) noexcept {
  try {
    // Both tests are needed: the shared pointer may be null, or it may hold an empty function,
    // which would throw bad_function_call.
    if (sink && *sink) (*sink)(progress);
  } catch (...) {
    // The job goes on the same whatever the caller's sink does.
  }
}

std::uint64_t rate_bps(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  // The floor keeps a zero interval from dividing by zero: 5000 bytes in 0 ns count as 5000 per
  // 0.001 s, a rate of 5,000,000.
  const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
  const double rate = static_cast<double>(bytes) / seconds;
  // 2^64 as a double: anything at or above it does not fit.
  if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  // The builtin returns true on wrap-around, so the largest value plus 1 gives the largest value
  // instead of 0.
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t bytes_downloaded_in_all(const JobStats& stats) {
  return saturating_add(stats.bytes_from_cache, stats.bytes_downloaded);
}

JobOptions default_job_options() { return JobOptions{}; }

std::uint64_t download_workers(const JobOptions& options) {
  // A concurrency of 0 still runs one download.
  return std::max<std::uint64_t>(options.concurrency, 1);
}

}  // namespace vlt::core
