/*
 * Runs the daily headless update. run_background_update checks consent, offline mode,
 * updateWhenClosed and quiet hours. background_update_cycle then loads state.json and fetches the
 * catalogue from the stored sequence. It updates each installed game set to auto-update on its
 * configured channel, one at a time. Finally it rewrites state.json through update_text_atomic,
 * merging the run's catalogue floor and highest-seen builds into whatever is on disk at that
 * moment, so any other field an open launcher saved in between is kept.
 */
#include "app/desktop/headless.hpp"

#include <algorithm>

#include "app/engine_context.hpp"
#include "app/snapshot.hpp"
#include "core/client/catalog_fetch.hpp"
#include "core/client/update.hpp"
#include "core/durable.hpp"
#include "core/folders.hpp"
#include "core/installed.hpp"
#include "core/log/log.hpp"
#include "core/state.hpp"

namespace vlt::app {
namespace {

constexpr std::string_view kTarget = "vlt_launcher::background";
// The UTF-8 byte order mark, stripped so that the JSON reader gets the text without it.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::optional<core::LauncherState> parse_state(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  core::LauncherState state;
  core::json::Reader r(text);
  // Any failure, of the read or of finish(), gives nullopt, and the caller then writes its own
  // copy instead.
  if (!r.read(state) || !r.finish()) return std::nullopt;
  return state;
}

// The run changes only the catalogue floor and the highest builds seen; an
// open launcher may have saved anything else meanwhile. Both only ever rise.
core::LauncherState merged(core::LauncherState on_disk, const core::LauncherState& ours) {
  // Example: on disk 12 and ours 15 gives 15; on disk 17 (a launcher refreshed in between) keeps
  // 17.
  on_disk.catalog_sequence = std::max(on_disk.catalog_sequence, ours.catalog_sequence);
  for (const auto& [key, build] : ours.highest_seen) {
    // operator[] inserts 0 for a key missing on disk, so the max then takes the run's build.
    auto& kept = on_disk.highest_seen[key];
    kept = std::max(kept, build);
  }
  return on_disk;
}

}  // namespace

int run_background_update(const std::filesystem::path& data_dir, const core::Settings& settings,
                          int local_hour, const core::Fetcher& fetcher,
                          std::span<const core::TrustedKey> trusted_keys,
                          const core::CancellationToken& stop) {
  // A run gated off exits with 0: nothing to do is not a failure.
  if (settings.consent.accepted_version == 0 || settings.offline_mode ||
      !settings.update_when_closed)
    return 0;
  if (quiet_hours_in_force(settings.quiet_hours, local_hour)) return 0;
  return background_update_cycle(data_dir, settings, fetcher, trusted_keys, stop);
}

int background_update_cycle(const std::filesystem::path& data_dir, const core::Settings& settings,
                            const core::Fetcher& fetcher,
                            std::span<const core::TrustedKey> trusted_keys,
                            const core::CancellationToken& stop) {
  const std::filesystem::path state_path = data_dir / "state.json";
  core::LauncherState state = core::load_launcher_state(state_path);
  const core::ClientInfo client = core::make_client_info(
      fetcher, std::vector<core::TrustedKey>(trusted_keys.begin(), trusted_keys.end()),
      settings.install_id, os_description());
  // A failed fetch returns 1 before anything is written, so state.json stays as it was.
  auto fetched = core::fetch_catalog(client, state.catalog_sequence, stop);
  if (!fetched) return 1;
  const core::Catalog& catalog = fetched->catalog;
  // The new floor is held in memory only; it reaches disk in the final write.
  state.catalog_sequence = catalog.sequence;

  core::JobOptions options = core::default_job_options();
  options.pause_on_metered = settings.pause_on_metered;
  // Progress is dropped: there is no window to show it.
  const core::ProgressSink ignore = core::silent_progress_sink();
  for (const core::GameEntry& game : catalog.games) {
    // Checked before each game. A cancel breaks out of the loop, but the state is still saved
    // below.
    if (stop.is_cancelled()) break;
    const core::GameSettings game_settings =
        core::game_settings_for(settings.games, game.id, game.default_channel);
    if (!game_settings.auto_update) continue;
    auto folder = core::game_install_dir(settings, game.id);
    if (!folder) continue;
    auto installed = core::read_installed_state(*folder);
    // Skips the game when the read fails and when it finds no installed state.
    if (!installed || !*installed) continue;
    // Never a channel switch: that needs the player's confirmation.
    auto outcome = core::update_game(client, fetcher, catalog, state, game.id,
                                     game_settings.channel, *folder, options, false, stop, ignore);
    // A failed update is only logged; the next game still runs and the exit code stays 0.
    if (outcome)
      log::info(kTarget, "background update {}: {}", game.id, core::plan_debug_text(outcome->plan));
    else
      log::warn(kTarget, "background update {}: {}", game.id, outcome.error().message());
  }

  (void)core::update_text_atomic(state_path, [&](std::optional<std::string> current) {
    // A file gone or broken meanwhile: the run's own copy is the best there is.
    auto on_disk = current ? parse_state(*current) : std::nullopt;
    return core::json::to_json(on_disk ? merged(std::move(*on_disk), state) : state, true);
  });
  // Only a missing catalogue gives 1; failed game updates and a failed final write still return 0,
  // since the write's result is discarded.
  return 0;
}

}  // namespace vlt::app
