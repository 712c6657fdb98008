// The headless update run of the daily timer, end to end against the HTTPS
// test service with a published game.

#include <gtest/gtest.h>

#include "app/desktop/headless.hpp"
#include "core/client/catalog_fetch.hpp"
#include "core/client/update.hpp"
#include "core/installed.hpp"
#include "core/log/log.hpp"
#include "core/platform/fs.hpp"
#include "core/state.hpp"
#include "tests/support/fake_timer.hpp"
#include "tests/support/publisher.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_service.hpp"

namespace vlt::test {
namespace {

namespace fs = std::filesystem;
using vlt::log::Level;

// Log target that the assertions filter on; messages the run logs under any other target are not
// checked.
constexpr std::string_view kTarget = "vlt_launcher::background";

struct HeadlessUpdateTest : ::testing::Test {
  // The member order (tmp, then publisher, then service) matters here: publisher and service are
  // built from tmp, so tmp must be constructed first.
  HeadlessUpdateTest() : publisher(tmp / "service") {
    service.serve_folder(publisher.root());
    settings = core::default_settings(core::platform::MapEnv{});
    settings.consent.accepted_version = 1;
    settings.update_when_closed = true;
    settings.library_dir = (tmp / "Games").string();
    settings.base_url = service.base_url();
    settings.games["irm"] = {"stable", true, ""};
    // The fetcher gets the fake timer, so a wait between retries runs the hook that
    // UpdatesTheGameAndMergesStateSavedMeanwhile installs with set_on_sleep.
    auto f = core::build_http_client(service.net_config(), timer);
    EXPECT_TRUE(f.has_value());
    fetcher = *f;
  }

  // Build 1 installed, build 2 offered by the catalogue of sequence 2.
  void install_then_offer_update() {
    auto b1 = publisher.publish_build(small_recipe(1, {{"game.bin", "first build"}}));
    auto first = publisher.publish_catalog({1, "t", std::nullopt, {game_offering(b1)}});
    auto catalog =
        core::parse_signed_catalog(first.bytes, first.signature_bytes, publisher.trusted_keys(), 0);
    ASSERT_TRUE(catalog);
    // The install writes into an in-memory scratch state, so data_dir gets no state.json;
    // CatalogueFailureExitsWithOneAndLeavesStateAlone relies on this.
    core::LauncherState scratch;
    auto client = core::make_client_info(fetcher, publisher.trusted_keys(), "", "");
    ASSERT_TRUE(core::update_game(client, fetcher, *catalog, scratch, "irm", "stable", game_dir(),
                                  core::default_job_options(), false, {},
                                  core::silent_progress_sink()));
    b2 = publisher.publish_build(small_recipe(2, {{"game.bin", "second build"}}));
    // Publishing sequence 2 replaces the catalog.json that the service hands to the run.
    publisher.publish_catalog({2, "t", std::nullopt, {game_offering(b2)}});
    // Drops the install's own requests, so the tests count only what the run asks for.
    service.clear_requests();
  }

  // The hour is passed in, so a test can place the run inside or outside the quiet hours; the
  // default of 12 lies outside 23–7.
  int run(int hour = 12) {
    return app::run_background_update(data_dir(), settings, hour, fetcher,
                                      publisher.trusted_keys());
  }
  fs::path data_dir() const { return tmp / "data"; }
  fs::path game_dir() const { return tmp / "Games/irm"; }
  std::uint64_t installed_build() const {
    auto installed = core::read_installed_state(game_dir());
    // Gives 0 both when the read fails and when nothing is installed, so either case shows up as a
    // mismatch against 1 or 2.
    return installed && *installed ? (*installed)->state.build_id : 0;
  }

  TempDir tmp;
  Publisher publisher;
  TestService service;
  std::shared_ptr<FakeNetTimer> timer = std::make_shared<FakeNetTimer>();
  core::Settings settings;
  core::Fetcher fetcher;
  PublishedBuild b2;
  log::Capture logs;
};

TEST_F(HeadlessUpdateTest, GatesEndTheRunWithoutARequest) {
  install_then_offer_update();
  struct Case {
    std::string name;
    std::uint32_t consent;
    bool offline, update_when_closed;
    int hour;
  } cases[] = {
      {"no consent", 0, false, true, 12},
      {"offline", 1, true, true, 12},
      {"updateWhenClosed off", 1, false, false, 12},
      {"quiet hours across midnight at 04:00", 1, false, true, 4},
  };
  // The window 23 to 7 wraps past midnight: the hour 4 falls inside it and 12 does not, so only
  // the last case is stopped by it.
  settings.quiet_hours = {true, 23, 7};
  settings.background_download = false;  // plays no part
  for (const auto& c : cases) {
    settings.consent.accepted_version = c.consent;
    settings.offline_mode = c.offline;
    settings.update_when_closed = c.update_when_closed;
    // A gate that ends the run counts as success, so every case exits with 0.
    EXPECT_EQ(run(c.hour), 0) << c.name;
  }
  // This is checked only after all four cases, which proves that none of them sent any request.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(installed_build(), 1u);
}

TEST_F(HeadlessUpdateTest, UpdatesTheGameAndMergesStateSavedMeanwhile) {
  install_then_offer_update();
  // The open launcher saves its state while the run fetches the catalogue.
  service.script("catalog.json",
                 {status_answer(503),
                  ok(core::platform::read_file(publisher.root() / "catalog.json").value())});
  core::LauncherState before;
  before.catalog_sequence = 1;
  before.highest_seen["irm:stable"] = 1;
  ASSERT_TRUE(core::save_json_atomic(data_dir() / "state.json", before));
  // The first catalogue answer is a 503, so the run waits before it retries; this hook rewrites
  // state.json during that wait, between the run's read of the state and its write.
  timer->set_on_sleep([&](std::chrono::nanoseconds) {
    core::LauncherState meanwhile = before;
    meanwhile.notified["scr"] = 5;
    meanwhile.highest_seen["scr:stable"] = 9;
    meanwhile.update_when_closed = {"scr"};
    ASSERT_TRUE(core::save_json_atomic(data_dir() / "state.json", meanwhile));
  });

  EXPECT_EQ(run(), 0);
  EXPECT_EQ(installed_build(), 2u);
  EXPECT_EQ(read_text(game_dir() / "game.bin"), "second build");
  EXPECT_EQ(logs.messages(Level::info, kTarget),
            std::vector<std::string>{"background update irm: Update { from: 1, to: 2 }"});
  const auto saved = core::load_launcher_state(data_dir() / "state.json");
  // Sequence 2 comes from the catalogue the run fetched, not from the state saved meanwhile.
  EXPECT_EQ(saved.catalog_sequence, 2u);
  // Each the larger of the two.
  EXPECT_EQ(saved.highest_seen,
            (std::map<std::string, std::uint64_t>{{"irm:stable", 2}, {"scr:stable", 9}}));
  // Keys that the run never touches come through unchanged from the copy saved meanwhile.
  EXPECT_EQ(saved.notified.at("scr"), 5u);
  EXPECT_EQ(saved.update_when_closed, std::vector<std::string>{"scr"});

  // Already current: UpToDate, nothing downloaded.
  logs.clear();
  service.clear_requests();
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(logs.messages(Level::info, kTarget),
            std::vector<std::string>{"background update irm: UpToDate"});
  // Only chunk paths count here: fetching the catalogue and the manifest again is allowed.
  for (const auto& r : service.requests()) EXPECT_FALSE(r.path.starts_with("/chunks/")) << r.path;
}

TEST_F(HeadlessUpdateTest, NeverSwitchesChannelAndSkipsWhatItMayNotTouch) {
  install_then_offer_update();
  auto beta = publisher.publish_build(small_recipe(3, {{"game.bin", "beta build"}}, "beta"));
  auto offer = game_offering(b2);
  offer.channels["beta"] = {beta, 0, {}};
  // "scr" is published and offered, but nothing is installed under Games/scr.
  auto other = game_offering(publisher.publish_build([] {
    auto r = small_recipe(1, {{"x.bin", "x"}});
    r.game_id = "scr";
    return r;
  }()));
  publisher.publish_catalog({3, "t", std::nullopt, {offer, other}});
  settings.games["irm"].channel = "beta";  // the player picked beta; the move needs confirmation
  settings.games["scr"] = {"stable", true, ""};  // updates itself but is not installed

  EXPECT_EQ(run(), 0);
  // Build 1 stays even though stable offers build 2: the chosen channel differs from the installed
  // one, and the run leaves irm alone.
  EXPECT_EQ(installed_build(), 1u);
  const auto warnings = logs.messages(Level::warn, kTarget);
  // Exactly one warning, and it is for irm; the uninstalled "scr" adds none under this target.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("background update irm: ")) << warnings[0];
  EXPECT_TRUE(logs.messages(Level::info, kTarget).empty());
  // The catalogue sequence is saved even when no game was updated.
  EXPECT_EQ(core::load_launcher_state(data_dir() / "state.json").catalog_sequence, 3u);
}

TEST_F(HeadlessUpdateTest, CatalogueFailureExitsWithOneAndLeavesStateAlone) {
  install_then_offer_update();
  service.script("catalog.json", status_answer(500));
  // The scripted 500 answers every catalogue request, and the run exits with 1.
  EXPECT_EQ(run(), 1);
  EXPECT_FALSE(core::platform::path_exists(data_dir() / "state.json"));
  EXPECT_EQ(installed_build(), 1u);
}

}  // namespace
}  // namespace vlt::test
