#pragma once
// Records the install engine shares with its callers: the progress report and
// the sink it goes to, the per-job switches and the result of a job.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"

namespace vlt::core {

enum class JobPhase : std::uint8_t {
  preparing,
  downloading,
  assembling,
  committing,
  verifying,
  done
};

// "preparing", "downloading", …: the phase's text in records and events.
std::string_view job_phase_text(JobPhase phase);

struct JobProgress {
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t chunks_done = 0;
  std::uint64_t chunks_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t rate_bps = 0;  // download rate; 0 outside the download
  JobPhase phase = JobPhase::preparing;

  bool operator==(const JobProgress&) const = default;
};

// The "progress" event's form: phase (as its text) first, then the seven counts.
void write_json(json::Writer& w, const JobProgress& p);

// Where a job's reports go. Shared between the caller and the running job;
// called from the job's thread or its blocking worker, never twice at once, so
// it must be safe to call from any thread. The job behaves the same whatever
// it does.
using ProgressFn = std::function<void(const JobProgress&)>;
using ProgressSink = std::shared_ptr<const ProgressFn>;

ProgressSink make_progress_sink(ProgressFn fn);
// A sink that does nothing (the headless update run).
ProgressSink silent_progress_sink();
// Hands the report to the sink; an empty sink takes nothing. Whatever the
// sink throws is dropped here: a caller's sink can never end a job or one of
// its threads.
void report_progress(const ProgressSink& sink, const JobProgress& progress) noexcept;

// Bytes per second over `elapsed` (counted as at least a millisecond), capped
// at the largest u64.
std::uint64_t rate_bps(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

// a + b, or the largest u64 when the sum does not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Whether the connection counts as metered for a job.
enum class MeteredMode : std::uint8_t { never = 0, always = 1, ask_system = 2 };

struct JobOptions {
  std::optional<std::uint64_t> stop_after_chunks;    // test only: cancel at this many chunks
  std::optional<std::uint64_t> free_bytes_override;  // test only: the free space to assume
  std::vector<std::string> extra_preserve;           // globs after the manifest's own
  std::set<std::string> force_rewrite;               // paths to write even when unchanged
  std::uint64_t concurrency = 6;                     // chunk downloads at once
  bool pause_on_metered = true;
  bool force_verify_failure = false;  // test only: the first written file fails its check
  // For a repair of the installed build after a check of every file: a
  // journal that cannot be read, or names a path the rollback refuses, does
  // not stop the job; it stays until the job's own journal takes its place
  // at the commit.
  bool repair_over_unreadable_journal = false;
  MeteredMode metered_mode = MeteredMode::ask_system;

  bool operator==(const JobOptions&) const = default;
};

JobOptions default_job_options();

// Chunk downloads allowed at once: never fewer than one.
std::uint64_t download_workers(const JobOptions& options);

struct JobStats {
  std::optional<std::uint64_t> from_build;  // nothing when nothing was installed
  std::uint64_t to_build = 0;
  std::uint64_t files_written = 0;
  std::uint64_t files_unchanged = 0;
  std::uint64_t files_removed = 0;
  std::uint64_t chunks_downloaded = 0;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t chunks_from_cache = 0;
  std::uint64_t chunks_from_local = 0;
  std::uint64_t elapsed_ms = 0;
  // Compressed bytes of the chunks found in the cache: what stopped runs of
  // the job (a pause, a failure) had downloaded already.
  std::uint64_t bytes_from_cache = 0;

  bool operator==(const JobStats&) const = default;
};

// The job's download as the player saw it, from its first run to its end:
// the chunks earlier runs left in the cache and those fetched now.
std::uint64_t bytes_downloaded_in_all(const JobStats& stats);

}  // namespace vlt::core
