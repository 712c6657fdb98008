/*
 * Tests build_snapshot, which gathers the harness's settings, catalogue, state, job entries,
 * running processes and each game folder's files into a Snapshot with one GameView per game. Each
 * test changes the app's locked fields, an environment variable or a file under a game folder,
 * then builds a fresh snapshot and checks the fields that change should reach. Snapshots are built
 * again and again in one test, so the tests also show that nothing seen in an earlier snapshot
 * hides a later change. install_irm, irm_catalog and view_of are the shared set-up and lookup
 * helpers.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "app/linux/spawn.hpp"
#include "app/snapshot.hpp"
#include "core/installed.hpp"
#include "tests/support/command_harness.hpp"
#include "tests/support/installed_state.hpp"

namespace vlt::app {
namespace {

namespace fs = std::filesystem;
using test::CommandHarness;

// A manifest with two release notes and one required redistributable; tests match its notes and
// the name "Visual C++ runtime", and one test edits copies of this text by plain replacement.
constexpr std::string_view kManifest =
    R"({"schemaVersion":1,"gameId":"irm","channel":"stable","buildId":12,"version":"1.2",)"
    R"("releasedAt":"t","launch":{"exe":"bin/game"},"installSizeBytes":0,"downloadSizeBytes":0,)"
    R"("files":[],"releaseNotes":["Fixed the bridge","Faster loads"],)"
    R"("requires":{"redistributables":[{"id":"vcredist-2022","name":"Visual C++ runtime","installer":"r.exe","args":[]}]}})";

// Writes the manifest first and the installed record second; an ASSERT in a void helper only
// leaves the helper, so the calling test goes on after a failed write.
void install_irm(const fs::path& dir) {
  fs::create_directories(dir / ".vlt");
  test::write_text(dir / ".vlt/manifest.json", kManifest);
  ASSERT_TRUE(core::write_installed_state(dir, test::sample_installed_state()));
}

// The same ChannelInfo goes under both "stable" and "alpha", so an installed game's view offers
// two channels; latest and min_build are set by the caller.
core::Catalog irm_catalog(std::uint64_t latest, std::uint64_t min_build) {
  core::GameEntry g;
  g.id = "irm";
  g.display_name = "Ironmarch";
  g.default_channel = "stable";
  core::ChannelInfo stable;
  stable.latest_build = latest;
  stable.min_build = min_build;
  g.channels["stable"] = stable;
  g.channels["alpha"] = stable;
  core::Catalog c;
  c.games.push_back(g);
  return c;
}

// Throws when no view has the id, so a game missing from the snapshot fails the test at once.
const GameView& view_of(const Snapshot& s, std::string_view id) {
  for (const auto& v : s.games)
    if (v.entry.id == id) return v;
  throw std::runtime_error("no view");
}

TEST(BuildSnapshotTest, AFreshLauncherShowsTheSeedGames) {
  CommandHarness h;
  // Hour 12 lies inside the quiet window 9 to 17 set below; at hour 17, later in this test,
  // quiet_hours_now is false, so the end hour counts as outside.
  h.clock().hour = 12;
  {
    auto s = h.app().settings.lock();
    s->quiet_hours = {true, 9, 17};
  }
  // This variable alone makes the snapshot report a metered connection.
  h.env().set("VLT_FAKE_METERED", "1");
  const Snapshot s = build_snapshot(h.handle());
  EXPECT_EQ(s.version, "0.1.3");
  EXPECT_EQ(s.build_label, "UNSIGNED");
  EXPECT_TRUE(s.consent_required);
  EXPECT_EQ(s.consent_version, 1u);
  EXPECT_FALSE(s.catalog_loaded);
  EXPECT_FALSE(s.catalog_error);
  EXPECT_FALSE(s.launcher_update);
  EXPECT_TRUE(s.metered);
  EXPECT_TRUE(s.quiet_hours_now);
  EXPECT_EQ(s.base_url, h.service().base_url());
  // The three seed games are not installed, each offers only its current channel, and each install
  // folder is the harness's game folder for its id.
  ASSERT_EQ(s.games.size(), 3u);
  for (const auto& v : s.games) {
    EXPECT_EQ(v.status, GameStatus::notInstalled) << v.entry.id;
    EXPECT_EQ(v.channels, std::vector<std::string>{v.channel});
    EXPECT_EQ(v.install_dir, h.game_dir(v.entry.id).string());
    EXPECT_FALSE(v.latest || v.installed || v.job || v.prereq_missing);
  }
  EXPECT_EQ(s.games[0].channel, "alpha");
  EXPECT_EQ(s.games[1].channel, "stable");

  h.clock().hour = 17;
  // An accepted version of 3 is above consent_version 1, so consent is no longer required.
  h.app().settings.lock()->consent.accepted_version = 3;
  const Snapshot later = build_snapshot(h.handle());
  EXPECT_FALSE(later.quiet_hours_now);
  EXPECT_FALSE(later.consent_required);
}

TEST(BuildSnapshotTest, AnInstalledGameWithItsCatalogueRecordJobAndMarks) {
  CommandHarness h;
  install_irm(h.game_dir("irm"));
  // Installed, no catalogue: the seed has no channels.
  EXPECT_EQ(view_of(build_snapshot(h.handle()), "irm").status, GameStatus::installed);

  *h.app().catalog.lock() = irm_catalog(20, 5);
  // With this set to "0" the redistributable in the manifest counts as missing, so prereq_missing
  // names it.
  h.env().set("VLT_FAKE_VCREDIST", "0");
  {
    auto st = h.app().state.lock();
    st->update_when_closed = {"irm"};
    // Dismissing build 20, the catalogue's latest, hides that update; the dismissal of 19 set
    // further down does not.
    st->dismissed["irm"] = 20;
    st->last_check_at = "2030-01-01T00:00:00Z";
  }
  Snapshot s = build_snapshot(h.handle());
  EXPECT_TRUE(s.catalog_loaded);
  EXPECT_EQ(s.last_check_at, "2030-01-01T00:00:00Z");
  ASSERT_EQ(s.games.size(), 1u);
  const GameView& v = s.games[0];
  // The catalogue is loaded and its latest build is 20, so the installed game shows
  // updateAvailable.
  EXPECT_EQ(v.status, GameStatus::updateAvailable);
  EXPECT_EQ(v.channels, (std::vector<std::string>{"alpha", "stable"}));
  EXPECT_EQ(v.latest->latest_build, 20u);
  EXPECT_EQ(v.installed, test::sample_installed_state());
  EXPECT_EQ(v.release_notes, (std::vector<std::string>{"Fixed the bridge", "Faster loads"}));
  EXPECT_EQ(v.prereq_missing, "Visual C++ runtime");
  EXPECT_TRUE(v.update_when_closed);
  EXPECT_TRUE(v.update_dismissed);
  EXPECT_FALSE(v.resumable);

  // An older dismissal does not hide the newer build; job.json pauses the update.
  h.app().state.lock()->dismissed["irm"] = 19;
  // A job record in the game's .vlt folder makes the update resumable and sets the status to
  // paused.
  test::write_text(h.game_dir("irm") / ".vlt/job.json",
                   R"({"gameId":"irm","channel":"stable","targetBuild":20,"targetVersion":"2.0",)"
                   R"("startedAt":"t","phase":"downloading","downloadTotal":5})");
  s = build_snapshot(h.handle());
  EXPECT_FALSE(s.games[0].update_dismissed);
  EXPECT_TRUE(s.games[0].resumable);
  EXPECT_EQ(s.games[0].status, GameStatus::paused);

  // A running job entry decides first and is shown without its token.
  {
    auto jobs = h.app().jobs.lock();
    // try_emplace adds the "updating" entry only if no entry exists; the progress given is what
    // the view exposes, checked through bytes_total.
    auto& entry = jobs->try_emplace("irm", "updating").first->second;
    entry.progress = core::JobProgress{1, 2, 0, 0, 0, 0, 0, core::JobPhase::downloading};
  }
  s = build_snapshot(h.handle());
  EXPECT_EQ(s.games[0].status, GameStatus::updating);
  EXPECT_EQ(s.games[0].job->progress->bytes_total, 2u);

  // A broken installed record counts as nothing installed.
  test::write_text(h.game_dir("irm") / ".vlt/installed.json", "{");
  // With no job entry left the job.json decides again (paused), while the unreadable installed
  // record leaves no installed data and no missing prerequisite.
  h.app().jobs.lock()->clear();
  s = build_snapshot(h.handle());
  EXPECT_FALSE(s.games[0].installed);
  EXPECT_EQ(s.games[0].status, GameStatus::paused);
  EXPECT_FALSE(s.games[0].prereq_missing);
}

// What the snapshot shows of a manifest is kept between snapshots, yet a
// changed manifest is always shown as it now is: replaced by a new build's,
// written over in place, broken or gone.
TEST(BuildSnapshotTest, AChangedManifestIsShownAsItIsNow) {
  CommandHarness h;
  const fs::path dir = h.game_dir("irm");
  install_irm(dir);
  h.env().set("VLT_FAKE_VCREDIST", "0");
  // Flattens what the view shows into one vector: the release notes, then the missing prerequisite
  // or a marker, then whether anything is installed.
  const auto shown = [&] {
    const Snapshot snap = build_snapshot(h.handle());
    const GameView& v = view_of(snap, "irm");
    std::vector<std::string> out = v.release_notes;
    out.push_back(v.prereq_missing.value_or("no runtime missing"));
    out.push_back(v.installed ? "installed" : "not installed");
    return out;
  };
  using Shown = std::vector<std::string>;
  EXPECT_EQ(shown(),
            (Shown{"Fixed the bridge", "Faster loads", "Visual C++ runtime", "installed"}));
  // A second identical snapshot must show the same values as the first.
  EXPECT_EQ(shown(),
            (Shown{"Fixed the bridge", "Faster loads", "Visual C++ runtime", "installed"}));

  std::string text(kManifest);
  const auto swap = [&](std::string_view from, std::string_view to) {
    // Replaces the first occurrence of from; if from is absent, find returns npos and
    // std::string::replace throws std::out_of_range.
    text.replace(text.find(from), from.size(), to);
  };
  swap("Fixed the bridge", "Fixed the tunnel");
  // With the requirement's id changed, the missing runtime no longer applies, so the view shows
  // none.
  swap("vcredist-2022", "directx-2022");
  test::write_text(dir / ".vlt/manifest.tmp", text);
  // The new manifest is written aside and renamed over the old one, so a new file takes the old
  // file's place.
  fs::rename(dir / ".vlt/manifest.tmp", dir / ".vlt/manifest.json");
  EXPECT_EQ(shown(),
            (Shown{"Fixed the tunnel", "Faster loads", "no runtime missing", "installed"}));

  // The same length, written over the file's own bytes.
  swap("Faster loads", "Slower loads");
  {
    // "r+" opens the existing file without truncating it; text is the same length as the file's
    // bytes, so the file keeps its size while its content changes.
    std::FILE* f = std::fopen((dir / ".vlt/manifest.json").c_str(), "r+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
  }
  EXPECT_EQ(shown(),
            (Shown{"Fixed the tunnel", "Slower loads", "no runtime missing", "installed"}));

  // An unreadable manifest leaves no notes and no installed game; removing the file gives the
  // same, and writing it back restores everything.
  test::write_text(dir / ".vlt/manifest.json", "{broken");
  EXPECT_EQ(shown(), (Shown{"no runtime missing", "not installed"}));
  fs::remove(dir / ".vlt/manifest.json");
  EXPECT_EQ(shown(), (Shown{"no runtime missing", "not installed"}));
  test::write_text(dir / ".vlt/manifest.json", kManifest);
  EXPECT_EQ(shown(),
            (Shown{"Fixed the bridge", "Faster loads", "Visual C++ runtime", "installed"}));
}

// A catalogue error, the checking flag and a launcher update are passed through from the app's
// locked fields.
TEST(BuildSnapshotTest, CatalogueErrorCheckingAndTheLauncherUpdate) {
  CommandHarness h;
  *h.app().catalog_error.lock() = core::ErrorInfo{"offline", "x", "no catalog", true};
  *h.app().checking.lock() = true;
  *h.app().launcher_update.lock() = LauncherUpdateDownloading{"0.2.0", std::nullopt};
  Snapshot s = build_snapshot(h.handle());
  EXPECT_EQ(s.catalog_error->detail, "no catalog");
  EXPECT_TRUE(s.checking);
  // A downloading update has no notes (shown as the empty string) and is not ready; a ready update
  // shows its notes and ready true.
  EXPECT_EQ(s.launcher_update->version, "0.2.0");
  EXPECT_EQ(s.launcher_update->notes, "");
  EXPECT_FALSE(s.launcher_update->ready);
  *h.app().launcher_update.lock() = LauncherUpdateReady{"0.2.0", "Notes", "package", "signature"};
  s = build_snapshot(h.handle());
  EXPECT_EQ(s.launcher_update->notes, "Notes");
  EXPECT_TRUE(s.launcher_update->ready);
}

TEST(BuildSnapshotTest, AProcessRunningFromTheGameFolderMarksTheGameRunning) {
  CommandHarness h;
  install_irm(h.game_dir("irm"));
  fs::create_directories(h.game_dir("irm") / "bin");
  // /bin/sleep copied to the manifest's launch path stands in as the game's executable, so the
  // spawned process runs from inside the game folder.
  fs::copy_file("/bin/sleep", h.game_dir("irm") / "bin/game");
  auto child = linux_forms::spawn_program(
      {h.game_dir("irm") / "bin/game", {"60"}, std::nullopt, true, nullptr});
  ASSERT_TRUE(child) << child.error().text;
  // The snapshot marks the game running while that process lives; after SIGKILL and polling until
  // it has ended, the game is installed again.
  EXPECT_EQ(view_of(build_snapshot(h.handle()), "irm").status, GameStatus::running);
  ::kill(static_cast<pid_t>((*child)->pid()), SIGKILL);
  while ((*child)->poll().state == ChildStatus::State::running) std::this_thread::yield();
  EXPECT_EQ(view_of(build_snapshot(h.handle()), "irm").status, GameStatus::installed);
}

TEST(BuildSnapshotTest, AGameStartedByPlayRunsUntilItsWatcherSeesItEnd) {
  // Its process image may lie anywhere (a launch script runs as /bin/sh).
  CommandHarness h;
  install_irm(h.game_dir("irm"));
  // An entry in the running map marks the game running whatever the process image is; erasing it
  // returns the game to installed.
  h.app().running.lock()->insert_or_assign("irm", 4242u);
  EXPECT_EQ(view_of(build_snapshot(h.handle()), "irm").status, GameStatus::running);
  h.app().running.lock()->erase("irm");
  EXPECT_EQ(view_of(build_snapshot(h.handle()), "irm").status, GameStatus::installed);
}

}  // namespace
}  // namespace vlt::app
