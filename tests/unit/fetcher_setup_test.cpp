/*
 * Tests how the app builds and refreshes its fetcher from settings and the environment, plus small
 * helpers built on the App. build_fetcher takes the base URL from VLT_LAUNCHER_BASE_URL, else from
 * the settings, else from kBuiltInBaseUrl. A refused address is logged and replaced by the
 * built-in one. apply_settings_effects pushes a new bandwidth limit into the existing limiter, or
 * builds a new fetcher when the address changes, leaving copies already taken on the old one.
 */
#include "app/fetcher_setup.hpp"

#include <gtest/gtest.h>

#include "app/engine_context.hpp"
#include "core/folders.hpp"
#include "core/log/log.hpp"

namespace vlt::app {
namespace {

using core::platform::MapEnv;

// Returns settings with only the base URL and the bandwidth limit set, everything else default.
core::Settings settings_with(std::string base_url, std::uint64_t limit) {
  core::Settings s;
  s.base_url = std::move(base_url);
  s.bandwidth_limit = limit;
  return s;
}

TEST(BuildFetcherTest, UsesTheResolvedAddressAndTheBandwidthLimit) {
  log::Capture capture;
  const MapEnv env;
  auto f = core::build_fetcher(settings_with("https://mirror.example/v/", 500), env);
  EXPECT_EQ(f.config.base_url, "https://mirror.example/v/");
  EXPECT_EQ(f.config.bandwidth_limit, 500u);
  // The limiter starts at the settings' limit and the request counter at zero.
  EXPECT_EQ(f.limiter->bytes_per_second.load(), 500u);
  EXPECT_EQ(f.stats->requests.load(), 0u);

  const MapEnv override_env{{"VLT_LAUNCHER_BASE_URL", "https://env.example/"}};
  EXPECT_EQ(core::build_fetcher(settings_with("https://mirror.example/", 0), override_env)
                .config.base_url,
            "https://env.example/");
  // An empty base URL falls back to kBuiltInBaseUrl without logging anything.
  EXPECT_EQ(core::build_fetcher(settings_with("", 0), env).config.base_url, core::kBuiltInBaseUrl);
  EXPECT_TRUE(capture.records().empty());
}

TEST(BuildFetcherTest, ARefusedAddressFallsBackToTheBuiltInOne) {
  log::Capture capture;
  // A plain http address is refused as insecure and replaced by the built-in one, while the
  // bandwidth limit is still taken from the settings.
  auto f = core::build_fetcher(settings_with("http://127.0.0.1:8080/", 700), MapEnv{});
  EXPECT_EQ(f.config.base_url, core::kBuiltInBaseUrl);
  EXPECT_EQ(f.limiter->bytes_per_second.load(), 700u);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{
                "ERROR vlt_launcher::state: update server URL refused (Tls(\"refusing insecure "
                "update URL http://127.0.0.1:8080/\")); falling back to the default"});

  capture.clear();
  // An address without a scheme is refused as a bad format.
  f = core::build_fetcher(settings_with("updates.example", 0), MapEnv{});
  EXPECT_EQ(f.config.base_url, core::kBuiltInBaseUrl);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"ERROR vlt_launcher::state: update server URL refused "
                                     "(BadFormat(\"bad base URL updates.example\")); falling "
                                     "back to the default"});
}

TEST(ApplySettingsEffectsTest, ALimitChangeKeepsTheFetcherAndReachesRunningCopies) {
  const MapEnv env;
  App app("/nonexistent", {}, settings_with("https://a.example/", 100), core::LauncherState{},
          std::nullopt, core::build_fetcher(settings_with("https://a.example/", 100), env));
  // A copy taken as a running job would hold it, to check what a settings change does to it.
  const core::Fetcher running = *app.fetcher.lock();
  app.settings.lock()->bandwidth_limit = 2000;
  apply_settings_effects(app, env);
  const core::Fetcher held = *app.fetcher.lock();
  // With only the limit changed, the client and limiter stay the same objects, which is why the
  // copy taken earlier also sees 2000.
  EXPECT_EQ(held.client, running.client);
  EXPECT_EQ(held.limiter, running.limiter);
  EXPECT_EQ(running.limiter->bytes_per_second.load(), 2000u);
  // The config keeps the limit it was built with.
  EXPECT_EQ(held.config.bandwidth_limit, 100u);
}

TEST(ApplySettingsEffectsTest, ANewAddressReplacesTheHeldFetcherOnly) {
  const MapEnv env;
  App app("/nonexistent", {}, settings_with("https://a.example/", 100), core::LauncherState{},
          std::nullopt, core::build_fetcher(settings_with("https://a.example/", 100), env));
  const core::Fetcher running = *app.fetcher.lock();
  {
    auto s = app.settings.lock();
    s->base_url = "https://b.example/";
    s->bandwidth_limit = 300;
  }
  apply_settings_effects(app, env);
  const core::Fetcher held = *app.fetcher.lock();
  EXPECT_EQ(held.config.base_url, "https://b.example/");
  // A new address builds a new client and limiter, and the copy taken earlier keeps its old
  // address and its limit of 100.
  EXPECT_NE(held.client, running.client);
  EXPECT_NE(held.limiter, running.limiter);
  EXPECT_EQ(held.limiter->bytes_per_second.load(), 300u);
  EXPECT_EQ(running.config.base_url, "https://a.example/");
  EXPECT_EQ(running.limiter->bytes_per_second.load(), 100u);

  // The environment's address wins over the settings, as at start.
  const MapEnv override_env{{"VLT_LAUNCHER_BASE_URL", "https://c.example/"}};
  apply_settings_effects(app, override_env);
  EXPECT_EQ(app.fetcher.lock()->config.base_url, "https://c.example/");
}

TEST(ClientInfoFromAppTest, TakesACopyOfTheHeldFetcherAndTheInstallId) {
  const MapEnv env;
  auto settings = settings_with("https://a.example/", 0);
  settings.install_id = "00ff";
  core::TrustedKey key;
  key.key_id = "release-2026a";
  App app("/nonexistent", {key}, settings, core::LauncherState{}, std::nullopt,
          core::build_fetcher(settings, env));
  // The OS text passed in is used unchanged, and the fetcher in the result shares its client with
  // the one the app holds.
  const auto info = client_info_from_app(app, "Linux 6.1.0-test");
  EXPECT_EQ(info.fetcher.client, app.fetcher.lock()->client);
  EXPECT_EQ(info.trusted_keys, std::vector<core::TrustedKey>{key});
  EXPECT_EQ(info.launcher_version, "0.1.3");
  EXPECT_EQ(info.install_id, "00ff");
  EXPECT_EQ(info.os, "Linux 6.1.0-test");
  EXPECT_TRUE(os_description().starts_with("Linux "));
}

TEST(JobOptionsFromSettingsTest, OnlyThePauseOnMeteredFlagComesFromTheSettings) {
  auto settings = settings_with("https://a.example/", 0);
  settings.pause_on_metered = false;
  App app("/nonexistent", {}, settings, core::LauncherState{}, std::nullopt,
          core::build_fetcher(settings, MapEnv{}));
  // The expected options are the defaults with only pause_on_metered taken from the settings. With
  // the flag true, they equal the defaults.
  core::JobOptions want = core::default_job_options();
  want.pause_on_metered = false;
  EXPECT_EQ(job_options_from_settings(app), want);
  app.settings.lock()->pause_on_metered = true;
  EXPECT_EQ(job_options_from_settings(app), core::default_job_options());
}

TEST(OtherErrorTest, KindOtherWithTheTextTwice) {
  EXPECT_EQ(other_error("unknown channel"),
            (core::ErrorInfo{"other", "unknown channel", "unknown channel", false}));
}

}  // namespace
}  // namespace vlt::app
