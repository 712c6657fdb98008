/*
 * Runs update_game end to end against a publisher's signed tree, served over a local HTTPS test
 * service. Each test checks the plan chosen, the files in the game folder, the installed state,
 * LauncherState's highest_seen map and which requests reached the service. The fixture publishes
 * builds and catalogues, and run() passes its own state_, options_ and game folder to update_game
 * for game "irm". Tests change state_ or options_ between runs to steer the outcome. Refusals must
 * leave no request, no files and no new highest_seen entry. The last test drives
 * verify_install_files and run_install_job directly to repair an install.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/client/catalog_fetch.hpp"
#include "core/client/update.hpp"
#include "core/engine/job.hpp"
#include "core/engine/verify.hpp"
#include "core/platform/fs.hpp"
#include "tests/support/fake_timer.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/publisher.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_service.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// These are the six headers sent on the manifest request; the first test checks that every one of
// them is absent from the signature and chunk requests.
constexpr const char* kLauncherHeaders[] = {"X-VLT-Launcher-Version", "X-VLT-OS",
                                            "X-VLT-Install-Id",       "X-VLT-Game",
                                            "X-VLT-Channel",          "X-VLT-Installed-Build"};

// A publisher's tree served over the local HTTPS service, a game folder and
// the launcher's state, with update_game run against them.
class UpdateGameTest : public ::testing::Test {
 protected:
  // Everything the publisher later writes under its root becomes reachable over the service, so
  // publishing a build or catalogue needs no further registration.
  UpdateGameTest() { service_.serve_folder(publisher_.root()); }

  // The returned PublishedBuild carries the manifest path, digest, signature bytes, build number,
  // channel and file list that offering() and expect_files() read back.
  test::PublishedBuild publish(std::uint64_t build,
                               std::vector<std::pair<std::string, std::string>> files,
                               std::string channel = "stable") {
    return publisher_.publish_build(
        test::small_recipe(build, std::move(files), std::move(channel)));
  }

  // Publishes the catalogue and reads it back as the launcher would.
  Catalog catalog(std::vector<test::GameRecipe> games) {
    test::CatalogRecipe recipe;
    // The counter is incremented before use, so the first catalogue in a test has sequence 1, the
    // next 2, and so on.
    recipe.sequence = ++sequence_;
    recipe.games = std::move(games);
    const auto published = publisher_.publish_catalog(recipe);
    // The catalogue is checked against its signature with the publisher's trusted keys before the
    // test uses it.
    auto c = parse_signed_catalog(published.bytes, published.signature_bytes,
                                  publisher_.trusted_keys(), 0);
    EXPECT_THAT(c, test::Succeeded());
    // On a parse failure the EXPECT above has already failed the test; the empty Catalog only lets
    // the caller carry on.
    return c ? *c : Catalog{};
  }
  Catalog offering(const test::PublishedBuild& build, std::vector<std::uint64_t> withdrawn = {}) {
    auto game = test::game_offering(build);
    // The given build numbers are withdrawn on the build's own channel; the default empty list
    // withdraws nothing.
    game.channels[build.channel].withdrawn = std::move(withdrawn);
    return catalog({game});
  }

  Fetcher fetcher() {
    // Each call builds a new client on the fixture's shared fake timer.
    auto f = build_http_client(service_.net_config(), timer_);
    EXPECT_TRUE(f.has_value());
    return *f;
  }
  ClientInfo client() {
    // The install id and OS string given here come back as the X-VLT-Install-Id and X-VLT-OS
    // headers checked in the first test.
    return make_client_info(fetcher(), publisher_.trusted_keys(), "0123abcd", "Linux 6.1.0");
  }

  // Installs or updates "irm" in game_dir() with a token that is never cancelled and no progress
  // output; confirm defaults to false, so a channel switch is refused unless the caller passes
  // true.
  Result<UpdateOutcome> run(const Catalog& c, std::string_view channel = "stable",
                            bool confirm = false) {
    return update_game(client(), fetcher(), c, state_, "irm", channel, game_dir(), options_,
                       confirm, CancellationToken{}, silent_progress_sink());
  }

  fs::path game_dir() const { return dir_ / "games/irm"; }

  // The game's files on disk, as the published build lists them.
  void expect_files(const test::PublishedBuild& build) {
    for (const auto& [path, content] : build.files)
      EXPECT_EQ(test::read_text(game_dir() / path), content) << path;
    auto installed = read_installed_state(game_dir());
    // The outer check is the read succeeding, the inner one that a build is recorded.
    ASSERT_TRUE(installed && *installed);
    EXPECT_EQ((*installed)->state.build_id, build.build_id);
    EXPECT_EQ((*installed)->state.channel, build.channel);
  }
  void expect_nothing_installed() {
    auto installed = read_installed_state(game_dir());
    ASSERT_TRUE(installed.has_value());
    // The read succeeds but finds no installed build.
    EXPECT_FALSE(*installed);
    EXPECT_FALSE(fs::exists(game_dir() / "game.bin"));
  }
  std::size_t chunk_requests() const {
    std::size_t n = 0;
    // Counts only paths under /chunks/, so a test can tell that nothing past the manifest and its
    // signature was fetched.
    for (const auto& r : service_.requests()) n += r.path.starts_with("/chunks/");
    return n;
  }

  test::TempDir dir_;
  test::Publisher publisher_{dir_ / "service"};
  test::TestService service_;
  std::shared_ptr<test::FakeNetTimer> timer_ = std::make_shared<test::FakeNetTimer>();
  LauncherState state_;
  JobOptions options_ = [] {
    // Each test starts from default_job_options; FailedJobLeavesHighestSeenUnchanged changes
    // free_bytes_override on this copy.
    JobOptions o = default_job_options();
    o.metered_mode = MeteredMode::never;
    return o;
  }();
  std::uint64_t sequence_ = 0;
};

TEST_F(UpdateGameTest, InstallsFromTheCatalogueWithTheLauncherHeaders) {
  const auto b1 = publish(1, {{"game.bin", "the first build's game"}, {"data/a.pak", "level"}});
  offering(b1);
  auto fetched = fetch_catalog(client(), 0, CancellationToken{});
  ASSERT_THAT(fetched, test::Succeeded());
  // The catalogue fetch is cleared from the log here, so reqs holds only what update_game sent.
  service_.clear_requests();

  auto r = run(fetched->catalog);
  ASSERT_THAT(r, test::Succeeded());
  // Nothing is installed yet, so the plan is a fresh install of build 1 and from_build is empty.
  EXPECT_EQ(r->plan, UpdatePlan::install(1));
  ASSERT_TRUE(r->stats);
  EXPECT_EQ(r->stats->from_build, std::nullopt);
  EXPECT_EQ(r->stats->to_build, 1u);
  EXPECT_EQ(r->stats->files_written, 2u);
  expect_files(b1);
  // highest_seen is keyed "game:channel", and a successful install records the installed build
  // under that key.
  EXPECT_EQ(state_.highest_seen, (std::map<std::string, std::uint64_t>{{"irm:stable", 1}}));

  const auto reqs = service_.requests();
  // There are at least three requests: the manifest, its signature and one chunk.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/" + b1.manifest_path);
  EXPECT_EQ(reqs[0].header("X-VLT-Launcher-Version"), "0.1.3");
  EXPECT_EQ(reqs[0].header("X-VLT-OS"), "Linux 6.1.0");
  EXPECT_EQ(reqs[0].header("X-VLT-Install-Id"), "0123abcd");
  EXPECT_EQ(reqs[0].header("X-VLT-Game"), "irm");
  EXPECT_EQ(reqs[0].header("X-VLT-Channel"), "stable");
  // With nothing installed, the header is left off rather than sent empty.
  EXPECT_EQ(reqs[0].header("X-VLT-Installed-Build"), std::nullopt);
  EXPECT_EQ(reqs[1].path, "/" + b1.manifest_path + ".sig");
  // The signature and the chunks go without the launcher headers.
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    // Index 1 is the signature; every later request must be a chunk.
    EXPECT_TRUE(i == 1 || reqs[i].path.starts_with("/chunks/")) << reqs[i].path;
    for (const char* h : kLauncherHeaders) EXPECT_EQ(reqs[i].header(h), std::nullopt) << h;
    // The User-Agent carries the same version as X-VLT-Launcher-Version on the manifest request.
    EXPECT_EQ(reqs[i].header("User-Agent"), "VeltraneLauncher/0.1.3");
  }
}

TEST_F(UpdateGameTest, UpdatesToTheNextBuildThenIsUpToDate) {
  // old.txt is absent from build 2, so the update must remove it, which files_removed counts as 1.
  const auto b1 = publish(1, {{"game.bin", "build one"}, {"old.txt", "gone next"}});
  ASSERT_TRUE(run(offering(b1)).has_value());
  const auto b2 = publish(2, {{"game.bin", "build two, longer"}, {"new.txt", "fresh"}});
  const Catalog c2 = offering(b2);
  service_.clear_requests();

  auto r = run(c2);
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_EQ(r->plan, UpdatePlan::update(1, 2));
  ASSERT_TRUE(r->stats);
  EXPECT_EQ(r->stats->from_build, 1u);
  EXPECT_EQ(r->stats->files_removed, 1u);
  expect_files(b2);
  EXPECT_FALSE(fs::exists(game_dir() / "old.txt"));
  EXPECT_EQ(state_.highest_seen.at("irm:stable"), 2u);
  ASSERT_FALSE(service_.requests().empty());
  // With build 1 installed, the manifest request now names it.
  EXPECT_EQ(service_.requests()[0].header("X-VLT-Installed-Build"), "1");

  // Up to date: no request, no job, and the highest build seen is not touched.
  service_.clear_requests();
  // Clearing the map before the rerun shows that an up-to-date run writes nothing back to it.
  state_.highest_seen.clear();
  r = run(c2);
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_EQ(r->plan, UpdatePlan::up_to_date());
  EXPECT_EQ(r->stats, std::nullopt);
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(state_.highest_seen.empty());
}

TEST_F(UpdateGameTest, CancelledTokenStopsBeforeAnyRequest) {
  const auto b1 = publish(1, {{"game.bin", "one"}});
  CancellationToken token;
  // The token is cancelled before the call, so update_game returns cancelled without contacting
  // the service or writing the folder.
  token.cancel();
  auto r = update_game(client(), fetcher(), offering(b1), state_, "irm", "stable", game_dir(),
                       options_, false, token, silent_progress_sink());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
  EXPECT_TRUE(service_.requests().empty());
  expect_nothing_installed();
}

TEST_F(UpdateGameTest, ChannelSwitchNeedsConfirmation) {
  const auto stable = publish(1, {{"game.bin", "stable build"}});
  ASSERT_TRUE(run(offering(stable)).has_value());
  const auto alpha = publish(3, {{"game.bin", "alpha build"}}, "alpha");
  auto game = test::game_offering(stable);
  // The catalogue offers build 3 on alpha next to build 1 on stable, which is the channel
  // installed.
  game.channels["alpha"].latest = alpha;
  const Catalog c = catalog({game});
  service_.clear_requests();

  auto r = run(c, "alpha");
  ASSERT_FALSE(r.has_value());
  // Without confirm the switch stops before any request, and the stable files stay in place.
  EXPECT_EQ(r.error(), CoreError(ErrorKind::other, "switching channel needs confirmation"));
  EXPECT_TRUE(service_.requests().empty());
  expect_files(stable);

  r = run(c, "alpha", true);
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_EQ(r->plan, UpdatePlan::switch_channel("stable", 1, 3));
  expect_files(alpha);
  // After the switch, the manifest request names the new channel but still reports build 1 from
  // stable as installed.
  EXPECT_EQ(service_.requests().at(0).header("X-VLT-Channel"), "alpha");
  EXPECT_EQ(service_.requests().at(0).header("X-VLT-Installed-Build"), "1");
  // Each channel keeps its own highest build: stable's 1 stays and alpha's 3 is added.
  EXPECT_EQ(state_.highest_seen,
            (std::map<std::string, std::uint64_t>{{"irm:alpha", 3}, {"irm:stable", 1}}));
}

TEST_F(UpdateGameTest, RefusalsOfTheOfferMakeNoRequest) {
  const auto b3 = publish(3, {{"game.bin", "three"}});

  // Build 5 was already seen on this channel, so an offer of 3 is a downgrade.
  state_.highest_seen["irm:stable"] = 5;
  auto r = run(offering(b3));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError(ErrorKind::downgrade, "catalog offers 3, but 5 was already seen"));

  state_.highest_seen.clear();
  // Here the offered build itself is withdrawn.
  r = run(offering(b3, {3}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::withdrawn(3));

  auto invite = test::game_offering(b3);
  // Invite-only access is refused with kind other; the message text is not pinned.
  invite.access = "invite";
  r = run(catalog({invite}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::other);

  auto other = test::game_offering(b3);
  // This catalogue holds a game, but not "irm".
  other.id = "other-game";
  r = run(catalog({other}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError(ErrorKind::badFormat, "the catalog has no game irm"));

  // None of the four refusals reached the service, wrote files or recorded a build.
  EXPECT_TRUE(service_.requests().empty());
  expect_nothing_installed();
  EXPECT_TRUE(state_.highest_seen.empty());
}

TEST_F(UpdateGameTest, MovesOffAWithdrawnBuild) {
  const auto b2 = publish(2, {{"game.bin", "bad build"}});
  ASSERT_TRUE(run(offering(b2)).has_value());
  const auto b1 = publish(1, {{"game.bin", "good build"}});

  // Build 2 is installed and seen, so offering 1 on its own is a downgrade.
  auto r = run(offering(b1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError(ErrorKind::downgrade, "catalog offers 1, but 2 was already seen"));

  // Once 2 is withdrawn, going back to 1 is allowed as a rollback.
  r = run(offering(b1, {2}));
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_EQ(r->plan, UpdatePlan::rollback(2, 1));
  expect_files(b1);
  // The rollback does not lower highest_seen: it stays at 2.
  EXPECT_EQ(state_.highest_seen.at("irm:stable"), 2u);
}

TEST_F(UpdateGameTest, DevManifestsNeedTheDevKey) {
  test::BuildRecipe recipe;
  recipe.game_id = "irm";
  recipe.channel = "dev";
  recipe.build_id = 4;
  recipe.files = {{"game.bin", "dev build"}};
  const auto dev = publisher_.publish_build(recipe);
  auto r = run(offering(dev), "dev");
  ASSERT_THAT(r, test::Succeeded());
  expect_files(dev);

  // The release key does not sign for "dev", nor the dev key for any other channel.
  recipe.build_id = 5;
  recipe.sign_with = KeyRole::release;
  // Build 5 on dev signed with the release key is refused as tampered.
  r = run(offering(publisher_.publish_build(recipe)), "dev");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::tampered);

  // "Dev" differs from "dev" only in case; even signed with the dev key it is refused, so the
  // channel name must match exactly. confirm is passed because this counts as a switch away from
  // the installed "dev".
  recipe.channel = "Dev";
  recipe.sign_with = KeyRole::dev;
  r = run(offering(publisher_.publish_build(recipe)), "Dev", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::tampered);
  // Neither refusal disturbs the installed build 4.
  expect_files(dev);
}

TEST_F(UpdateGameTest, ManifestThatFailsItsChecksInstallsNothing) {
  const auto b1 = publish(1, {{"game.bin", "payload"}});
  struct Case {
    const char* name;
    std::function<Catalog()> setup;
    CoreError expected;
  };
  const Case cases[] = {
      {"digest in upper case",
       [&] {
         auto b = b1;
         // Upper-casing the hex digest in the catalogue makes it differ from the manifest's
         // digest, so the hash comparison is case-sensitive.
         std::ranges::transform(b.manifest_sha256, b.manifest_sha256.begin(),
                                [](char c) { return static_cast<char>(std::toupper(c)); });
         return offering(b);
       },
       CoreError(ErrorKind::tampered, "manifest hash does not match the catalog")},
      {"signature of other bytes",
       [&] {
         // This replaces the manifest's signature on the service with a release-key signature over
         // other bytes; it stays there for later cases unless they restore it.
         publisher_.put(b1.manifest_path + ".sig", publisher_.release_key().sign("other bytes"));
         return offering(b1);
       },
       CoreError(ErrorKind::tampered, "")},
      {"build other than the catalogue's",
       [&] {
         // The genuine signature goes back, undoing the previous case, so only the build number
         // differs here.
         publisher_.put(b1.manifest_path + ".sig", b1.signature_bytes);
         auto b = b1;
         // The catalogue claims build 2 for a manifest that says 1; the error names both
         // identities as game/channel/build.
         b.build_id = 2;
         return offering(b);
       },
       CoreError(ErrorKind::tampered, "manifest identity mismatch (irm/stable/1 vs irm/stable/2)")},
  };
  // Cases run in order and share the publisher, which is why the third case restores the
  // signature.
  for (const auto& c : cases) {
    const Catalog cat = c.setup();
    service_.clear_requests();
    auto r = run(cat);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.expected.kind()) << c.name;
    // An empty expected text means only the error kind is compared.
    if (!c.expected.text().empty()) {
      EXPECT_EQ(r.error(), c.expected) << c.name;
    }
    // Failing checks stop before any chunk is fetched, though the manifest and its signature may
    // still be requested.
    EXPECT_EQ(chunk_requests(), 0u) << c.name;
    expect_nothing_installed();
    EXPECT_TRUE(state_.highest_seen.empty()) << c.name;
  }
}

TEST_F(UpdateGameTest, ManifestForANewerLauncherInstallsNothing) {
  test::BuildRecipe recipe;
  recipe.game_id = "irm";
  recipe.build_id = 1;
  recipe.files = {{"game.bin", "payload"}};
  // This is above the 0.1.3 the launcher reports in its headers, so the manifest is refused before
  // any chunk is fetched.
  recipe.min_launcher_version = "9.0.0";
  auto r = run(offering(publisher_.publish_build(recipe)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::launcherTooOld);
  EXPECT_EQ(chunk_requests(), 0u);
  expect_nothing_installed();
}

TEST_F(UpdateGameTest, FailedJobLeavesHighestSeenUnchanged) {
  const auto b1 = publish(1, {{"game.bin", "one"}});
  ASSERT_TRUE(run(offering(b1)).has_value());
  const auto b2 = publish(2, {{"game.bin", "two"}});
  // Reporting zero free bytes makes the update job fail with diskFull; build 1 stays installed and
  // highest_seen is not raised to 2.
  options_.free_bytes_override = 0;
  auto r = run(offering(b2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::diskFull);
  EXPECT_EQ(state_.highest_seen.at("irm:stable"), 1u);
  expect_files(b1);
}

TEST_F(UpdateGameTest, CatalogPreserveGlobsKeepSaves) {
  const auto b1 = publish(1, {{"game.bin", "one"}, {"saves/slot1.sav", "progress"}});
  auto game = test::game_offering(b1);
  // The glob covers saves/, so the save missing from build 2 is kept and not counted as removed.
  game.preserve = {"saves/**"};
  ASSERT_TRUE(run(catalog({game})).has_value());
  const auto b2 = publish(2, {{"game.bin", "two"}});
  game = test::game_offering(b2);
  game.preserve = {"saves/**"};
  auto r = run(catalog({game}));
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_EQ(r->stats->files_removed, 0u);
  EXPECT_EQ(test::read_text(game_dir() / "saves/slot1.sav"), "progress");
}

// Verify finds what was changed, and a repair through the install job with
// those files forced rewrites exactly them.
TEST_F(UpdateGameTest, VerifyAndRepairRewriteExactlyTheBadFiles) {
  // Of these five files, two get damaged, one is deleted, and game.bin and readme.txt are left
  // alone.
  const auto b1 = publish(1, {{"game.bin", "the game itself"},
                              {"data/Flipped.pak", "sixteen bytes!!!"},
                              {"data/short.pak", "cut short here"},
                              {"data/gone.pak", "deleted"},
                              {"readme.txt", "left alone"}});
  ASSERT_TRUE(run(offering(b1)).has_value());
  // The length stays the same with one byte changed, so only a content check can catch it.
  test::write_text(game_dir() / "data/Flipped.pak", "sixteen bytes!?!");
  test::write_text(game_dir() / "data/short.pak", "cut");
  fs::remove(game_dir() / "data/gone.pak");
  // readme.txt's inode is recorded now, so the repair can be shown to leave that file in place
  // rather than rewrite it.
  struct stat before {};
  ASSERT_EQ(::stat((game_dir() / "readme.txt").c_str(), &before), 0);

  auto report = verify_install_files(game_dir(), silent_progress_sink(), CancellationToken{});
  ASSERT_THAT(report, test::Succeeded());
  // Paths are relative to the game folder and come in the order shown.
  EXPECT_THAT(report->damaged, ElementsAre("data/Flipped.pak", "data/short.pak"));
  EXPECT_THAT(report->missing, ElementsAre("data/gone.pak"));
  EXPECT_EQ(report->file_count, 5u);

  JobOptions repair = options_;
  // Both damaged and missing files go into force_rewrite.
  for (const auto& p : report->damaged) repair.force_rewrite.insert(p);
  for (const auto& p : report->missing) repair.force_rewrite.insert(p);
  auto installed = read_installed_state(game_dir());
  ASSERT_TRUE(installed && *installed);
  // The manifest and signature come from the copies kept under .vlt in the game folder, so the
  // repair needs no catalogue.
  const std::string manifest_bytes = test::read_text(game_dir() / ".vlt/manifest.json");
  const std::string signature_bytes = test::read_text(game_dir() / ".vlt/manifest.json.sig");
  service_.clear_requests();
  auto stats =
      run_install_job(fetcher(), game_dir(), (*installed)->manifest, manifest_bytes,
                      signature_bytes, repair, silent_progress_sink(), CancellationToken{});
  ASSERT_THAT(stats, test::Succeeded());
  // Written are the three forced files; unchanged are game.bin and readme.txt.
  EXPECT_EQ(stats->files_written, 3u);
  EXPECT_EQ(stats->files_unchanged, 2u);
  expect_files(b1);
  struct stat after {};
  ASSERT_EQ(::stat((game_dir() / "readme.txt").c_str(), &after), 0);
  // The same inode shows readme.txt was not replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);

  report = verify_install_files(game_dir(), silent_progress_sink(), CancellationToken{});
  ASSERT_THAT(report, test::Succeeded());
  EXPECT_TRUE(report->damaged.empty());
  EXPECT_TRUE(report->missing.empty());
}

}  // namespace
}  // namespace vlt::core
