/*
 * Exercises the desktop launcher's start-up helpers: command-line flag parsing, help and version
 * requests, unknown flags, the window colour chosen from a theme, loading the signed catalog
 * cache, and the start-up log lines. Inputs are built directly: argument vectors, a map
 * environment, and a temporary data folder filled by a test publisher that signs catalogs. Results
 * are checked as returned values or as log records gathered by a log::Capture installed just
 * before the call under test.
 */
#include <gtest/gtest.h>

#include <array>

#include "app/desktop/app_config.hpp"
#include "app/desktop/start.hpp"
#include "core/log/log.hpp"
#include "tests/support/publisher.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::app {
namespace {

// A flag counts only as an exact whole argument, at any position including the first. Case
// changes, "=value" forms, a single dash and a trailing space never match. With both flags given,
// background_update is set and minimized is cleared.
TEST(LaunchFlagsTest, ExactWholeArgumentsAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool background_update;
    bool minimized;
  };
  const Case cases[] = {
      {{"/usr/bin/veltrane-launcher"}, false, false},
      {{"/usr/bin/veltrane-launcher", "--minimized"}, false, true},
      {{"--minimized"}, false, true},  // the program path counts too
      {{"launcher", "x", "--background-update"}, true, false},
      {{"launcher", "--minimized", "--background-update"}, true, false},  // the headless run wins
      {{"launcher", "--Minimized", "--minimized=1", "-minimized", "--background-update "},
       false,
       false},
  };
  for (const auto& c : cases) {
    const auto flags = parse_launch_flags(c.args);
    // The last argument labels a failure, so the message shows which case broke.
    EXPECT_EQ(flags.background_update, c.background_update) << c.args.back();
    EXPECT_EQ(flags.minimized, c.minimized) << c.args.back();
  }
}

// When both --version and --help are present, help wins whichever comes first. unknown_flags skips
// the first argument and keeps, in order, the dash-led arguments it does not know.
TEST(LaunchFlagsTest, TerminalAsksAndUnknownFlags) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(terminal_ask(Args{"launcher"}), TerminalAsk::none);
  EXPECT_EQ(terminal_ask(Args{"launcher", "--version", "--help"}), TerminalAsk::help);
  EXPECT_EQ(terminal_ask(Args{"launcher", "--minimized", "--version"}), TerminalAsk::version);
  EXPECT_EQ(terminal_ask(Args{"launcher", "--Help", "-h"}), TerminalAsk::none);
  // The program path is never a flag; plain words are not flags.
  EXPECT_EQ(unknown_flags(Args{"-launcher", "--minimized", "--frobnicate", "word", "-x", "--help"}),
            (Args{"--frobnicate", "-x"}));
  // The usage text must name both flags and both environment variables the launcher reads.
  const std::string usage = launcher_usage();
  for (std::string_view name :
       {"--minimized", "--background-update", "VLT_LAUNCHER_DATA_DIR", "VLT_LAUNCHER_BASE_URL"})
    EXPECT_NE(usage.find(name), std::string::npos) << name;
}

// The window shows the colour of the page the settings' theme will draw
// before the page draws: "system" the desktop's.
TEST(AppConfigTest, WindowColourFollowsTheTheme) {
  // The configured main window is the base; window_for_theme changes only the colour, so the width
  // stays 1280 in every case.
  const WindowConfig configured = build_app_config().main_window;
  constexpr std::array<int, 4> dark{7, 8, 12, 255}, light{0xf4, 0xf2, 0xec, 255};
  // "system" follows desktop_dark, while "dark", "light" and an unrecognised theme ignore it;
  // "unknown" gets the dark colours.
  struct Case {
    std::string theme;
    bool desktop_dark;
    std::array<int, 4> rgba;
  } cases[] = {{"dark", false, dark},   {"dark", true, dark},   {"light", false, light},
               {"light", true, light},  {"system", true, dark}, {"system", false, light},
               {"unknown", false, dark}};
  for (const auto& c : cases) {
    const WindowConfig w = window_for_theme(configured, c.theme, c.desktop_dark);
    EXPECT_EQ((std::array<int, 4>{w.background_red, w.background_green, w.background_blue,
                                  w.background_alpha}),
              c.rgba)
        << c.theme << " " << c.desktop_dark;
    EXPECT_EQ(w.width, 1280);
  }
}

// A cached catalog loads only when catalog-cache.json and its .sig are both present and verify
// against the publisher's keys.
TEST(CachedCatalogTest, BothFilesVerifiedWithTheFloorZero) {
  test::TempDir tmp;
  test::Publisher publisher(tmp / "service");
  const auto keys = publisher.trusted_keys();
  test::CatalogRecipe recipe;
  recipe.sequence = 3;  // lower than any floor the state file may hold: still accepted
  test::GameRecipe game;
  game.id = "irm";
  recipe.games.push_back(game);
  const auto published = publisher.publish_catalog(recipe);
  const auto data = tmp / "data";

  // An empty data folder yields nothing.
  EXPECT_FALSE(load_cached_catalog(data, keys));
  test::write_text(data / "catalog-cache.json", published.bytes);
  EXPECT_FALSE(load_cached_catalog(data, keys));  // no .sig
  test::write_text(data / "catalog-cache.json.sig", published.signature_bytes);
  const auto catalog = load_cached_catalog(data, keys);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->sequence, 3u);
  // One appended space breaks the signature.
  test::write_text(data / "catalog-cache.json", published.bytes + " ");
  // Installed only now, so it holds just what the failing load logs, which must be nothing.
  log::Capture capture;
  EXPECT_FALSE(load_cached_catalog(data, keys));  // bad signature: silently nothing
  EXPECT_TRUE(capture.records().empty());
  // Sparse files larger than anything the service sends: refused unread.
  for (const char* name : {"catalog-cache.json", "catalog-cache.json.sig"}) {
    // Both files are restored each round, then only `name` grows to 2ull << 40 bytes (2 TiB,
    // sparse), so the refusal comes from that file's size alone.
    test::write_text(data / "catalog-cache.json", published.bytes);
    test::write_text(data / "catalog-cache.json.sig", published.signature_bytes);
    std::filesystem::resize_file(data / name, 2ull << 40);
    EXPECT_FALSE(load_cached_catalog(data, keys)) << name;
  }
  // Leaves the signature without the catalog it signed.
  std::filesystem::remove(data / "catalog-cache.json");
  EXPECT_FALSE(load_cached_catalog(data, keys));  // a .sig alone
}

// log_start_up writes one info line, plus one warning when a plain http update address was
// configured. The warning names that address and the base URL the fetcher actually uses. The
// environment's VLT_LAUNCHER_BASE_URL takes precedence over the settings file, so the last case
// names the env address.
TEST(StartUpLinesTest, PlainHttpServiceAddressIsNamedWithTheOneUsed) {
  struct Case {
    std::vector<std::pair<const std::string, std::string>> env;
    std::string base_url_setting;
    std::string refused;  // empty: no warning
  };
  const Case cases[] = {
      {{}, "", ""},
      {{}, "https://mirror.example/", ""},
      {{}, "http://mirror.example/", "http://mirror.example/"},
      {{{"VLT_LAUNCHER_BASE_URL", "http://env.example/"}},
       "https://mirror.example/",
       "http://env.example/"},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    core::platform::MapEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    // Each case gets its own data folder, so settings.json is read fresh per case.
    env.set("VLT_LAUNCHER_DATA_DIR", tmp.path().string());
    test::write_text(tmp / "settings.json",
                     fmt::format(R"({{"baseUrl":"{}"}})", c.base_url_setting));
    auto app = load_app(env, compiled_in_trust());
    // Created after load_app, so only the records written by log_start_up are compared.
    log::Capture capture;
    log_start_up(*app, env);
    EXPECT_EQ(capture.messages(log::Level::info, "vlt_launcher"),
              std::vector<std::string>{"launcher 0.1.3 starting (UNSIGNED)"});
    const auto warnings = capture.messages(log::Level::warn, "vlt_launcher");
    if (c.refused.empty()) {
      // gtest streams this message only on failure, so front() is reached only when warnings holds
      // something.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      // The expected text takes the URL from the fetcher's live config rather than a fixed one.
      EXPECT_EQ(warnings[0],
                fmt::format("update server {} refused (plain http is not allowed in this build); "
                            "using {}",
                            c.refused, app->fetcher.lock()->config.base_url));
    }
  }
}

}  // namespace
}  // namespace vlt::app
