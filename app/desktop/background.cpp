/*
 * Runs the launcher's background passes. run_background_pass takes a copy of the settings, checks
 * its gates, then refreshes the catalogue and checks for a launcher update through the
 * BackgroundOps callbacks, and walks a snapshot of the games. A game set to update automatically
 * gets an update job when downloads are allowed. Any other game with a newer build gets a notice
 * through notify_update_available, which records the build in the shared state under its lock and
 * saves it. BackgroundLoop::start spawns one task that repeats the pass and sleeps
 * kBackgroundPause between passes, until sleep_for returns false.
 */
#include "app/desktop/background.hpp"

#include <algorithm>

#include "app/snapshot.hpp"
#include "core/log/log.hpp"

namespace vlt::app {
namespace {

constexpr std::string_view kTarget = "vlt_launcher::background";

// Linear search of a short status list; true when `status` is in `set`.
bool is_one_of(GameStatus status, std::initializer_list<GameStatus> set) {
  return std::ranges::find(set, status) != set.end();
}

}  // namespace

void notify_update_available(const AppHandle& handle, const BackgroundOps& ops,
                             const std::string& game_id, const std::string& display_name,
                             std::uint64_t build, const std::string& version) {
  App& app = *handle.app;
  {
    // The test and the record happen under one lock of app.state, so two callers with the same
    // build cannot both get past the test.
    auto state = app.state.lock();
    // Matches only the exact build: with 41 recorded and 42 arriving, the test fails and 42 gets
    // its notice.
    auto seen = [&](const std::map<std::string, std::uint64_t>& map) {
      auto it = map.find(game_id);
      return it != map.end() && it->second == build;
    };
    if (seen(state->notified) || seen(state->dismissed)) return;
    state->notified[game_id] = build;
  }
  save_launcher_state(app);
  // Recorded before the window test: a build that arrives while the window
  // is in front is not announced later either.
  if (handle.shell->main_window_active()) return;
  ops.show_notification(
      handle, fmt::format("{}: update available", display_name),
      fmt::format("Version {} is ready to download. Open the launcher to update.", version));
}

void run_background_pass(const AppHandle& handle, const BackgroundOps& ops, bool first_pass) {
  // The settings lock is released at the end of this line, so it is not held during the network
  // calls below.
  const core::Settings settings = core::clone_settings(*handle.app->settings.lock());
  // Example: with check_on_open on and background_download off, the first pass runs and every
  // later pass stops here.
  const bool gate = settings.consent.accepted_version != 0 && !settings.offline_mode &&
                    (first_pass ? settings.check_on_open : settings.background_download);
  if (!gate) return;

  if (!ops.refresh_catalog(handle)) return;  // the refresh logs and records its own failure
  // A failed launcher check is only logged; the games are still handled.
  if (auto checked = ops.fetch_launcher_update(handle); !checked)
    log::warn(kTarget, "launcher update check: {}", checked.error());

  // Stays false when background downloads are off, so no job starts in this pass.
  bool allow = false;
  if (settings.background_download) {
    const bool quiet = quiet_hours_in_force(settings.quiet_hours, handle.clock->local_hour());
    allow = !quiet;
    if (quiet) log::info(kTarget, "quiet hours: not starting background downloads");
  }

  const Snapshot snapshot = build_snapshot(handle);
  for (const GameView& game : snapshot.games) {
    const std::string& id = game.entry.id;
    // When `allow` is false, auto-update games skip this branch and can get the notice below
    // instead.
    if (game.auto_update && allow) {
      // An installed game in any other status is skipped, and it gets no notice either.
      if (!game.installed ||
          !is_one_of(game.status, {GameStatus::paused, GameStatus::withdrawn,
                                   GameStatus::mustUpdate, GameStatus::updateAvailable}))
        continue;
      // A job paused by a "metered" error stays paused while pause_on_metered is on and the
      // connection is still metered.
      const bool metered_pause = game.job && game.job->error && game.job->error->kind == "metered";
      if (metered_pause && settings.pause_on_metered && ops.is_metered(handle)) continue;
      log::info(kTarget, "auto-updating {}", id);
      (void)ops.start_update(handle, id);
      continue;
    }
    // A notice needs a known latest build; paused games get no notice, unlike in the branch above.
    if (!game.installed || !game.latest ||
        !is_one_of(game.status,
                   {GameStatus::withdrawn, GameStatus::mustUpdate, GameStatus::updateAvailable}))
      continue;
    notify_update_available(handle, ops, id, game.entry.display_name, game.latest->latest_build,
                            game.latest->version);
  }
}

bool BackgroundLoop::start(const AppHandle& handle) {
  // exchange returns the old value, so only the first caller sees false and spawns the task; later
  // calls return false.
  if (started_.exchange(true)) return false;
  // The task keeps its own copies, so it never depends on this object.
  handle.tasks->spawn([ops = ops_, stop = stop_, handle] {
    for (bool first = true;; first = false) {
      run_background_pass(handle, ops, first);
      // Counted from the end of the pass, whether it worked or stopped at a gate.
      if (!handle.clock->sleep_for(kBackgroundPause, stop)) return;
    }
  });
  return true;
}

}  // namespace vlt::app
