/*
 * Checks choose_update_plan, which compares a channel's catalogue record with the installed state
 * and the highest build seen. It returns an install, update, rollback, channel switch or
 * up-to-date plan, or an error. The debug text of each plan kind is checked as well.
 */
#include <gtest/gtest.h>

#include "core/client/update.hpp"

namespace vlt::core {
namespace {

ChannelInfo channel(std::uint64_t latest, std::vector<std::uint64_t> withdrawn = {},
                    std::uint64_t min_build = 0) {
  ChannelInfo c;
  c.latest_build = latest;
  c.withdrawn = std::move(withdrawn);
  c.min_build = min_build;
  return c;
}

std::optional<InstalledState> installed(std::string channel, std::uint64_t build) {
  InstalledState s;
  s.game_id = "irm";
  s.channel = std::move(channel);
  s.build_id = build;
  return s;
}

TEST(UpdatePlanTest, DebugText) {
  EXPECT_EQ(plan_debug_text(UpdatePlan::up_to_date()), "UpToDate");
  EXPECT_EQ(plan_debug_text(UpdatePlan::install(7)), "Install { to: 7 }");
  EXPECT_EQ(plan_debug_text(UpdatePlan::update(5, 7)), "Update { from: 5, to: 7 }");
  EXPECT_EQ(plan_debug_text(UpdatePlan::rollback(12, 10)), "Rollback { from: 12, to: 10 }");
  EXPECT_EQ(plan_debug_text(UpdatePlan::switch_channel("stable", 5, 7)),
            R"(SwitchChannel { from_channel: "stable", from: 5, to: 7 })");
  // Channel names are escaped inside the quotes, and build ids print in full up to UINT64_MAX.
  EXPECT_EQ(plan_debug_text(UpdatePlan::switch_channel("a\"b\\c\n", 18446744073709551615u, 0)),
            R"(SwitchChannel { from_channel: "a\"b\\c\n", from: 18446744073709551615, to: 0 })");
}

TEST(UpdatePlanTest, InstalledBuildId) {
  EXPECT_EQ(installed_build_id(std::nullopt), std::nullopt);
  EXPECT_EQ(installed_build_id(installed("alpha", 42)), 42u);
}

struct PlanCase {
  const char* name;
  ChannelInfo channel;
  std::optional<InstalledState> installed;
  std::uint64_t seen;
  Result<UpdatePlan> expected;
};

TEST(UpdatePlanTest, Decision) {
  const auto err = [](ErrorKind kind, std::string text) { return fail(CoreError(kind, text)); };
  // Checks run in order: a withdrawn latest build fails first, then a latest below the minimum,
  // then a channel mismatch (case-sensitive, even at the same build), then downgrades. An
  // installed build above latest is rolled back only when it is withdrawn: channel(10, {12}) with
  // 12 installed gives rollback(12, 10), but channel(10, {11}) gives a downgrade error. A higher
  // seen build blocks a fresh install unless it is withdrawn.
  const PlanCase cases[] = {
      {"fresh install, nothing seen", channel(7), std::nullopt, 0, UpdatePlan::install(7)},
      {"fresh install, lower build seen", channel(7), std::nullopt, 5, UpdatePlan::install(7)},
      {"update", channel(7), installed("stable", 5), 5, UpdatePlan::update(5, 7)},
      {"up to date", channel(7), installed("stable", 7), 7, UpdatePlan::up_to_date()},
      {"other channel installed", channel(7), installed("alpha", 9), 0,
       UpdatePlan::switch_channel("alpha", 9, 7)},
      {"channel names compare exactly", channel(7), installed("Stable", 7), 0,
       UpdatePlan::switch_channel("Stable", 7, 7)},
      {"off a withdrawn installed build", channel(10, {12}), installed("stable", 12), 12,
       UpdatePlan::rollback(12, 10)},
      {"installed newer, not withdrawn", channel(10, {11}), installed("stable", 12), 0,
       err(ErrorKind::downgrade, "installed 12 is newer than offered 10")},
      {"seen newer, not withdrawn, nothing installed", channel(10), std::nullopt, 12,
       err(ErrorKind::downgrade, "catalog offers 10, but 12 was already seen")},
      {"seen newer but withdrawn", channel(10, {12}), std::nullopt, 12, UpdatePlan::install(10)},
      {"latest withdrawn comes first", channel(10, {10}, 20), installed("stable", 12), 99,
       fail(CoreError::withdrawn(10))},
      {"latest withdrawn, nothing installed", channel(10, {10}), std::nullopt, 0,
       fail(CoreError::withdrawn(10))},
      {"latest below the minimum", channel(10, {}, 11), installed("stable", 12), 99,
       err(ErrorKind::badFormat, "latest build 10 is below the minimum build 11")},
      {"latest at the minimum", channel(11, {}, 11), std::nullopt, 0, UpdatePlan::install(11)},
  };
  for (const auto& c : cases) {
    // The selected channel is "stable" in every case, so the installed channel alone decides a
    // switch.
    EXPECT_EQ(choose_update_plan(c.channel, "stable", c.installed, c.seen), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vlt::core
