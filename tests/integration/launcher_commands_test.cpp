// save_settings and accept_consent, get_news and pick_folder, diagnostics,
// and the dispatcher's table of commands, run through the dispatcher.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/consent.hpp"
#include "app/engine_context.hpp"
#include "core/installed.hpp"
#include "core/log/log.hpp"
#include "core/settings.hpp"
#include "tests/support/command_harness.hpp"
#include "tests/support/installed_state.hpp"
#include "tests/support/replies.hpp"

namespace vlt::app {
namespace {

namespace fs = std::filesystem;
using test::CommandHarness;
using test::other_reply;
using test::reply_kind;
using Names = std::vector<std::string>;

// Parses the reply's JSON text. If parsing fails it records a non-fatal failure that shows the raw
// text, then returns a default Value so the test can go on to its other checks.
core::json::Value parsed(const CommandReply& reply) {
  auto value = core::json::parse(reply.json);
  EXPECT_TRUE(value) << reply.json;
  return value ? *value : core::json::Value();
}

// ---- save_settings ----

class SettingsCommandsTest : public ::testing::Test {
 protected:
  // Seeds a consent record of version 1 with a fixed time, both choices true, and a game "irm" on
  // beta. It keeps the install id made at startup, so each test can check that a save never
  // replaces it.
  SettingsCommandsTest() {
    auto s = h_.app().settings.lock();
    s->consent = {1, "2030-01-01T00:00:00+00:00", true, true};
    s->games["irm"] = {"beta", false, ""};
    install_id_ = s->install_id;
  }
  // Copies the settings under the lock, so the lock is released before the test compares anything.
  core::Settings settings() { return *h_.app().settings.lock(); }
  // Splices the text, unchecked, in as the "settings" member. Malformed records therefore reach
  // the command exactly as written.
  CommandReply save(std::string settings_json) {
    return h_.call("save_settings", R"({"settings":)" + settings_json + "}");
  }

  CommandHarness h_;
  std::string install_id_;
};

// The form sends a different installId and acceptedVersion 0, plus one unknown key. The stored id,
// version and time survive. Only the two consent choices are taken from the form: analytics false,
// crashReports true.
TEST_F(SettingsCommandsTest, SaveSettingsKeepsTheIdAndTheConsentRecord) {
  const auto reply =
      save(R"({"installId":"ffffffffffffffffffffffffffffffff","tray":true,)"
           R"("consent":{"acceptedVersion":0,"analytics":false,"crashReports":true},)"
           R"("quietHours":{"enabled":true,"startHour":30},"theme":"system",)"
           R"("unknownKey":[1,2],"games":{"zed":{"autoUpdate":false}}})");
  ASSERT_TRUE(reply.ok) << reply.json;
  const core::Settings s = settings();
  EXPECT_EQ(s.install_id, install_id_);
  EXPECT_EQ(s.consent, (core::Consent{1, "2030-01-01T00:00:00+00:00", false, true}));
  EXPECT_TRUE(s.tray);
  // Enabled and startHour 30 are taken as sent. The end hour, which the form leaves out, takes 7.
  EXPECT_EQ(s.quiet_hours, (core::QuietHours{true, 30, 7}));
  EXPECT_EQ(s.theme, "system");
  // The form's map replaces the stored one; keys missing in an entry take their defaults.
  EXPECT_EQ(s.games, (std::map<std::string, core::GameSettings>{{"zed", {"stable", false, ""}}}));
  // Reloading from the data folder gives the same settings, so the command wrote them to disk and
  // did not only change memory.
  EXPECT_EQ(core::load_settings(h_.data_dir(), h_.env()), s);
  // The reply echoes the stored id, not the one the form sent.
  EXPECT_EQ(*parsed(reply).find("settings")->find("installId")->as_string(), install_id_);
  EXPECT_EQ(h_.event_names(), Names{"state-changed"});
  EXPECT_EQ(h_.hooks().calls(), Names{"apply_settings_effects"});
}

// The fields set in the block below are not in the record, so they return to their defaults. The
// id and the consent version and time are kept. Both consent choices, being absent, become false.
TEST_F(SettingsCommandsTest, AnEmptyRecordResetsEverythingElse) {
  {
    auto s = h_.app().settings.lock();
    s->tour_seen = true;
    s->offline_mode = true;
    s->library_dir = "/elsewhere";
  }
  ASSERT_TRUE(save("{}").ok);
  core::Settings want = core::default_settings(h_.env());
  want.install_id = install_id_;
  want.consent = {1, "2030-01-01T00:00:00+00:00", false, false};
  EXPECT_EQ(settings(), want);
}

// Only the exact lower-case "dark", "light" and "system" are stored as sent. Anything else,
// including "Light" and the empty text, is stored as "dark".
TEST_F(SettingsCommandsTest, ThemesAndRefusals) {
  const std::vector<std::pair<std::string, std::string>> themes = {
      {"dark", "dark"},  {"light", "light"}, {"system", "system"},
      {"Light", "dark"}, {"blue", "dark"},   {"", "dark"}};
  for (const auto& [sent, stored] : themes) {
    ASSERT_TRUE(save(fmt::format(R"({{"theme":"{}"}})", sent)).ok);
    EXPECT_EQ(settings().theme, stored) << sent;
  }

  // Events from the theme saves are cleared here, so the emptiness check below covers only the
  // refusals.
  h_.clear_events();
  const core::Settings before = settings();
  for (const char* bad :
       {R"({"quietHours":{"startHour":256}})", R"({"tray":"yes"})", R"({"bandwidthLimit":-1})",
        R"({"games":{"irm":{"channel":3}}})", R"(["x"])", "7"}) {
    const auto reply = save(bad);
    // startHour 30 was accepted in the first test, yet 256 is refused here. The wrong types, the
    // negative limit and a non-object record are refused as well, each under the same message
    // prefix.
    EXPECT_FALSE(reply.ok) << bad;
    EXPECT_TRUE(reply.json.starts_with("\"invalid args `settings` for command `save_settings`: "))
        << reply.json;
  }
  // Arguments with no "settings" member at all are refused too.
  EXPECT_FALSE(h_.call("save_settings", "{}").ok);
  EXPECT_EQ(settings(), before);
  EXPECT_TRUE(h_.event_names().empty());
  // One hook call for each of the six theme saves and none for any refusal.
  EXPECT_EQ(h_.hooks().calls().size(), themes.size());
}

// ---- accept_consent ----

constexpr const char* kAllChoices =
    R"({"checkOnOpen":false,"backgroundDownload":true,"tray":true,"startWithWindows":true,)"
    R"("updateWhenClosed":true,"offlineMode":true,"analytics":true,"crashReports":false,"extra":1})";

// The object form also ignores the unknown "extra" key. Acceptance sets the version to 1 and the
// time to now. It calls apply_settings_effects and then start_background_loop, in that order, and
// emits no event.
TEST(ConsentTest, AcceptRecordsTheChoicesAndStartsTheLoop) {
  CommandHarness h;
  log::Capture capture;
  const core::Settings before = *h.app().settings.lock();
  const auto reply = h.call("accept_consent", fmt::format(R"({{"choices":{}}})", kAllChoices));
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(*parsed(reply).find("consentRequired")->as_bool(), false);

  core::Settings want = before;
  want.check_on_open = false;
  want.background_download = true;
  want.tray = true;
  want.start_with_windows = true;
  want.update_when_closed = true;
  want.offline_mode = true;
  want.consent.analytics = true;
  want.consent.crash_reports = false;
  want.consent.accepted_version = 1;
  const core::Settings s = *h.app().settings.lock();
  ASSERT_TRUE(s.consent.accepted_at);
  want.consent.accepted_at = s.consent.accepted_at;
  EXPECT_EQ(s, want);
  // The accepted time is written with an explicit "+00:00" offset rather than "Z".
  EXPECT_TRUE(s.consent.accepted_at->ends_with("+00:00")) << *s.consent.accepted_at;
  EXPECT_EQ(core::load_settings(h.data_dir(), h.env()), s);
  EXPECT_EQ(capture.messages(log::Level::info, "vlt_launcher::commands"),
            Names{"first-run screen accepted (consent version 1)"});
  EXPECT_EQ(h.hooks().calls(), (Names{"apply_settings_effects", "start_background_loop"}));
  EXPECT_TRUE(h.event_names().empty());

  // Again, in the array form: the time is refreshed, the version stays 1.
  h.app().settings.lock()->consent.accepted_at = "2000-01-01T00:00:00+00:00";
  // The array form holds eight booleans in the order of kAllChoices' keys, so the last one is
  // crashReports. That is why crash_reports reads true below.
  ASSERT_TRUE(
      h.call("accept_consent", R"({"choices":[true,false,false,false,false,false,false,true]})")
          .ok);
  const core::Consent again = h.app().settings.lock()->consent;
  EXPECT_EQ(again.accepted_version, 1u);
  EXPECT_NE(again.accepted_at, "2000-01-01T00:00:00+00:00");
  EXPECT_TRUE(again.crash_reports);
}

TEST(ConsentTest, RefusalsChangeNothing) {
  CommandHarness h;
  const core::Settings before = *h.app().settings.lock();
  std::string without_crash_reports = kAllChoices;
  // Cuts out the 21 characters of `,"crashReports":false` (comma 1, quoted key 14, colon 1,
  // "false" 5), leaving an object without that field.
  without_crash_reports.replace(without_crash_reports.find(R"(,"crashReports":false)"), 21, "");
  EXPECT_EQ(
      h.call("accept_consent", fmt::format(R"({{"choices":{}}})", without_crash_reports)).json,
      "\"invalid args `choices` for command `accept_consent`: missing field `crashReports`\"");
  // Arrays of seven and nine entries, a number where a boolean belongs, and no choices at all.
  // Each must be refused.
  for (const char* bad : {R"({"choices":[true,true,true,true,true,true,true]})",
                          R"({"choices":[true,true,true,true,true,true,true,true,true]})",
                          R"({"choices":[1,true,true,true,true,true,true,true]})", "{}"})
    EXPECT_FALSE(h.call("accept_consent", bad).ok) << bad;
  EXPECT_EQ(*h.app().settings.lock(), before);
  // A refusal runs no hook, so no background loop starts.
  EXPECT_TRUE(h.hooks().calls().empty());
}

TEST(ConsentTest, TimeText) {
  using namespace std::chrono;
  // Base time is 2030-03-02 07:15:04. The fraction is printed in the fewest groups of three digits
  // that hold it. Zero gives no fraction, 512 ms gives ".512", 512093 µs gives ".512093", 1000 µs
  // (1 ms) gives ".001" and 1 ns gives ".000000001".
  const sys_seconds base = sys_days{year{2030} / 3 / 2} + hours{7} + minutes{15} + seconds{4};
  const std::vector<std::pair<system_clock::duration, std::string>> cases = {
      {nanoseconds{0}, "2030-03-02T07:15:04+00:00"},
      {milliseconds{512}, "2030-03-02T07:15:04.512+00:00"},
      {microseconds{512093}, "2030-03-02T07:15:04.512093+00:00"},
      {microseconds{1000}, "2030-03-02T07:15:04.001+00:00"},
      {nanoseconds{1}, "2030-03-02T07:15:04.000000001+00:00"},
  };
  for (const auto& [fraction, text] : cases) EXPECT_EQ(consent_time_text(base + fraction), text);
}

// ---- get_news and pick_folder ----

class NewsTest : public ::testing::Test {
 protected:
  // Three games: one with a feed path that the test service answers, one with no feed, and one
  // with a full URL on the same service.
  NewsTest() {
    core::Catalog catalog;
    catalog.schema_version = 1;
    for (auto [id, feed] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"irm", "news/irm.json"},
             {"quiet", std::nullopt},
             {"abs", h_.service().url("feeds/abs.json")}}) {
      core::GameEntry game;
      game.id = id;
      game.news_feed_url = feed;
      catalog.games.push_back(game);
    }
    *h_.app().catalog.lock() = catalog;
  }
  CommandReply news(std::string_view id) {
    return h_.call("get_news", fmt::format(R"({{"gameId":"{}"}})", id));
  }
  CommandHarness h_;
};

// Whitespace is dropped and keys are sorted at every depth. For the repeated "z" the later value 9
// is kept. The escaped é comes out as the character itself, and array order is untouched.
TEST_F(NewsTest, TheFeedIsWrittenAgainCompactWithSortedKeys) {
  h_.service().script("news/irm.json",
                      test::ok(R"({ "z": 0, "items": [ {"title": "T", "b": 1.5, "a": null} ],)"
                               R"( "a": {"y": "\u00e9", "x": [2, 1]}, "z": 9 })",
                               "application/json"));
  EXPECT_EQ(news("irm").json,
            R"({"a":{"x":[2,1],"y":"é"},"items":[{"a":null,"b":1.5,"title":"T"}],"z":9})");
  // No launcher headers go with a news request.
  const auto requests = h_.service().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("X-VLT-Install-Id"));
  EXPECT_FALSE(requests[0].header("X-VLT-Launcher-Version"));

  // A top-level array is accepted and passed on unchanged.
  h_.service().script("feeds/abs.json", test::ok("[3,1,2]"));
  EXPECT_EQ(news("abs").json, "[3,1,2]");
}

TEST_F(NewsTest, Refusals) {
  // 2'097'153 bytes is one byte over 2 MiB (2 × 1024 × 1024 = 2'097'152), and is refused as
  // corrupt.
  h_.service().script("news/irm.json", test::ok(std::string(2'097'153, ' ')));
  EXPECT_EQ(reply_kind(news("irm")), "corrupt");
  // An HTML answer is classed as a captive portal rather than a bad feed.
  h_.service().script("news/irm.json", test::ok("<html></html>", "text/html"));
  EXPECT_EQ(reply_kind(news("irm")), "captivePortal");
  h_.service().script("news/irm.json", test::ok("{\"items\": [}"));
  const auto bad = news("irm");
  EXPECT_EQ(reply_kind(bad), "other");
  EXPECT_TRUE(bad.json.find(R"("message":"news feed: )") != std::string::npos) << bad.json;

  // An unknown id is refused while still online. After offline mode is switched on, a game with no
  // feed gets empty items, and a game with a feed is refused as offlineMode.
  EXPECT_EQ(news("nope").json, other_reply("unknown game"));
  h_.app().settings.lock()->offline_mode = true;
  EXPECT_EQ(news("quiet").json, R"({"items":[]})");
  EXPECT_EQ(reply_kind(news("irm")), "offlineMode");
  EXPECT_TRUE(h_.event_names().empty());
}

TEST(PickFolderTest, RepliesThePathOrNull) {
  CommandHarness h;
  // With no folder chosen the reply is JSON null. A chosen path is sent as a JSON string, with its
  // quotes and backslashes escaped. Each call opens one dialog.
  EXPECT_EQ(h.call("pick_folder").json, "null");
  h.shell().set_folder_answer("/home/p/My \"Games\"\\x");
  EXPECT_EQ(h.call("pick_folder").json, R"("/home/p/My \"Games\"\\x")");
  EXPECT_EQ(h.shell().folder_dialogs(), 2);
  // A name that is no text cannot be kept in the settings: refused, with the reason.
  h.shell().set_folder_answer("/home/p/Spiele f\xFCr mich");
  EXPECT_EQ(h.call("pick_folder").json,
            test::other_reply("the folder name is not valid UTF-8; choose another folder"));
}

// The dialog opens at the library folder of the settings, or the nearest
// folder above it that exists; nowhere in particular for one that is not absolute.
TEST(PickFolderTest, OpensAtTheLibraryFolder) {
  // A path that exists is used as is. A missing one climbs to its nearest existing parent, and
  // "..//Library/x" also ends at the made folder. A relative or empty library gives an empty start
  // path. No answer is set, so every call replies null.
  CommandHarness h;
  const fs::path made = h.data_dir() / "Library";
  fs::create_directories(made);
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {made.string(), made},
      {(made / "Veltrane/Games/").string(), made},
      {(made / "..//Library/x").string(), made},
      {"Games", {}},
      {"", {}},
  };
  for (const auto& [library_dir, start] : cases) {
    h.app().settings.lock()->library_dir = library_dir;
    EXPECT_EQ(h.call("pick_folder").json, "null");
    EXPECT_EQ(h.shell().folder_starts().back(), start) << library_dir;
  }
}

// ---- diagnostics ----

TEST(DiagnosticsCommandTest, TheWholeReport) {
  CommandHarness h;
  // USERNAME is set so that its value in the log turns up as "<user>".
  h.env().set("USERNAME", "player");
  {
    auto s = h.app().settings.lock();
    s->games["zed"] = {"beta", false, ""};
    s->bandwidth_limit = 2048;
  }
  core::GameEntry zed;
  zed.id = "zed";
  zed.default_channel = "beta";
  core::Catalog catalog;
  catalog.schema_version = 1;
  catalog.games = {zed};
  *h.app().catalog.lock() = catalog;
  *h.app().catalog_error.lock() = other_error("boom \"x\"");
  JobEntry job("updating");
  job.error = core::ErrorInfo{"io", "m", "d", false};
  h.app().jobs.lock()->emplace("zed", std::move(job));
  core::InstalledState installed = test::sample_installed_state();
  test::write_text(
      h.game_dir("zed") / ".vlt/manifest.json",
      R"({"schemaVersion":1,"gameId":"zed","channel":"stable","buildId":12,"version":"1.2",)"
      R"("releasedAt":"t","launch":{"exe":"g"},"installSizeBytes":0,"downloadSizeBytes":0,"files":[]})");
  ASSERT_TRUE(core::write_installed_state(h.game_dir("zed"), installed));
  // Only the later log file's lines appear in the report. Its CRLF becomes LF, and the mail
  // address is replaced by "<redacted>".
  test::write_text(h.data_dir() / "logs/launcher.log.2030-01-01", "old day\n");
  test::write_text(h.data_dir() / "logs/launcher.log.2030-01-02",
                   "player was here\r\nmail someone@example.org, ok\n");

  // The version is taken from get_snapshot so that the expected report does not fix it in the
  // test.
  const auto version = *parsed(h.call("get_snapshot")).find("version")->as_string();
  const auto reply = h.call("diagnostics");
  ASSERT_TRUE(reply.ok);
  const std::string want = fmt::format(
      "Veltrane launcher diagnostics\n"
      "Launcher version: {0}\n"
      "OS: {1}\n"
      "Offline mode: false  Check on open: true  Background: true  Metered pause: true  Bandwidth "
      "limit: 2048\n"
      "Metered now: false\n"
      "Library: $HOME/Games\n"
      "Update server: {2}\n"
      "Game zed: channel beta auto-update false\n"
      "\n== Games\n"
      "zed: status updating, channel beta, installed Some((12, \"stable\", \"1.2\")), latest None, "
      "job Some((\"updating\", Some(\"io\"))), prereq missing None\n"
      "\n"
      "\n== Catalog\n"
      "loaded true, error Some(\"boom \\\"x\\\"\"), last check None\n"
      "\n== Build\n"
      "{0} UNSIGNED\n"
      "\n== Recent log\n"
      "<user> was here\n"
      "mail <redacted>, ok\n",
      version, os_description(), h.service().base_url());
  EXPECT_EQ(*parsed(reply).as_string(), want);
}

TEST(DiagnosticsCommandTest, NoGamesAndNoLog) {
  CommandHarness h;
  core::Catalog empty;
  empty.schema_version = 1;
  *h.app().catalog.lock() = empty;
  // With an empty catalog the Games section holds only blank lines. The last check time appears as
  // Some. With no log files the report ends with an empty Recent log section.
  h.app().state.lock()->last_check_at = "2030-01-01T00:00:00Z";
  const std::string report = *parsed(h.call("diagnostics")).as_string();
  EXPECT_NE(report.find("\n== Games\n\n\n== Catalog\nloaded true, error None, last check "
                        "Some(\"2030-01-01T00:00:00Z\")\n"),
            std::string::npos)
      << report;
  EXPECT_TRUE(report.ends_with("\n== Recent log\n\n")) << report;
}

}  // namespace
}  // namespace vlt::app
