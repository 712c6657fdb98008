/*
 * Checks what the launcher shows: how decide_status picks one GameStatus from a game's job,
 * running flag, installed build and catalogue record, when quiet hours are in force, which Visual
 * C++ runtime counts as missing, and the exact JSON that write_snapshot and the record writers
 * produce. The JSON tests build a fixed empty snapshot and compare whole strings, so member order,
 * escaping and the null or omitted form of each absent value are all pinned. with_games splices
 * one game's JSON into that golden string, so each game test still checks the full document.
 */
#include "app/snapshot.hpp"

#include <gtest/gtest.h>

#include "core/platform/env.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::app {
namespace {

using S = GameStatus;

// Builds an installed record of game "irm" in which only the channel and build vary between cases.
core::InstalledState installed_on(std::string channel, std::uint64_t build) {
  core::InstalledState s;
  s.game_id = "irm";
  s.channel = std::move(channel);
  s.build_id = build;
  return s;
}

// Builds a catalogue channel record from its latest build, minimum build and withdrawn list; the
// JSON test below shows its other members writing as zeros and empty strings.
core::ChannelInfo channel_record(std::uint64_t latest, std::uint64_t min,
                                 std::vector<std::uint64_t> withdrawn) {
  core::ChannelInfo c;
  c.latest_build = latest;
  c.min_build = min;
  c.withdrawn = std::move(withdrawn);
  return c;
}

// Builds a job view from its kind and its paused and finished flags, which is enough to show that
// a finished job no longer decides the status.
JobView job_of(std::string kind, bool paused, bool finished) {
  JobView j;
  j.kind = std::move(kind);
  j.paused = paused;
  j.finished = finished;
  return j;
}

// Each case fills StatusInputs by position: job, whether the game runs, installed record, channel
// record, selected channel, a flag the case names tie to job.json, and an optional seventh flag
// for an uninstall under way. In "channel change beats withdrawn and minimum", alpha build 9 is
// both withdrawn and below minimum 10 in its record, yet the stable selection makes channelChange
// win.
TEST(GameStatusTest, TheFirstRuleThatAppliesWins) {
  // Latest 20, minimum 10, build 15 withdrawn: b9 is below the minimum, b12 is behind, b15 is
  // withdrawn and b20 is current.
  const auto stable20 = channel_record(20, 10, {15});
  const auto b12 = installed_on("stable", 12);
  const auto b9 = installed_on("stable", 9);
  const auto b15 = installed_on("stable", 15);
  const auto b20 = installed_on("stable", 20);
  const auto alpha9 = installed_on("alpha", 9);
  // The latest build itself is withdrawn, so even an install at that build reads as withdrawn.
  const auto withdrawn_latest = channel_record(20, 0, {20});
  const auto alpha_gone = channel_record(20, 10, {9});
  const auto installing = job_of("installing", false, false);
  const auto verifying = job_of("verifying", false, false);
  const auto paused = job_of("updating", true, false);
  const auto finished = job_of("installing", false, true);
  // Paused and finished together counts as finished, so b20 then reads as installed rather than
  // paused.
  const auto late_pause = job_of("updating", true, true);
  struct Case {
    const char* what;
    StatusInputs in;
    GameStatus want;
  };
  // Taken together: a job beats running, a finished job is ignored, and the job.json flag turns a
  // not-installed, behind or current game into paused but leaves withdrawn and mustUpdate alone. A
  // game with no catalogue record reads as installed whatever the flag, and an uninstall under way
  // beats everything, even a running install job.
  const std::vector<Case> cases = {
      {"running job", {&installing, true, &b20, &stable20, "stable", true}, S::installing},
      {"verifying job", {&verifying, false, &b12, &stable20, "stable", false}, S::verifying},
      {"paused entry while running", {&paused, true, &b12, &stable20, "stable", false}, S::paused},
      {"finished entry decides nothing",
       {&finished, false, nullptr, nullptr, "stable", false},
       S::notInstalled},
      {"too-late pause counts as finished",
       {&late_pause, false, &b20, &stable20, "stable", false},
       S::installed},
      {"running, not installed", {nullptr, true, nullptr, nullptr, "stable", false}, S::running},
      {"not installed", {nullptr, false, nullptr, &stable20, "stable", false}, S::notInstalled},
      {"not installed, job.json", {nullptr, false, nullptr, nullptr, "stable", true}, S::paused},
      {"no catalogue record", {nullptr, false, &b9, nullptr, "stable", true}, S::installed},
      {"channel change beats withdrawn and minimum",
       {nullptr, false, &alpha9, &alpha_gone, "stable", false},
       S::channelChange},
      {"withdrawn latest",
       {nullptr, false, &b20, &withdrawn_latest, "stable", false},
       S::withdrawn},
      {"withdrawn", {nullptr, false, &b15, &stable20, "stable", true}, S::withdrawn},
      {"below minimum, job.json", {nullptr, false, &b9, &stable20, "stable", true}, S::mustUpdate},
      {"update available", {nullptr, false, &b12, &stable20, "stable", false}, S::updateAvailable},
      {"update available, job.json", {nullptr, false, &b12, &stable20, "stable", true}, S::paused},
      {"latest", {nullptr, false, &b20, &stable20, "stable", false}, S::installed},
      {"latest, job.json", {nullptr, false, &b20, &stable20, "stable", true}, S::paused},
      {"uninstall under way beats all",
       {&installing, true, &b12, &stable20, "stable", true, true},
       S::uninstalling},
      {"uninstall under way, nothing left",
       {nullptr, false, nullptr, nullptr, "stable", false, true},
       S::uninstalling},
  };
  // Comparing the text forms makes a failure print readable status names beside the case
  // description.
  for (const auto& c : cases)
    EXPECT_EQ(game_status_text(decide_status(c.in)), game_status_text(c.want)) << c.what;
}

// The window runs from startHour up to, but not including, endHour and wraps past midnight when
// start is after end: 23-7 covers 23, 0 and 6 but not 7. Equal hours cover nothing, 0-24 covers
// the whole day, and a disabled setting is never in force.
TEST(QuietHoursTest, InForceInsideTheWindowOnly) {
  struct Case {
    bool enabled;
    int start, end;
    std::vector<int> in, out;
  };
  const std::vector<Case> cases = {
      {true, 23, 7, {23, 0, 6}, {7, 22, 12}},
      {true, 9, 17, {9, 16}, {17, 8, 23}},
      {true, 5, 5, {}, {4, 5, 6}},
      {false, 23, 7, {}, {23, 0, 6}},
      {true, 0, 24, {0, 23}, {}},
  };
  for (const auto& c : cases) {
    const core::QuietHours q{c.enabled, static_cast<std::uint8_t>(c.start),
                             static_cast<std::uint8_t>(c.end)};
    for (int h : c.in)
      EXPECT_TRUE(quiet_hours_in_force(q, h)) << c.start << "-" << c.end << " at " << h;
    for (int h : c.out)
      EXPECT_FALSE(quiet_hours_in_force(q, h)) << c.start << "-" << c.end << " at " << h;
  }
}

// The ids show which entries count: the upper-case "VCREDIST-x64" and the shorter "vcredis" are
// passed over. The returned name therefore belongs to the lower-case "vcredist-x64" entry, the
// first one that qualifies.
TEST(PrerequisiteTest, FirstMissingVisualCppRuntime) {
  core::Manifest m;
  m.requires_.redistributables = {{"VCREDIST-x64", "Other case", "a.exe", {}},
                                  {"vcredis", "Too short", "b.exe", {}},
                                  {"dx-june", "DirectX", "c.exe", {}},
                                  {"vcredist-x64", "Visual C++ runtime", "d.exe", {}},
                                  {"vcredist-x86", "Visual C++ runtime (x86)", "e.exe", {}}};
  // Two fake system roots: one holds both runtime DLLs under System32, the other only
  // msvcp140.dll.
  test::TempDir root;
  const auto with_files = root / "win";
  test::write_text(with_files / "System32/vcruntime140_1.dll", "");
  test::write_text(with_files / "System32/msvcp140.dll", "");
  const auto one_file = root / "half";
  test::write_text(one_file / "System32/msvcp140.dll", "");
  using Env = core::platform::MapEnv;
  const std::optional<std::string> missing = "Visual C++ runtime";
  // VLT_FAKE_VCREDIST set to "1" reports the runtime as present and wins even over a SystemRoot
  // that does not exist; "0" and the empty string both report it missing.
  EXPECT_EQ(missing_prerequisite(m, Env{{"VLT_FAKE_VCREDIST", "0"}}), missing);
  EXPECT_EQ(missing_prerequisite(m, Env{{"VLT_FAKE_VCREDIST", ""}}), missing);
  EXPECT_EQ(missing_prerequisite(m, Env{{"VLT_FAKE_VCREDIST", "1"}}), std::nullopt);
  EXPECT_EQ(missing_prerequisite(m, Env{{"VLT_FAKE_VCREDIST", "1"}, {"SystemRoot", "/nowhere"}}),
            std::nullopt);
  // Without the fake variable, the runtime counts as present only when vcruntime140_1.dll and
  // msvcp140.dll both exist under SystemRoot/System32.
  EXPECT_EQ(missing_prerequisite(m, Env{{"SystemRoot", with_files.string()}}), std::nullopt);
  EXPECT_EQ(missing_prerequisite(m, Env{{"SystemRoot", one_file.string()}}), missing);
  // A Linux system has no such folder to look in.
  EXPECT_EQ(missing_prerequisite(m, Env{}), std::nullopt);
  // A manifest that lists no redistributables has nothing to miss, even when the fake variable
  // says the runtime is absent.
  EXPECT_EQ(missing_prerequisite(core::Manifest{}, Env{{"VLT_FAKE_VCREDIST", "0"}}), std::nullopt);
}

// ---- JSON form ----

core::Settings fixed_settings() {
  core::Settings s;
  s.install_id = "00112233445566778899aabbccddeeff";
  s.library_dir = "/lib";
  return s;
}

// A minimal snapshot with only a version, build label, fixed settings and base URL set; every
// other member keeps its default.
Snapshot empty_snapshot() {
  Snapshot s;
  s.version = "0.1.3";
  s.build_label = "UNSIGNED";
  s.settings = fixed_settings();
  s.base_url = "https://x/";
  return s;
}

// The exact output for empty_snapshot(). It includes members the test never sets, such as
// unsigned, consentVersion and every settings default, so changing a default or the member order
// shows up here. The settings carry their own empty baseUrl, separate from the snapshot's
// top-level baseUrl at the end.
const std::string kEmptySnapshot =
    R"({"version":"0.1.3","buildLabel":"UNSIGNED","unsigned":true,"consentRequired":true,)"
    R"("consentVersion":1,"settings":{"schemaVersion":1,"installId":"00112233445566778899aabbccddeeff",)"
    R"("consent":{"acceptedVersion":0,"acceptedAt":null,"analytics":false,"crashReports":false},)"
    R"("checkOnOpen":true,"backgroundDownload":true,"tray":false,"startWithWindows":false,)"
    R"("updateWhenClosed":false,"bandwidthLimit":0,"pauseOnMetered":true,)"
    R"("quietHours":{"enabled":false,"startHour":23,"endHour":7},"libraryDir":"/lib","language":"en",)"
    R"("theme":"dark","offlineMode":false,"logLevel":"info","cleanPreviousAfterLaunch":true,)"
    R"("launcherChannel":"stable","games":{},"baseUrl":"","notifications":true,"tourSeen":false},)"
    R"("catalogLoaded":false,"catalogError":null,"checking":false,"lastCheckAt":null,)"
    R"("launcherUpdate":null,"metered":false,"quietHoursNow":false,"games":[],"baseUrl":"https://x/"})";

// The settings' games map is written as {}, so the only "games":[] in the golden string is the
// top-level list. The 10 characters replaced are exactly that text.
std::string with_games(const std::string& game_json) {
  std::string out = kEmptySnapshot;
  out.replace(out.find(R"("games":[])"), 10, R"("games":[)" + game_json + "]");
  return out;
}

TEST(SnapshotJsonTest, AnEmptySnapshot) {
  EXPECT_EQ(write_snapshot(empty_snapshot()), kEmptySnapshot);
}

TEST(SnapshotJsonTest, TopLevelValuesInTheirPlaces) {
  Snapshot s = empty_snapshot();
  s.consent_required = false;
  // Game settings are written sorted by key, abc before zed, even though zed is added first. The
  // default entry for abc shows channel stable, autoUpdate true and an empty installDir.
  s.settings.games["zed"] = {"alpha", false, "/z"};
  s.settings.games["abc"] = {};
  s.catalog_loaded = true;
  s.catalog_error = core::ErrorInfo{"dns", "No \"name\"", "host", true};
  s.checking = true;
  s.last_check_at = "2030-01-01T00:00:00Z";
  s.launcher_update = LauncherUpdateInfo{"0.2.0", "", true};
  s.metered = true;
  s.quiet_hours_now = true;
  const std::string json = write_snapshot(s);
  // Each part checks one run of members together with the neighbours that follow it, and leaves
  // the rest of the document unchecked.
  for (
      const std::string part :
      {R"("consentRequired":false,)",
       R"("games":{"abc":{"channel":"stable","autoUpdate":true,"installDir":""},"zed":{"channel":"alpha","autoUpdate":false,"installDir":"/z"}})",
       R"("catalogLoaded":true,"catalogError":{"kind":"dns","message":"No \"name\"","detail":"host","retryable":true},"checking":true,"lastCheckAt":"2030-01-01T00:00:00Z",)",
       R"("launcherUpdate":{"version":"0.2.0","notes":"","ready":true},"metered":true,"quietHoursNow":true,)"})
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
}

// A game view with an id, name, channel list and install folder set; order -1 shows that a
// negative order is written as it is.
GameView bare_view() {
  GameView v;
  v.entry.id = "g";
  v.entry.display_name = "G";
  v.entry.order = -1;
  v.channel = "stable";
  v.channels = {"stable"};
  v.install_dir = "/lib/g";
  return v;
}

TEST(SnapshotJsonTest, AGameThatIsNotInstalled) {
  Snapshot s = empty_snapshot();
  s.games.push_back(bare_view());
  // Absent optionals come out as null, maps as {} and lists as [], and no pcRequirements member
  // appears; access defaults to public and status to notInstalled.
  EXPECT_EQ(
      write_snapshot(s),
      with_games(R"({"entry":{"id":"g","displayName":"G","tagline":"","description":"",)"
                 R"("art":{"cover":null,"hero":null,"screenshots":[]},"access":"public",)"
                 R"("defaultChannel":"","channels":{},"newsFeedUrl":null,"links":{},)"
                 R"("systemRequirements":[],"preserve":[],"order":-1},"channel":"stable",)"
                 R"("channels":["stable"],"autoUpdate":true,"installDir":"/lib/g","latest":null,)"
                 R"("installed":null,"status":"notInstalled","job":null,"running":false,)"
                 R"("updateWhenClosed":false,"resumable":false,"prereqMissing":null,)"
                 R"("releaseNotes":[],"updateDismissed":false})"));
}

TEST(SnapshotJsonTest, AnInstalledGameWithAJob) {
  GameView v = bare_view();
  v.entry.display_name = "Quote \" back \\ line \n unit \x1f end";
  v.entry.art = {"c.jpg", std::nullopt, {"s1.jpg"}};
  v.entry.access = core::Access::Unknown;
  v.entry.default_channel = "stable";
  v.entry.channels["stable"] = channel_record(20, 5, {3, 4});
  v.entry.news_feed_url = "news/g.json";
  // Links are written sorted by key, bugReport before website, whatever order they are given in.
  v.entry.links = {{"website", "https://w/"}, {"bugReport", "https://b/"}};
  v.entry.system_requirements = {"Linux"};
  v.entry.preserve = {"Saved/**"};
  v.latest = channel_record(20, 5, {3, 4});
  core::InstalledState installed = installed_on("stable", 12);
  installed.version = "1.2";
  installed.installed_at = "t";
  installed.previous = core::PreviousInfo{11, "stable", "1.1"};
  installed.first_launch_ok = true;
  v.installed = installed;
  // The status is set by hand, and the writer outputs it as given even though the job and
  // installed state are also present.
  v.status = GameStatus::updating;
  JobView job = job_of("updating", false, false);
  // Values in order: bytes 5 of 10, chunks 1 of 2, files 0 of 3, rate 7, phase downloading. Inside
  // a snapshot the phase is written first and the rest keep this order, unlike in
  // progress_to_json.
  job.progress = core::JobProgress{5, 10, 1, 2, 0, 3, 7, core::JobPhase::downloading};
  // Inside a job the error keeps kind, message, detail, retryable order, not the sorted order that
  // error_info_to_json gives.
  job.error =
      core::ErrorInfo{"busy", "Another launcher task is already working on this game.", "", false};
  job.message = "Up to date";
  v.job = job;
  v.running = true;
  v.update_when_closed = true;
  v.resumable = true;
  v.prereq_missing = "Visual C++ runtime";
  v.release_notes = {"Fixed", "Faster"};
  v.update_dismissed = true;
  Snapshot s = empty_snapshot();
  s.games.push_back(v);
  // The catalogue channel record and latest share this form, with unset members written as empty
  // strings and zeros.
  const std::string channel =
      R"({"latestBuild":20,"latestManifest":"","latestManifestSha256":"","version":"","minBuild":5,)"
      R"("withdrawn":[3,4],"downloadSizeBytes":0,"installSizeBytes":0,"releasedAt":""})";
  EXPECT_EQ(
      write_snapshot(s),
      with_games(
          R"({"entry":{"id":"g","displayName":"Quote \" back \\ line \n unit \u001f end",)"
          R"("tagline":"","description":"","art":{"cover":"c.jpg","hero":null,"screenshots":["s1.jpg"]},)"
          R"("access":"unknown","defaultChannel":"stable","channels":{"stable":)" +
          channel +
          R"(},"newsFeedUrl":"news/g.json","links":{"bugReport":"https://b/","website":"https://w/"},)"
          R"("systemRequirements":["Linux"],"preserve":["Saved/**"],"order":-1},"channel":"stable",)"
          R"("channels":["stable"],"autoUpdate":true,"installDir":"/lib/g","latest":)" +
          channel +
          R"(,"installed":{"schemaVersion":1,"gameId":"irm","channel":"stable","buildId":12,)"
          R"("version":"1.2","installedAt":"t","networkCompatId":"",)"
          R"("previous":{"buildId":11,"channel":"stable","version":"1.1"},"firstLaunchOk":true,)"
          R"("lastVerifiedAt":null},"status":"updating","job":{"kind":"updating",)"
          R"("progress":{"phase":"downloading","bytesDone":5,"bytesTotal":10,"chunksDone":1,)"
          R"("chunksTotal":2,"filesDone":0,"filesTotal":3,"rateBps":7},"paused":false,)"
          R"("error":{"kind":"busy","message":"Another launcher task is already working on this game.",)"
          R"("detail":"","retryable":false},"finished":false,"message":"Up to date"},"running":true,)"
          R"("updateWhenClosed":true,"resumable":true,"prereqMissing":"Visual C++ runtime",)"
          R"("releaseNotes":["Fixed","Faster"],"updateDismissed":true})"));
}

TEST(SnapshotJsonTest, RequirementMembersAreLeftOutWhenAbsent) {
  using F = core::Gb::Form;
  // Returns the text of the pcRequirements value, or an empty string when the member is missing.
  // The offset 17 is the length of "pcRequirements":, and the value is cut where the entry object
  // closes before "channel", which requires the member to be the entry's last.
  const auto requirements_json = [](const core::PcRequirements& r) {
    GameView v = bare_view();
    v.entry.pc_requirements = r;
    Snapshot s = empty_snapshot();
    s.games.push_back(v);
    const std::string json = write_snapshot(s);
    const auto at = json.find(R"("pcRequirements":)");
    const auto end = json.find(R"(},"channel":"stable")");
    return at == std::string::npos ? std::string() : json.substr(at + 17, end - at - 17);
  };
  core::PcRequirements r;
  r.schema_version = 1;
  EXPECT_EQ(requirements_json(r), R"({"schemaVersion":1})");

  r.last_updated_for_build = "b7";
  r.updated_at = "2026-11-11";
  core::Profile minimum;
  minimum.estimate = true;
  // Each Gb form keeps its own shape: single as a bare number, at_least as an atLeast object,
  // range as a two-number array, with numbers written as 16.0 and not 16.
  minimum.ram = core::Gb{F::single, 16, 0};
  minimum.vram = core::Gb{F::at_least, 8, 0};
  // Storage writes only the members that are set, so a note alone gives an object with just that
  // note.
  minimum.storage = core::Storage{std::nullopt, std::nullopt, "SSD"};
  minimum.network = "none";
  core::Profile recommended;
  recommended.ram = core::Gb{F::range, 16, 32};
  recommended.vram = core::Gb{F::single, 1.5, 0};
  recommended.storage =
      core::Storage{core::Gb{F::single, 40, 0}, core::SsdNeed::unknown, std::nullopt};
  r.minimum = minimum;
  r.recommended = recommended;
  // An empty profile is still written, as {}, and estimate appears only where it is true.
  r.high = core::Profile{};
  EXPECT_EQ(
      requirements_json(r),
      R"({"schemaVersion":1,"lastUpdatedForBuild":"b7","updatedAt":"2026-11-11",)"
      R"("minimum":{"estimate":true,"ram":16.0,"vram":{"atLeast":8.0},"storage":{"note":"SSD"},"network":"none"},)"
      R"("recommended":{"ram":[16.0,32.0],"vram":1.5,"storage":{"gb":40.0,"ssd":"unknown"}},"high":{}})");

  // A game without an estimate has no member at all.
  Snapshot s = empty_snapshot();
  s.games.push_back(bare_view());
  // Without pc_requirements the member is left out entirely rather than written as null.
  EXPECT_EQ(write_snapshot(s).find("pcRequirements"), std::string::npos);
}

TEST(SnapshotJsonTest, ErrorAndProgressRecordsAreSortedByKey) {
  // The standalone record writers sort members by key, which puts phase between filesTotal and
  // rateBps.
  EXPECT_EQ(
      error_info_to_json(
          {"busy", "Another launcher task is already working on this game.", "", false}),
      R"({"detail":"","kind":"busy","message":"Another launcher task is already working on this game.","retryable":false})");
  EXPECT_EQ(
      progress_to_json({1, 2, 3, 4, 5, 6, 7, core::JobPhase::done}),
      R"({"bytesDone":1,"bytesTotal":2,"chunksDone":3,"chunksTotal":4,"filesDone":5,"filesTotal":6,"phase":"done","rateBps":7})");
}

}  // namespace
}  // namespace vlt::app
