// The pure half of the update flow: the plan and its text. Kept apart from
// update_game so that it can be used without the install engine.

#include <fmt/format.h>

#include <algorithm>

#include "core/client/update.hpp"
#include "core/text.hpp"

namespace vlt::core {

// Only SwitchChannel passes text through quote_text; the numbers are printed plain.
std::string plan_debug_text(const UpdatePlan& plan) {
  switch (plan.kind) {
    case UpdatePlan::Kind::UpToDate:
      return "UpToDate";
    case UpdatePlan::Kind::Install:
      return fmt::format("Install {{ to: {} }}", plan.to);
    case UpdatePlan::Kind::Update:
      return fmt::format("Update {{ from: {}, to: {} }}", plan.from, plan.to);
    case UpdatePlan::Kind::Rollback:
      return fmt::format("Rollback {{ from: {}, to: {} }}", plan.from, plan.to);
    case UpdatePlan::Kind::SwitchChannel:
      return fmt::format("SwitchChannel {{ from_channel: {}, from: {}, to: {} }}",
                         quote_text(plan.from_channel), plan.from, plan.to);
  }
  // Reached only for a kind value outside the enum, which yields an empty string.
  return {};
}

std::optional<std::uint64_t> installed_build_id(const std::optional<InstalledState>& installed) {
  if (!installed) return std::nullopt;
  return installed->build_id;
}

// The three refusals are tested before the installed record is looked at, so they block a first
// install as well.
Result<UpdatePlan> choose_update_plan(const ChannelInfo& channel,
                                      std::string_view requested_channel,
                                      const std::optional<InstalledState>& installed,
                                      std::uint64_t seen) {
  const std::uint64_t latest = channel.latest_build;
  const auto withdrawn = [&](std::uint64_t build) {
    return std::ranges::find(channel.withdrawn, build) != channel.withdrawn.end();
  };

  if (withdrawn(latest)) return fail(CoreError::withdrawn(latest));
  if (latest < channel.min_build)
    return fail(ErrorKind::badFormat, fmt::format("latest build {} is below the minimum build {}",
                                                  latest, channel.min_build));
  // Worked case: with latest 7 and seen 9, the offer is refused as a downgrade unless 9 is in the
  // withdrawn list, in which case 7 is accepted.
  if (latest < seen && !withdrawn(seen))
    return fail(ErrorKind::downgrade,
                fmt::format("catalog offers {}, but {} was already seen", latest, seen));

  if (!installed) return UpdatePlan::install(latest);
  const std::uint64_t from = installed->build_id;
  // A channel mismatch takes precedence over build numbers, so the same build on another channel
  // still yields SwitchChannel.
  if (installed->channel != requested_channel)
    return UpdatePlan::switch_channel(installed->channel, from, latest);
  if (from == latest) return UpdatePlan::up_to_date();
  if (from < latest) return UpdatePlan::update(from, latest);
  // An installed build above latest is allowed back only when it was withdrawn. For example,
  // installed 9 (withdrawn) with latest 7 gives Rollback { from: 9, to: 7 }.
  if (withdrawn(from)) return UpdatePlan::rollback(from, latest);
  return fail(ErrorKind::downgrade,
              fmt::format("installed {} is newer than offered {}", from, latest));
}

}  // namespace vlt::core
