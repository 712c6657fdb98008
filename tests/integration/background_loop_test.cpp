// Background passes over a snapshot of installed games: the gates, quiet
// hours, the automatic branch and the once-per-build update notices.

#include <gtest/gtest.h>

#include "app/desktop/background.hpp"
#include "core/installed.hpp"
#include "core/log/log.hpp"
#include "tests/support/command_harness.hpp"
#include "tests/support/installed_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::test {
namespace {

namespace fs = std::filesystem;
using vlt::log::Level;

// Target name of the background pass's log lines; the tests filter captured messages by it.
constexpr std::string_view kTarget = "vlt_launcher::background";

// Makes `dir` read as an installed game at `build`: a manifest and installed.json under `.vlt`.
// Build 12 gives version "1.12". A failed ASSERT returns from this helper only, though the test is
// still marked failed.
void install_game(const fs::path& dir, std::string_view id, std::uint64_t build) {
  fs::create_directories(dir / ".vlt");
  write_text(
      dir / ".vlt/manifest.json",
      fmt::format(
          R"({{"schemaVersion":1,"gameId":"{}","channel":"stable","buildId":{},"version":"1.{}",)"
          R"("releasedAt":"t","launch":{{"exe":"bin/game"}},"installSizeBytes":0,)"
          R"("downloadSizeBytes":0,"files":[]}})",
          id, build, build));
  // Only the id and build are replaced, so installed.json and the manifest agree on both.
  core::InstalledState state = sample_installed_state();
  state.game_id = std::string(id);
  state.build_id = build;
  ASSERT_TRUE(core::write_installed_state(dir, state));
}

// A catalog entry with one "stable" channel. The notices quote its version, so a `latest` of 13
// gives "Version 1.13".
core::GameEntry game(std::string id, std::string name, std::uint64_t latest,
                     std::uint64_t min_build = 0) {
  core::GameEntry g;
  g.id = std::move(id);
  g.display_name = std::move(name);
  g.default_channel = "stable";
  core::ChannelInfo stable;
  stable.latest_build = latest;
  stable.min_build = min_build;
  stable.version = fmt::format("1.{}", latest);
  g.channels["stable"] = stable;
  return g;
}

// Consent is accepted, and irm and scr are installed at build 12 while the catalog offers 13, so
// both are one build behind. Every op appends to `calls`, so each test asserts the exact order of
// what one pass did.
struct BackgroundTest : ::testing::Test {
  BackgroundTest() {
    {
      // The inner block releases the settings lock before the catalog is set and the games are
      // installed.
      auto s = h.app().settings.lock();
      s->consent.accepted_version = 1;
      s->games["irm"] = {"stable", true, ""};   // updates itself
      s->games["scr"] = {"stable", false, ""};  // asks first
      s->games["new"] = {"stable", true, ""};   // not installed
    }
    core::Catalog catalog;
    catalog.games = {game("irm", "Ironmarch", 13), game("scr", "Scrapwell", 13),
                     game("new", "Newcomer", 3)};
    *h.app().catalog.lock() = catalog;
    install_game(h.game_dir("irm"), "irm", 12);
    install_game(h.game_dir("scr"), "scr", 12);

    // With `refresh_fails` set, the refresh reports an offline failure.
    ops.refresh_catalog = [this](const app::AppHandle&) -> core::Status {
      calls.push_back("refresh");
      if (refresh_fails) return core::fail(core::ErrorKind::offline, "no network");
      return {};
    };
    // This message is expected back in the warning log, behind a "launcher update check: " prefix.
    ops.fetch_launcher_update = [this](const app::AppHandle&) -> std::expected<void, std::string> {
      calls.push_back("launcher check");
      if (check_fails)
        return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));
      return {};
    };
    // Only records the id; no update is started.
    ops.start_update = [this](const app::AppHandle&,
                              std::string_view id) -> std::expected<void, core::ErrorInfo> {
      calls.push_back(fmt::format("update {}", id));
      return {};
    };
    // Recorded, so a test can see whether the pass asked about the connection at all.
    ops.is_metered = [this](const app::AppHandle&) {
      calls.push_back("metered?");
      return metered;
    };
    ops.show_notification = [this](const app::AppHandle&, const std::string& title,
                                   const std::string& body) {
      calls.push_back(fmt::format("notify {} | {}", title, body));
    };
  }

  // `first` marks the pass made at start. The gate cases show it is stopped by checkOnOpen being
  // off, while later passes are stopped by backgroundDownload being off.
  void pass(bool first = false) { app::run_background_pass(h.handle(), ops, first); }
  // Title "<name>: update available", and a body quoting the catalog's version, here 1.13.
  const std::string scr_notice =
      "notify Scrapwell: update available | Version 1.13 is ready to download. Open the launcher "
      "to update.";
  const std::string irm_notice =
      "notify Ironmarch: update available | Version 1.13 is ready to download. Open the launcher "
      "to update.";

  CommandHarness h;
  app::BackgroundOps ops;
  std::vector<std::string> calls;
  bool refresh_fails = false;
  bool check_fails = false;
  bool metered = false;
  log::Capture logs;
};

// Each case closes one gate, and nothing is called, not even the refresh. Each case sets all four
// settings, so earlier cases do not carry over.
TEST_F(BackgroundTest, GatesEndThePassBeforeTheRefresh) {
  struct Case {
    std::string name;
    std::uint32_t consent;
    bool offline, check_on_open, background_download, first;
  } cases[] = {
      {"no consent", 0, false, true, true, true},
      {"offline", 1, true, true, true, true},
      {"first pass, checkOnOpen off", 1, false, false, true, true},
      {"later pass, backgroundDownload off", 1, false, true, false, false},
  };
  for (const auto& c : cases) {
    {
      auto s = h.app().settings.lock();
      s->consent.accepted_version = c.consent;
      s->offline_mode = c.offline;
      s->check_on_open = c.check_on_open;
      s->background_download = c.background_download;
    }
    pass(c.first);
    // `calls` is never cleared here, so it being empty at any point means no case so far reached
    // any op.
    EXPECT_TRUE(calls.empty()) << c.name;
  }
}

// irm updates itself, so it is updated. scr asks first, so it gets a notice, and build 13 is
// recorded as announced, both in memory and in state.json.
TEST_F(BackgroundTest, AutomaticUpdatesOutsideQuietHoursAndNoticesForTheOthers) {
  pass();
  EXPECT_EQ(calls,
            (std::vector<std::string>{"refresh", "launcher check", "update irm", scr_notice}));
  EXPECT_EQ(logs.messages(Level::info, kTarget), std::vector<std::string>{"auto-updating irm"});
  EXPECT_EQ(h.app().state.lock()->notified, (std::map<std::string, std::uint64_t>{{"scr", 13}}));
  EXPECT_EQ(core::load_launcher_state(h.data_dir() / "state.json").notified.at("scr"), 13u);
}

// When no automatic update may start, irm is announced like scr instead of being updated.
TEST_F(BackgroundTest, WithoutAutomaticUpdatesEveryQualifyingGameIsAnnounced) {
  struct Case {
    std::string name;
    bool background_download;
    bool quiet_now;
    bool first;
    std::vector<std::string> info;
  } cases[] = {
      {"quiet hours", true, true, false, {"quiet hours: not starting background downloads"}},
      {"background downloads off, first pass", false, true, true, {}},
  };
  for (const auto& c : cases) {
    calls.clear();
    logs.clear();
    // Without clearing this, the second case would find build 13 already announced and show no
    // notices.
    h.app().state.lock()->notified.clear();
    {
      auto s = h.app().settings.lock();
      s->background_download = c.background_download;
      s->quiet_hours = {true, 23, 7};
    }
    // The quiet window set above runs from 23 to 7 across midnight, so hour 3 is inside it and
    // hour 12 outside. With background downloads off, the quiet-hours line is not logged.
    h.clock().hour = c.quiet_now ? 3 : 12;
    pass(c.first);
    EXPECT_EQ(calls,
              (std::vector<std::string>{"refresh", "launcher check", irm_notice, scr_notice}))
        << c.name;
    EXPECT_EQ(logs.messages(Level::info, kTarget), c.info) << c.name;
  }
}

// A failed refresh ends the pass before the launcher check. A failed check is logged as a warning,
// and the pass goes on to updates and notices.
TEST_F(BackgroundTest, RefreshFailureEndsThePassAndACheckFailureDoesNot) {
  refresh_fails = true;
  pass();
  EXPECT_EQ(calls, std::vector<std::string>{"refresh"});

  refresh_fails = false;
  check_fails = true;
  calls.clear();
  pass();
  EXPECT_EQ(calls,
            (std::vector<std::string>{"refresh", "launcher check", "update irm", scr_notice}));
  EXPECT_EQ(logs.messages(Level::warn, kTarget),
            std::vector<std::string>{
                "launcher update check: Could not fetch a valid release JSON from the remote"});
}

TEST_F(BackgroundTest, NoticeOncePerBuildNeverForADismissedOneAndSilentWhileTheWindowIsInFront) {
  pass();
  calls.clear();
  pass();  // the same build again
  // scr gets no second notice, because build 13 is already recorded as announced.
  EXPECT_EQ(calls, (std::vector<std::string>{"refresh", "launcher check", "update irm"}));

  // A newer build is announced again, unless the player dismissed it.
  h.app().catalog.lock()->value().games[1] = game("scr", "Scrapwell", 14);
  h.app().state.lock()->dismissed["scr"] = 14;
  calls.clear();
  pass();
  EXPECT_EQ(calls.back(), "update irm");

  // While the window is in front, no notice is shown. Build 15 is still recorded, so it is not
  // announced later either.
  h.app().catalog.lock()->value().games[1] = game("scr", "Scrapwell", 15);
  h.shell().window_active = true;
  calls.clear();
  pass();
  EXPECT_EQ(calls.back(), "update irm");
  EXPECT_EQ(h.app().state.lock()->notified.at("scr"), 15u);  // recorded all the same
}

// irm's latest build is set to its installed 12, so "update irm" can only come from resuming the
// paused job. The paused install of "new" is never resumed in any case.
TEST_F(BackgroundTest, PausedUpdatesResumeUnlessHeldByAMeteredConnection) {
  {
    auto jobs = h.app().jobs.lock();
    app::JobEntry paused("updating");
    paused.paused = true;
    paused.error = core::ErrorInfo{"metered", "metered connection", "", true};
    jobs->emplace("irm", paused);
    app::JobEntry install("installing");
    install.paused = true;
    jobs->emplace("new", install);  // a paused install of a game not installed
  }
  h.app().catalog.lock()->value().games[0] =
      game("irm", "Ironmarch", 12);  // paused shows over up to date
  struct Case {
    bool pause_on_metered, metered_now;
    std::vector<std::string> auto_calls;
  } cases[] = {
      {true, true, {"metered?"}},
      {true, false, {"metered?", "update irm"}},
      {false, true, {"update irm"}},
  };
  for (const auto& c : cases) {
    h.app().settings.lock()->pause_on_metered = c.pause_on_metered;
    metered = c.metered_now;
    calls.clear();
    pass();
    std::vector<std::string> expected{"refresh", "launcher check"};
    expected.insert(expected.end(), c.auto_calls.begin(), c.auto_calls.end());
    expected.push_back(scr_notice);
    // Cleared so the next case announces scr again.
    h.app().state.lock()->notified.clear();
    EXPECT_EQ(calls, expected) << c.pause_on_metered << c.metered_now;
  }
}

// Both games are at the latest build: no update, no notice.
TEST_F(BackgroundTest, UpToDateGamesAreLeftAlone) {
  h.app().catalog.lock()->value().games = {game("irm", "Ironmarch", 12),
                                           game("scr", "Scrapwell", 12)};
  pass();
  EXPECT_EQ(calls, (std::vector<std::string>{"refresh", "launcher check"}));
}

// The first pass stops at its gate. Each sleep lasts 1800 s, and the third sleep cancels the loop.
// So there are two later passes of refresh and check, with irm up to date. A second start is
// refused while the loop runs.
TEST_F(BackgroundTest, LoopStartsOncePassesAtOnceThenEveryHalfHour) {
  {
    auto s = h.app().settings.lock();
    s->check_on_open = false;  // the first pass stops at its gate
    s->background_download = true;
  }
  h.app().catalog.lock()->value().games = {game("irm", "Ironmarch", 12)};
  core::CancellationToken stop;
  h.clock().set_on_sleep([&](std::chrono::nanoseconds) {
    if (h.clock().sleeps().size() == 3) stop.cancel();
  });
  app::BackgroundLoop loop(ops, stop);
  EXPECT_TRUE(loop.start(h.handle()));
  EXPECT_FALSE(loop.start(h.handle()));
  h.wait_idle();
  EXPECT_EQ(h.clock().sleeps(),
            std::vector<std::chrono::nanoseconds>(3, std::chrono::seconds(1800)));
  EXPECT_EQ(calls,
            (std::vector<std::string>{"refresh", "launcher check", "refresh", "launcher check"}));
}

}  // namespace
}  // namespace vlt::test
