#pragma once
// The snapshot: everything the page shows, built fresh from App on every
// request, with each game's status decided here and nowhere else; and the
// compact JSON forms the page reads (the snapshot, the progress record of the
// "progress" event and the error record of a failed command).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports.hpp"
#include "app/state.hpp"
#include "core/engine/progress.hpp"
#include "core/errors.hpp"
#include "core/formats/catalog.hpp"
#include "core/installed.hpp"
#include "core/settings.hpp"

namespace vlt::app {

inline constexpr std::string_view kBuildLabel = "UNSIGNED";
inline constexpr std::uint32_t kConsentVersion = 1;

enum class GameStatus : std::uint8_t {
  paused,
  installing,
  updating,
  verifying,
  running,
  notInstalled,
  installed,
  channelChange,
  withdrawn,
  mustUpdate,
  updateAvailable,
  uninstalling,
};

// "paused", "notInstalled", …
std::string_view game_status_text(GameStatus status);

// A JobEntry without its cancellation token.
struct JobView {
  std::string kind;
  std::optional<core::JobProgress> progress;
  bool paused = false;
  std::optional<core::ErrorInfo> error;
  bool finished = false;
  std::optional<std::string> message;

  bool operator==(const JobView&) const = default;
};

JobView job_view(const JobEntry& entry);

struct GameView {
  core::GameEntry entry;
  std::string channel;
  std::vector<std::string> channels;
  bool auto_update = true;
  std::string install_dir;
  std::optional<core::ChannelInfo> latest;
  std::optional<core::InstalledState> installed;
  GameStatus status = GameStatus::notInstalled;
  std::optional<JobView> job;
  bool running = false;
  bool update_when_closed = false;
  bool resumable = false;
  std::optional<std::string> prereq_missing;
  std::vector<std::string> release_notes;
  bool update_dismissed = false;
};

struct LauncherUpdateInfo {
  std::string version;
  std::string notes;
  bool ready = false;
};

struct Snapshot {
  std::string version;
  std::string build_label;
  bool unsigned_build = true;
  bool consent_required = true;
  std::uint32_t consent_version = kConsentVersion;
  core::Settings settings;
  bool catalog_loaded = false;
  std::optional<core::ErrorInfo> catalog_error;
  bool checking = false;
  std::optional<std::string> last_check_at;
  std::optional<LauncherUpdateInfo> launcher_update;
  bool metered = false;
  bool quiet_hours_now = false;
  std::vector<GameView> games;
  std::string base_url;
};

// Whether quiet hours are in force at the local hour (0 to 23): enabled,
// start and end differ, and start <= h < end, or across midnight h >= start
// or h < end.
bool quiet_hours_in_force(const core::QuietHours& quiet, int hour);

// What decides a game's status; `job_file` is a readable job.json in its folder.
struct StatusInputs {
  const JobView* job = nullptr;
  bool running = false;
  const core::InstalledState* installed = nullptr;
  const core::ChannelInfo* latest = nullptr;
  std::string_view channel;  // the game's channel setting
  bool job_file = false;
  bool uninstalling = false;  // an uninstall is deleting the game's files
};

// The first rule that applies: an uninstall under way, an unfinished job
// entry, a running process,
// nothing installed, no catalogue record, a channel change, a withdrawn
// build, a build below the minimum, a newer build; else installed.
GameStatus decide_status(const StatusInputs& in);

// The name of the first Visual C++ runtime the installed manifest needs that
// is missing. VLT_FAKE_VCREDIST decides when set ("1": present); else the
// runtime files are looked for under SystemRoot's System32 when SystemRoot
// is set, and count as present when it is not (a Linux system has none).
std::optional<std::string> missing_prerequisite(const core::Requires& requires_,
                                                const core::platform::Env& env);
std::optional<std::string> missing_prerequisite(const core::Manifest& manifest,
                                                const core::platform::Env& env);

// Never fails. Reads the settings, state, catalogue, jobs and launcher update
// one lock at a time; the connection's metered state is asked before the
// final three locks are taken, since that query may stall.
Snapshot build_snapshot(const AppHandle& handle);

// The compact JSON of the snapshot.
std::string write_snapshot(const Snapshot& snapshot);

// The progress record of the "progress" event: a generic object, members in
// byte order of their names (bytesDone … phase, rateBps).
std::string progress_to_json(const core::JobProgress& progress);

// The error record of a failed command: detail, kind, message, retryable.
std::string error_info_to_json(const core::ErrorInfo& info);

}  // namespace vlt::app
