/*
 * Builds the page's snapshot from the shared App state. build_snapshot copies the settings and
 * launcher state, then turns each listed game into a GameView through build_game_view. That
 * function gathers the install folder, installed record, catalogue channel, running process and
 * job entry, and hands them to decide_status, the only place a status is chosen. Locks are held in
 * short scopes; only the fetcher, catalogue-error and checking locks are held together, and they
 * are taken after the metered query. quiet_hours_in_force and missing_prerequisite depend only on
 * their arguments and the environment.
 */
#include "app/snapshot.hpp"

#include <algorithm>
#include <system_error>

#include "app/game_list.hpp"
#include "core/folders.hpp"
#include "core/installed.hpp"
#include "core/jobfiles.hpp"
#include "core/net/fetcher.hpp"
#include "core/ops/game_dir.hpp"
#include "core/ops/probes.hpp"
#include "core/text.hpp"

namespace vlt::app {
namespace {

// References to the settings clone and the state copy made once per snapshot, so each game's view
// reads them without taking App's settings or state lock again.
struct Copies {
  const core::Settings& settings;
  const core::LauncherState& state;
};

// VLT_FAKE_VCREDIST wins when set to valid UTF-8: "1" is present, any other value is missing.
// Without a usable SystemRoot the runtime counts as present. Both DLLs must exist, and a
// filesystem error counts as missing.
bool runtime_present(const core::platform::Env& env) {
  if (auto fake = env.get("VLT_FAKE_VCREDIST"); fake && core::is_valid_utf8(*fake))
    return *fake == "1";
  auto root = env.get("SystemRoot");
  if (!root || !core::is_valid_utf8(*root)) return true;
  const std::filesystem::path system32 = std::filesystem::path(*root) / "System32";
  std::error_code ec;
  return std::filesystem::exists(system32 / "vcruntime140_1.dll", ec) &&
         std::filesystem::exists(system32 / "msvcp140.dll", ec);
}

// Takes the game by value and moves it into view.entry only at the end, because every step before
// it still reads game.id and game.channels.
GameView build_game_view(const AppHandle& handle, const Copies& copies, core::GameEntry game) {
  App& app = *handle.app;
  GameView view;
  const core::GameSettings gs =
      core::game_settings_for(copies.settings.games, game.id, game.default_channel);
  view.channel = gs.channel;
  view.auto_update = gs.auto_update;

  // Ids of listed games passed the catalogue's id rule; a folder that cannot
  // be named is treated as holding nothing.
  const auto folder = core::game_install_dir(copies.settings, game.id);
  std::optional<core::GameFolder> opened;
  if (folder) {
    view.install_dir = core::path_to_text(*folder);
    // find_game_folder's result is wrapped twice. Only a successful lookup that found a folder
    // opens it; an error or an absent folder leaves `opened` empty.
    if (auto found = core::find_game_folder(*folder); found && *found) opened = std::move(**found);
  }
  // Installed: installed.json and a manifest that reads, as read_installed_state
  // has it; the manifest's part comes from memory while its file is unchanged.
  std::optional<ManifestSummary> installed;
  // Both the record and the manifest summary must read. A folder whose installed.json reads but
  // whose manifest does not leaves `installed` empty, so the game shows as not installed.
  if (opened)
    if (auto record = core::read_installed_record(opened->vlt); record && *record)
      if (auto summary = app.manifest_summaries.read(game.id, opened->vlt)) {
        view.installed = std::move(**record);
        installed = std::move(*summary);
      }

  // A channel setting the catalogue does not list leaves `latest` empty, which decide_status
  // reports as installed for an installed game.
  if (auto it = game.channels.find(view.channel); it != game.channels.end())
    view.latest = it->second;

  // With no nameable folder an empty path is passed.
  view.running = game_running(app, game.id, folder ? *folder : std::filesystem::path());

  bool uninstalling = false;
  {
    // The jobs lock is held only for this block.
    auto jobs = app.jobs.lock();
    // An uninstall's hold is no job of the game's: it shows as the status.
    if (auto it = jobs->find(game.id); it != jobs->end()) {
      uninstalling = it->second.holder == JobEntry::Holder::uninstall;
      if (!uninstalling) view.job = job_view(it->second);
    }
  }

  // Resumable needs an opened folder and a job state that reads.
  view.resumable = opened && core::read_job_state(opened->vlt).has_value();

  view.status = decide_status(StatusInputs{
      .job = view.job ? &*view.job : nullptr,
      .running = view.running,
      .installed = view.installed ? &*view.installed : nullptr,
      .latest = view.latest ? &*view.latest : nullptr,
      .channel = view.channel,
      .job_file = view.resumable,
      .uninstalling = uninstalling,
  });

  for (const auto& [name, info] : game.channels) view.channels.push_back(name);
  // A game without catalogue channels still lists its setting's channel, so the page's list is
  // never empty.
  if (view.channels.empty()) view.channels.push_back(view.channel);

  if (installed) {
    view.prereq_missing = missing_prerequisite(installed->requires_, *handle.env);
    view.release_notes = std::move(installed->release_notes);
  }

  view.update_when_closed = std::ranges::find(copies.state.update_when_closed, game.id) !=
                            copies.state.update_when_closed.end();
  // A dismissal counts only for the exact latest build. For example, dismissed 41 with latest 42
  // gives false, so a newer build shows again.
  if (view.latest) {
    auto it = copies.state.dismissed.find(game.id);
    view.update_dismissed =
        it != copies.state.dismissed.end() && it->second == view.latest->latest_build;
  }
  view.entry = std::move(game);
  return view;
}

}  // namespace

std::string_view game_status_text(GameStatus status) {
  switch (status) {
    case GameStatus::paused:
      return "paused";
    case GameStatus::installing:
      return "installing";
    case GameStatus::updating:
      return "updating";
    case GameStatus::verifying:
      return "verifying";
    case GameStatus::running:
      return "running";
    case GameStatus::notInstalled:
      return "notInstalled";
    case GameStatus::installed:
      return "installed";
    case GameStatus::channelChange:
      return "channelChange";
    case GameStatus::withdrawn:
      return "withdrawn";
    case GameStatus::mustUpdate:
      return "mustUpdate";
    case GameStatus::updateAvailable:
      return "updateAvailable";
    case GameStatus::uninstalling:
      return "uninstalling";
  }
  // Reached only for a value outside the enumerators.
  return "installed";
}

JobView job_view(const JobEntry& entry) {
  return JobView{entry.kind,  entry.progress, entry.paused,
                 entry.error, entry.finished, entry.message};
}

// Equal start and end means never, not all day. With start 22 and end 6 the range crosses
// midnight: hour 23 and hour 5 are in force, hour 6 is not.
bool quiet_hours_in_force(const core::QuietHours& quiet, int hour) {
  if (!quiet.enabled || quiet.start_hour == quiet.end_hour) return false;
  const int start = quiet.start_hour;
  const int end = quiet.end_hour;
  if (start < end) return start <= hour && hour < end;
  return hour >= start || hour < end;
}

// Order decides. An unfinished job outranks a running process, and a finished job falls through to
// the later rules. A job file with nothing installed gives paused, an interrupted first install. A
// job file turns updateAvailable and installed into paused, but never channelChange, withdrawn or
// mustUpdate. For example, build 40 with minimum 42 and latest 45 gives mustUpdate.
GameStatus decide_status(const StatusInputs& in) {
  if (in.uninstalling) return GameStatus::uninstalling;
  if (in.job && !in.job->finished) {
    if (in.job->paused) return GameStatus::paused;
    if (in.job->kind == kJobInstalling) return GameStatus::installing;
    if (in.job->kind == kJobUpdating) return GameStatus::updating;
    return GameStatus::verifying;
  }
  if (in.running) return GameStatus::running;
  if (!in.installed) return in.job_file ? GameStatus::paused : GameStatus::notInstalled;
  if (!in.latest) return GameStatus::installed;
  if (in.installed->channel != in.channel) return GameStatus::channelChange;
  const std::uint64_t build = in.installed->build_id;
  if (std::ranges::find(in.latest->withdrawn, build) != in.latest->withdrawn.end())
    return GameStatus::withdrawn;
  if (build < in.latest->min_build) return GameStatus::mustUpdate;
  if (build < in.latest->latest_build)
    return in.job_file ? GameStatus::paused : GameStatus::updateAvailable;
  return in.job_file ? GameStatus::paused : GameStatus::installed;
}

std::optional<std::string> missing_prerequisite(const core::Manifest& manifest,
                                                const core::platform::Env& env) {
  return missing_prerequisite(manifest.requires_, env);
}

std::optional<std::string> missing_prerequisite(const core::Requires& requires_,
                                                const core::platform::Env& env) {
  // runtime_present ignores the id, so the first entry whose id starts with "vcredist" decides,
  // and its name is returned.
  for (const auto& redist : requires_.redistributables) {
    if (redist.id.size() < 8 || !redist.id.starts_with("vcredist")) continue;
    if (!runtime_present(env)) return redist.name;
  }
  return std::nullopt;
}

Snapshot build_snapshot(const AppHandle& handle) {
  App& app = *handle.app;
  Snapshot snap;
  // Settings are cloned and the state copied so the per-game work below holds neither lock.
  snap.settings = core::clone_settings(*app.settings.lock());
  const core::LauncherState state = *app.state.lock();
  snap.catalog_loaded = app.catalog.lock()->has_value();

  const Copies copies{snap.settings, state};
  for (auto& game : load_game_list(app))
    snap.games.push_back(build_game_view(handle, copies, std::move(game)));

  {
    // Downloading gives ready false and a finished download gives ready true; any other state
    // leaves launcher_update empty. Absent notes become "".
    auto slot = app.launcher_update.lock();
    if (const auto* d = std::get_if<LauncherUpdateDownloading>(&*slot))
      snap.launcher_update = LauncherUpdateInfo{d->version, d->notes.value_or(""), false};
    else if (const auto* r = std::get_if<LauncherUpdateReady>(&*slot))
      snap.launcher_update = LauncherUpdateInfo{r->version, r->notes.value_or(""), true};
  }

  snap.quiet_hours_now =
      quiet_hours_in_force(snap.settings.quiet_hours, handle.clock->local_hour());

  // Asked before the locks below: the desktop's answer may take a while.
  snap.metered = core::is_metered_connection(*handle.env);
  {
    // Held together so the base URL, catalogue error and checking flag come from one moment.
    auto fetcher = app.fetcher.lock();
    auto error = app.catalog_error.lock();
    auto checking = app.checking.lock();
    snap.base_url = fetcher->config.base_url;
    snap.catalog_error = *error;
    snap.checking = *checking;
  }
  snap.last_check_at = state.last_check_at;
  snap.version = std::string(core::kLauncherVersion);
  snap.build_label = std::string(kBuildLabel);
  snap.unsigned_build = true;
  snap.consent_version = kConsentVersion;
  // Required while nothing has been accepted. accepted_version is compared with 0, not with
  // kConsentVersion.
  snap.consent_required = snap.settings.consent.accepted_version == 0;
  return snap;
}

}  // namespace vlt::app
