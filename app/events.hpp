#pragma once
// The events the page receives: "state-changed" (payload null: read the
// snapshot again), "progress" ({"gameId":…,"progress":{…}}) and
// "open-failed" (an error record: opening a folder or a link failed after
// the command had answered), and the progress sink of a job, which stores every report in the
// game's JobEntry and sends at most one "progress" event per 200 ms ("done" always).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/ports.hpp"
#include "core/engine/progress.hpp"

namespace vlt::app {

inline constexpr std::string_view kStateChangedEvent = "state-changed";
inline constexpr std::string_view kProgressEvent = "progress";
inline constexpr std::string_view kOpenFailedEvent = "open-failed";
inline constexpr std::chrono::milliseconds kProgressInterval{200};

// Tells the page to read the snapshot again. Call it after the change is
// made and saved, with no lock of App held.
void emit_state_changed(const AppHandle& handle);

// One job's progress sink; a new one for every job, so the throttle starts
// afresh. Shared between the job and the engine work it runs.
class JobProgressSink : public std::enable_shared_from_this<JobProgressSink> {
 public:
  // `job_number`: the number of the job's entry (JobEntry::number); 0 takes
  // whatever entry the game has. `floor`: the last report of the game's
  // previous job (one paused, or stopped by a failure), which this job takes
  // up again.
  JobProgressSink(AppHandle handle, std::string game_id, std::uint64_t job_number = 0,
                  std::optional<core::JobProgress> floor = std::nullopt);

  // A report of the floor's phase and totals never shows less done than
  // the floor: what a stopped job had received of chunks in flight is
  // fetched again, and the figures stand still meanwhile.
  // Stores the report in the game's entry (when there is one), then sends
  // it unless an event of this job left 200 ms ago or less (a "done" report
  // is always sent). When the game's entry belongs to a later job, the
  // report is dropped: neither the entry nor the page hears of it.
  void report(const core::JobProgress& progress);

  // The form the install engine takes; it keeps this sink alive.
  core::ProgressSink as_progress_sink();

 private:
  AppHandle handle_;
  std::string game_id_;
  std::uint64_t job_number_;
  std::optional<core::JobProgress> floor_;
  std::mutex emit_mutex_;
  std::chrono::steady_clock::time_point last_emit_;
};

std::shared_ptr<JobProgressSink> make_job_progress_sink(
    AppHandle handle, std::string game_id, std::uint64_t job_number = 0,
    std::optional<core::JobProgress> floor = std::nullopt);

}  // namespace vlt::app
