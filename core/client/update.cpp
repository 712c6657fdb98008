/*
 * Carries one game from the catalogue to a finished install job. update_game finds the game, reads
 * the installed record and the highest build seen, and asks choose_update_plan what to do. Only
 * then does it call fetch_verified_manifest, which downloads the manifest and its signature and
 * checks digest, key, format, identity and version gate in that order. The verified manifest feeds
 * run_install_job, and the highest-seen entry in the caller's LauncherState is raised only after
 * the job succeeds.
 */
#include "core/client/update.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/client/semver.hpp"
#include "core/crypto/sha256.hpp"
#include "core/crypto/signature.hpp"
#include "core/engine/job.hpp"
#include "core/formats/manifest.hpp"
#include "core/net/fetch.hpp"

namespace vlt::core {
namespace {

struct VerifiedManifest {
  Manifest manifest;
  std::string bytes;
  std::string signature_bytes;
};

// Unwraps what read_installed_state returns and keeps only the state. A read error passes through,
// and a missing record gives an empty optional.
Result<std::optional<InstalledState>> installed_record(const std::filesystem::path& game_dir) {
  auto installed = read_installed_state(game_dir);
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (!*installed) return std::optional<InstalledState>();
  return std::optional<InstalledState>(std::move((*installed)->state));
}

// The channel's manifest and its signature, checked against the catalogue's
// digest, the trusted keys, its own format and the identity asked for.
Result<VerifiedManifest> fetch_verified_manifest(const ClientInfo& client, const GameEntry& game,
                                                 std::string_view channel_name,
                                                 const ChannelInfo& channel,
                                                 std::optional<std::uint64_t> installed_build,
                                                 const CancellationToken& token) {
  FetchRequest request;
  request.fetcher = client.fetcher;
  request.path = channel.latest_manifest;
  request.max_bytes = kManifestMaxBytes;
  request.headers = request_headers(client);
  // The manifest request carries the client's headers plus the game, the channel and, when a build
  // is installed, that build number.
  request.headers["X-VLT-Game"] = game.id;
  request.headers["X-VLT-Channel"] = std::string(channel_name);
  if (installed_build) request.headers["X-VLT-Installed-Build"] = std::to_string(*installed_build);
  request.reject_html = true;
  request.cancel_token = token;
  auto bytes = fetch_bytes(request);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  request.path = channel.latest_manifest + ".sig";
  request.max_bytes = kSignatureMaxBytes;
  // The signature request goes out with no headers at all, not even the client's; apart from that
  // only the path and the size cap change.
  request.headers.clear();
  auto signature = fetch_bytes(request);
  if (!signature) return std::unexpected(std::move(signature.error()));

  // The download is compared with the digest the catalogue lists before any signature work, so
  // bytes the catalogue does not name fail as tampered.
  if (sha256_hex(*bytes) != channel.latest_manifest_sha256)
    return fail(ErrorKind::tampered, "manifest hash does not match the catalog");
  // Only the channel named "dev" accepts dev keys; every other channel name needs a release key.
  const KeyRole role = channel_name == "dev" ? KeyRole::dev : KeyRole::release;
  if (auto ok = verify_signature(client.trusted_keys, *bytes, *signature, role); !ok)
    return std::unexpected(std::move(ok.error()));

  auto manifest = parse_manifest(*bytes);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // Refuses a correctly signed manifest whose game, channel or build differs from what the
  // catalogue offers.
  if (manifest->game_id != game.id || manifest->channel != channel_name ||
      manifest->build_id != channel.latest_build)
    return fail(ErrorKind::tampered,
                fmt::format("manifest identity mismatch ({}/{}/{} vs {}/{}/{})", manifest->game_id,
                            manifest->channel, manifest->build_id, game.id, channel_name,
                            channel.latest_build));
  if (auto ok = validate_manifest(*manifest); !ok) return std::unexpected(std::move(ok.error()));
  if (manifest->min_launcher_version) {
    if (auto ok =
            check_min_launcher_version(*manifest->min_launcher_version, client.launcher_version);
        !ok)
      return std::unexpected(std::move(ok.error()));
  }
  // The exact bytes and signature text are returned so that the install job receives what was
  // verified.
  return VerifiedManifest{std::move(*manifest), std::move(*bytes), std::move(*signature)};
}

}  // namespace

Result<UpdateOutcome> update_game(const ClientInfo& client, const Fetcher& job_fetcher,
                                  const Catalog& catalog, LauncherState& state,
                                  std::string_view game_id, std::string_view channel,
                                  const std::filesystem::path& game_dir, const JobOptions& options,
                                  bool confirm_switch, const CancellationToken& token,
                                  const ProgressSink& sink) {
  const auto game = std::ranges::find(catalog.games, game_id, &GameEntry::id);
  if (game == catalog.games.end())
    return fail(ErrorKind::badFormat, fmt::format("the catalog has no game {}", game_id));
  if (game->access != Access::Public)
    return fail(ErrorKind::other,
                "this game needs an invite (not available in this launcher version)");

  auto installed = installed_record(game_dir);
  if (!installed) return std::unexpected(std::move(installed.error()));
  const std::string seen_key = highest_seen_key(game->id, channel);
  const auto seen_it = state.highest_seen.find(seen_key);
  // With no record the floor is 0, which choose_update_plan can never refuse on.
  const std::uint64_t seen = seen_it == state.highest_seen.end() ? 0 : seen_it->second;

  auto channel_info = find_channel(*game, channel);
  if (!channel_info) return std::unexpected(std::move(channel_info.error()));
  auto plan = choose_update_plan(**channel_info, channel, *installed, seen);
  if (!plan) return std::unexpected(std::move(plan.error()));

  // Nothing is downloaded for UpToDate, and the outcome has no stats.
  if (plan->kind == UpdatePlan::Kind::UpToDate) return UpdateOutcome{std::move(*plan), {}};
  if (plan->kind == UpdatePlan::Kind::SwitchChannel && !confirm_switch)
    return fail(ErrorKind::other, "switching channel needs confirmation");

  // The installed record is read a second time here, and only this second read supplies the
  // installed-build header of the manifest request.
  auto again = installed_record(game_dir);
  if (!again) return std::unexpected(std::move(again.error()));
  channel_info = find_channel(*game, channel);
  if (!channel_info) return std::unexpected(std::move(channel_info.error()));
  auto verified = fetch_verified_manifest(client, *game, channel, **channel_info,
                                          installed_build_id(*again), token);
  if (!verified) return std::unexpected(std::move(verified.error()));

  // Works on a copy, so the game's own preserve list is appended without touching the caller's
  // options.
  JobOptions job_options = options;
  job_options.extra_preserve.insert(job_options.extra_preserve.end(), game->preserve.begin(),
                                    game->preserve.end());
  auto stats =
      run_install_job(job_fetcher, game_dir, verified->manifest, std::move(verified->bytes),
                      verified->signature_bytes, job_options, sink, token);
  if (!stats) return std::unexpected(std::move(stats.error()));

  // The record only rises. A stored 9 stays 9 after a rollback to 7, while a first install stores
  // its build.
  auto [slot, inserted] = state.highest_seen.try_emplace(seen_key, verified->manifest.build_id);
  if (!inserted) slot->second = std::max(slot->second, verified->manifest.build_id);
  return UpdateOutcome{std::move(*plan), std::move(*stats)};
}

}  // namespace vlt::core
