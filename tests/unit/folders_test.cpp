/*
 * Checks path and setting resolution against an injected environment map. This covers the launcher
 * data folder and the default library folder, the game-id rule, per-game install folders, the
 * order in which the update base URL is chosen, and the per-game settings fallback.
 */
#include "core/folders.hpp"

#include <gtest/gtest.h>

#include "core/platform/env.hpp"

namespace vlt::core {
namespace {

using platform::MapEnv;

struct FolderCase {
  const char* name;
  MapEnv env;
  std::string data_dir;
  std::string library_dir;
};

TEST(FoldersTest, DataAndLibraryFoldersFollowTheEnvironment) {
  // XDG_DATA_HOME is used only when it is absolute and non-empty; otherwise HOME/.local/share is
  // used. When HOME is also missing or relative, TMPDIR is used, or /tmp when TMPDIR is unset. The
  // data-dir override replaces only the launcher folder, taken byte for byte, even when empty or
  // padded with spaces.
  const std::vector<FolderCase> cases = {
      {"xdg data home",
       {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}},
       "/x/data/Veltrane/Launcher",
       "/x/data/Veltrane/Games"},
      {"home only",
       {{"HOME", "/home/u"}},
       "/home/u/.local/share/Veltrane/Launcher",
       "/home/u/.local/share/Veltrane/Games"},
      {"relative xdg is ignored",
       {{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/Veltrane/Launcher",
       "/home/u/.local/share/Veltrane/Games"},
      {"empty xdg is ignored",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.local/share/Veltrane/Launcher",
       "/home/u/.local/share/Veltrane/Games"},
      {"nothing: temporary folder", {}, "/tmp/Veltrane/Launcher", "/tmp/Veltrane/Games"},
      {"relative home: temporary folder",
       {{"HOME", "home"}, {"TMPDIR", "/var/tmp"}},
       "/var/tmp/Veltrane/Launcher",
       "/var/tmp/Veltrane/Games"},
      {"data dir override, nothing appended",
       {{"VLT_LAUNCHER_DATA_DIR", "/srv/vlt"}, {"HOME", "/home/u"}},
       "/srv/vlt",
       "/home/u/.local/share/Veltrane/Games"},
      {"data dir override set empty: the empty path",
       {{"VLT_LAUNCHER_DATA_DIR", ""}, {"HOME", "/home/u"}},
       "",
       "/home/u/.local/share/Veltrane/Games"},
      {"data dir override taken unchanged",
       {{"VLT_LAUNCHER_DATA_DIR", " rel/ "}},
       " rel/ ",
       "/tmp/Veltrane/Games"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison uses native(), so paths must match byte for byte with no normalisation.
    EXPECT_EQ(launcher_data_dir(c.env).native(), c.data_dir);
    EXPECT_EQ(default_settings(c.env).library_dir, c.library_dir);
  }
}

// library_dir is text, so a byte that is not valid UTF-8 is replaced with a three-byte substitute
// sequence instead of being kept or dropped.
TEST(FoldersTest, LibraryFolderTextReplacesInvalidBytes) {
  const MapEnv env{{"XDG_DATA_HOME",
                    "/d\xff"
                    "e"}};
  EXPECT_EQ(default_settings(env).library_dir,
            "/d\xEF\xBF\xBD"
            "e/Veltrane/Games");
}

// Letters, digits and hyphens pass, including a lone "-". The rejected cases include empty ids,
// dots, slashes, spaces, underscores, non-ASCII bytes and an embedded NUL.
TEST(FoldersTest, GameIdRule) {
  for (std::string_view id : {"irm", "A-b-9", "123", "-", "---"})
    EXPECT_TRUE(is_valid_game_id(id)) << id;
  for (std::string_view id :
       std::initializer_list<std::string_view>{"", "a/b", "..", "../x", ".", "a b", "a_b", "a.b",
                                               "caf\xc3\xa9", "/abs", std::string_view("a\0b", 3)})
    EXPECT_FALSE(is_valid_game_id(id)) << id;
}

TEST(FoldersTest, GameInstallDir) {
  Settings s;
  s.library_dir = "/lib/Games";
  s.games["custom"] = GameSettings{"stable", true, "/elsewhere/custom game"};
  s.games["plain"] = GameSettings{"dev", false, ""};
  // This id is rejected even though settings hold an entry for it, which shows the id is checked
  // before the lookup.
  s.games["../evil"] = GameSettings{"stable", true, ""};

  // A stored non-empty install path wins. An empty path or a missing entry gives library_dir/id.
  EXPECT_EQ(game_install_dir(s, "custom")->native(), "/elsewhere/custom game");
  EXPECT_EQ(game_install_dir(s, "plain")->native(), "/lib/Games/plain");
  EXPECT_EQ(game_install_dir(s, "none")->native(), "/lib/Games/none");
  EXPECT_EQ(game_install_dir(s, "Custom")->native(), "/lib/Games/Custom");  // lookup is exact

  for (std::string_view bad : {"", "..", "../evil", "a/b", "/etc"}) {
    auto r = game_install_dir(s, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::badFormat);
  }
  // The error text quotes the id as given.
  EXPECT_EQ(game_install_dir(s, "..").error().text(), "bad game id \"..\"");
  EXPECT_EQ(game_install_dir(s, "").error().text(), "bad game id \"\"");
}

TEST(FoldersTest, ResolveBaseUrl) {
  struct Case {
    const char* name;
    MapEnv env;
    std::string settings_url;
    std::string expected;
  };
  const std::string builtin(kBuiltInBaseUrl);
  // The order is a non-empty, valid UTF-8 environment value first, then a non-empty setting, then
  // the built-in URL. Nothing is trimmed or scheme-checked, so a blank or an http value is
  // returned as it is.
  const std::vector<Case> cases = {
      {"environment wins",
       {{"VLT_LAUNCHER_BASE_URL", "https://env.test/"}},
       "https://set.test/",
       "https://env.test/"},
      {"settings", {}, "https://set.test/", "https://set.test/"},
      {"built-in", {}, "", builtin},
      {"empty variable counts as unset",
       {{"VLT_LAUNCHER_BASE_URL", ""}},
       "https://set.test/",
       "https://set.test/"},
      {"empty variable and empty setting", {{"VLT_LAUNCHER_BASE_URL", ""}}, "", builtin},
      {"a blank is returned unchanged", {{"VLT_LAUNCHER_BASE_URL", " "}}, "", " "},
      {"invalid UTF-8 counts as unset", {{"VLT_LAUNCHER_BASE_URL", "https://\xff/"}}, "", builtin},
      {"setting not trimmed", {}, " http://x ", " http://x "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_base_url(c.settings_url, c.env), c.expected);
  }
  EXPECT_TRUE(builtin.starts_with("https://"));
}

TEST(FoldersTest, GameSettingsForFallsBackOnTheChannel) {
  std::map<std::string, GameSettings> games;
  games["stored"] = GameSettings{"", false, "/x"};

  // A stored entry is returned unchanged, even with an empty channel and even when a channel is
  // passed in. For an id with no entry, a passed channel wins. Otherwise "irm" gets alpha with the
  // flag true, and any other id, including "IRM", gets stable.
  EXPECT_EQ(game_settings_for(games, "stored", "dev"), (GameSettings{"", false, "/x"}));
  EXPECT_EQ(game_settings_for(games, "irm", ""), (GameSettings{"alpha", true, ""}));
  EXPECT_EQ(game_settings_for(games, "IRM", "").channel, "stable");
  EXPECT_EQ(game_settings_for(games, "other", "").channel, "stable");
  EXPECT_EQ(game_settings_for(games, "irm", "dev").channel, "dev");
  EXPECT_EQ(game_settings_for(games, "other", "alpha").channel, "alpha");
}

}  // namespace
}  // namespace vlt::core
