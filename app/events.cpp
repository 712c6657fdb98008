/*
 * Sends the page its events: a bare state-changed notice, and per job the progress reports, which
 * the sink clamps to the previous job's floor, stores in the game's JobEntry and throttles before
 * emitting JSON. as_progress_sink calls shared_from_this, so the sink must already be owned by a
 * shared_ptr, as make_job_progress_sink makes it.
 */
#include "app/events.hpp"

#include <algorithm>

#include "app/snapshot.hpp"
#include "core/json/json.hpp"

namespace vlt::app {

void emit_state_changed(const AppHandle& handle) {
  handle.events->emit(kStateChangedEvent, "null");
}

JobProgressSink::JobProgressSink(AppHandle handle, std::string game_id, std::uint64_t job_number,
                                 std::optional<core::JobProgress> floor)
    : handle_(std::move(handle)),
      game_id_(std::move(game_id)),
      job_number_(job_number),
      floor_(std::move(floor)),
      // One second in the past: the first report is always sent.
      last_emit_(handle_.clock->now() - std::chrono::seconds(1)) {}

void JobProgressSink::report(const core::JobProgress& reported) {
  core::JobProgress progress = reported;
  // The floor counts only while the phase and all three totals match it. For example, with a floor
  // of 500 of 1000 bytes, a same-phase report of 300 of 1000 shows 500. A new phase or a changed
  // total passes through as reported.
  if (floor_ && progress.phase == floor_->phase && progress.bytes_total == floor_->bytes_total &&
      progress.chunks_total == floor_->chunks_total &&
      progress.files_total == floor_->files_total) {
    progress.bytes_done = std::max(progress.bytes_done, floor_->bytes_done);
    progress.chunks_done = std::max(progress.chunks_done, floor_->chunks_done);
    progress.files_done = std::max(progress.files_done, floor_->files_done);
  }
  {
    auto jobs = handle_.app->jobs.lock();
    if (auto it = jobs->find(game_id_); it != jobs->end()) {
      // A newer job of the same game owns the entry, so the report returns before the throttle and
      // nothing is sent.
      if (job_number_ != 0 && it->second.number != job_number_) return;
      it->second.progress = progress;
    }
  }
  std::lock_guard lock(emit_mutex_);
  const auto now = handle_.clock->now();
  if (progress.phase != core::JobPhase::done) {
    // A clock reading that is not after the last emit counts as zero elapsed, so the report is
    // held back.
    const auto elapsed = now > last_emit_ ? now - last_emit_ : std::chrono::nanoseconds::zero();
    if (elapsed <= kProgressInterval) return;
  }
  last_emit_ = now;
  std::string payload = "{\"gameId\":";
  core::json::append_escaped(payload, game_id_);
  payload += ",\"progress\":";
  payload += progress_to_json(progress);
  payload += '}';
  handle_.events->emit(kProgressEvent, std::move(payload));
}

core::ProgressSink JobProgressSink::as_progress_sink() {
  return core::make_progress_sink(
      [self = shared_from_this()](const core::JobProgress& p) { self->report(p); });
}

std::shared_ptr<JobProgressSink> make_job_progress_sink(AppHandle handle, std::string game_id,
                                                        std::uint64_t job_number,
                                                        std::optional<core::JobProgress> floor) {
  return std::make_shared<JobProgressSink>(std::move(handle), std::move(game_id), job_number,
                                           std::move(floor));
}

}  // namespace vlt::app
