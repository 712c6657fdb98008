#pragma once
// One game's install or update flow, from the catalogue to a finished install
// job: the plan, the refusal of downgrades and withdrawn builds, the signed
// manifest with its checks, the job, and the raise of the highest build seen.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/progress.hpp"
#include "core/errors.hpp"
#include "core/formats/catalog.hpp"
#include "core/installed.hpp"
#include "core/net/cancel.hpp"
#include "core/net/client_info.hpp"
#include "core/net/fetcher.hpp"
#include "core/state.hpp"

namespace vlt::core {

// What a call does. `from` is the installed build, `to` the requested
// channel's latest build, `from_channel` the installed channel; fields a kind
// does not have stay empty.
struct UpdatePlan {
  enum class Kind : std::uint8_t { UpToDate, Install, Update, Rollback, SwitchChannel };

  Kind kind = Kind::UpToDate;
  std::string from_channel;  // SwitchChannel only
  std::uint64_t from = 0;    // all but UpToDate and Install
  std::uint64_t to = 0;      // all but UpToDate

  static UpdatePlan up_to_date() { return {}; }
  static UpdatePlan install(std::uint64_t to) { return {Kind::Install, {}, 0, to}; }
  static UpdatePlan update(std::uint64_t from, std::uint64_t to) {
    return {Kind::Update, {}, from, to};
  }
  static UpdatePlan rollback(std::uint64_t from, std::uint64_t to) {
    return {Kind::Rollback, {}, from, to};
  }
  static UpdatePlan switch_channel(std::string from_channel, std::uint64_t from, std::uint64_t to) {
    return {Kind::SwitchChannel, std::move(from_channel), from, to};
  }

  bool operator==(const UpdatePlan&) const = default;
};

// The debug text of the headless run's log line: UpToDate, Install { to: 7 },
// Update { from: 5, to: 7 }, SwitchChannel { from_channel: "stable", from: 5, to: 7 }.
std::string plan_debug_text(const UpdatePlan& plan);

// The installed build number, if anything is installed.
std::optional<std::uint64_t> installed_build_id(const std::optional<InstalledState>& installed);

// The offer checks and the plan for one channel record: a withdrawn latest
// build, a latest build below the channel's minimum or below `seen` (unless
// `seen` itself was withdrawn) are refused, and an installed build above the
// latest is left only when it was withdrawn. Makes no request, changes nothing.
[[nodiscard]] Result<UpdatePlan> choose_update_plan(const ChannelInfo& channel,
                                                    std::string_view requested_channel,
                                                    const std::optional<InstalledState>& installed,
                                                    std::uint64_t seen);

struct UpdateOutcome {
  UpdatePlan plan;
  std::optional<JobStats> stats;  // nothing for UpToDate

  bool operator==(const UpdateOutcome&) const = default;
};

// Brings `game_dir` to the latest build of `channel` of the catalogue game
// `game_id`. `client` serves the manifest requests, the keys and the version
// gate; `job_fetcher` the install job's chunk downloads. A channel switch
// needs `confirm_switch`. Blocks the calling thread until the job ends. On
// success `state`'s highest build seen for the game and channel is raised;
// saving it is the caller's.
[[nodiscard]] Result<UpdateOutcome> update_game(
    const ClientInfo& client, const Fetcher& job_fetcher, const Catalog& catalog,
    LauncherState& state, std::string_view game_id, std::string_view channel,
    const std::filesystem::path& game_dir, const JobOptions& options, bool confirm_switch,
    const CancellationToken& token, const ProgressSink& sink);

}  // namespace vlt::core
