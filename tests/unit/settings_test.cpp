#include "core/settings.hpp"

#include <gtest/gtest.h>

#include "core/platform/env.hpp"

namespace vlt::core {
namespace {

using platform::MapEnv;

TEST(SettingsTest, DefaultsAndInstallId) {
  const MapEnv env{{"HOME", "/home/u"}};
  const Settings s = default_settings(env);
  EXPECT_EQ(s.schema_version, 1u);
  EXPECT_EQ(s.consent, Consent{});
  EXPECT_FALSE(s.consent.accepted_at);
  EXPECT_TRUE(s.check_on_open);
  EXPECT_TRUE(s.background_download);
  EXPECT_FALSE(s.tray);
  EXPECT_FALSE(s.start_with_windows);
  EXPECT_FALSE(s.update_when_closed);
  EXPECT_EQ(s.bandwidth_limit, 0u);
  EXPECT_TRUE(s.pause_on_metered);
  EXPECT_EQ(s.quiet_hours, (QuietHours{false, 23, 7}));
  EXPECT_EQ(s.library_dir, "/home/u/.local/share/Veltrane/Games");
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.theme, "dark");
  EXPECT_FALSE(s.offline_mode);
  EXPECT_EQ(s.log_level, "info");
  EXPECT_TRUE(s.clean_previous_after_launch);
  EXPECT_EQ(s.launcher_channel, "stable");
  EXPECT_TRUE(s.games.empty());
  EXPECT_EQ(s.base_url, "");
  EXPECT_TRUE(s.notifications);
  EXPECT_FALSE(s.tour_seen);
  EXPECT_EQ(default_game_settings(), (GameSettings{"stable", true, ""}));

  ASSERT_EQ(s.install_id.size(), 32u);
  for (char c : s.install_id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  EXPECT_NE(default_settings(env).install_id, s.install_id);
  EXPECT_EQ(clone_settings(s), s);
}

}  // namespace
}  // namespace vlt::core
