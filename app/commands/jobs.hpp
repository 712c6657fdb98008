#pragma once
// Game jobs: one piece of long-running work on one game folder (install,
// update, verify and repair), each an entry in App.jobs plus one detached
// task that writes its outcome back into the entry.
//
// How to start a job
// ------------------
// - An install or update (also a channel switch, the update after a game
//   exits, an automatic update of the background loop):
//
//     if (auto started = start_game_job(handle, game_id, kJobUpdating, false); !started)
//       ...started.error() is the refusal: no consent, offline mode, or busy
//
//   It returns at once; the job runs on a task of handle.tasks. The refusal
//   changes nothing and emits nothing. `confirm` (true only for set_channel)
//   allows a move to another release channel.
// - A job with a body of its own (verify and repair): spawn_job with the kind
//   and the body. No consent or offline test is made there.
//
// What a started job does: "state-changed" at its start; its progress into
// the entry and "progress" events (throttled); at its end the outcome in the
// entry ("{} {}: done" / "paused" / the warning line), the finished
// notification for installs and updates, state.json saved, "state-changed".
// Whether a game has an active job: App.jobs (JobEntry::active()).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/ports.hpp"
#include "core/engine/progress.hpp"
#include "core/errors.hpp"
#include "core/net/cancel.hpp"

namespace vlt::app {

// What a job body gets: the job's progress sink and its cancellation token.
struct JobContext {
  AppHandle handle;
  std::string game_id;
  core::ProgressSink sink;
  core::CancellationToken token;
};

// The work of a job: its success message (none for an update that found the
// game up to date), or the failure. Runs on the job's task thread.
using JobBody = std::function<core::Result<std::optional<std::string>>(const JobContext&)>;

using JobStart = std::expected<void, core::ErrorInfo>;

// Starts an install or update job after the consent and offline-mode gates.
JobStart start_game_job(const AppHandle& handle, std::string_view game_id, std::string_view kind,
                        bool confirm);

// The launch step of every job: refuses with kind busy while the game has an
// active entry; otherwise replaces any paused or finished entry with a new
// one, emits "state-changed" and starts the task.
JobStart spawn_job(const AppHandle& handle, std::string_view game_id, std::string_view kind,
                   JobBody body);

// A number no job entry of this process had before (JobEntry::number).
std::uint64_t new_job_number();

// "Downloaded {:.1} MB ({} files changed)" and the repair message use this
// form of a byte count.
double mebibytes(std::uint64_t bytes);

}  // namespace vlt::app
