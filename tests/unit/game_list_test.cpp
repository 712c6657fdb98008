/*
 * Checks how the app builds its game list. Until a catalogue is loaded, the list comes from a
 * compiled-in seed catalogue, and the seed games carry built-in PC-requirement estimates. Any
 * loaded catalogue, even an empty one, replaces the seed completely. Lookups by id are exact.
 */
#include "app/game_list.hpp"

#include <gtest/gtest.h>

#include "core/log/log.hpp"
#include "core/platform/env.hpp"

namespace vlt::app {
namespace {

// The data folder does not exist, the settings come from an empty environment and the launcher
// state is empty, so no catalogue is loaded.
App make_app() {
  return App("/nonexistent", {}, core::default_settings(core::platform::MapEnv{}),
             core::LauncherState{});
}

std::vector<std::string> ids(const std::vector<core::GameEntry>& games) {
  std::vector<std::string> out;
  for (const auto& g : games) out.push_back(g.id);
  return out;
}

TEST(GameListTest, TheSeedIsCompiledInByteForByte) {
  // Pinning the size catches any change to the embedded bytes, such as a line-ending conversion.
  // The loop then checks that every LF is preceded by a CR.
  EXPECT_EQ(seed_catalog_json().size(), 3479u);
  // CR LF line ends only.
  for (std::size_t i = seed_catalog_json().find('\n'); i != std::string_view::npos;
       i = seed_catalog_json().find('\n', i + 1))
    ASSERT_EQ(seed_catalog_json()[i - 1], '\r') << i;
  // There are two estimate documents, keyed by game id, in this order.
  ASSERT_EQ(builtin_estimates().size(), 2u);
  EXPECT_EQ(builtin_estimates()[0].game_id, "irm");
  EXPECT_EQ(builtin_estimates()[0].document.size(), 1709u);
  EXPECT_EQ(builtin_estimates()[1].game_id, "scrapwell");
  EXPECT_EQ(builtin_estimates()[1].document.size(), 2213u);
}

TEST(GameListTest, WithoutACatalogueTheSeedGamesCarryTheBuiltInEstimates) {
  log::Capture capture;
  App app = make_app();
  const auto games = load_game_list(app);
  // Loading the seed logs nothing.
  EXPECT_TRUE(capture.records().empty());
  ASSERT_EQ(ids(games), (std::vector<std::string>{"irm", "scrapwell", "fathomline"}));
  for (const auto& g : games) {
    EXPECT_TRUE(g.channels.empty());
    EXPECT_EQ(g.art.screenshots.size(), 3u);
    EXPECT_EQ(g.news_feed_url, "news/" + g.id + ".json");
    EXPECT_EQ(g.links.size(), 4u);
    // The preserve pattern is built from the display name, not the id.
    EXPECT_EQ(g.preserve, std::vector<std::string>{g.display_name + "/Saved/**"});
  }
  EXPECT_EQ(games[0].display_name, "Ironmarch");
  EXPECT_EQ(games[0].default_channel, "alpha");
  EXPECT_EQ(games[0].art.cover, "art/irm/cover.jpg");
  EXPECT_EQ(games[0].system_requirements.size(), 4u);
  EXPECT_EQ(games[1].default_channel, "stable");
  EXPECT_EQ(games[2].order, 2);
  EXPECT_EQ(games[2].links.at("bugReport"), games[2].links.at("discord"));

  // The requirements are parsed from the built-in estimate document. The third seed game has no
  // document, so it gets none.
  const auto& irm = games[0].pc_requirements;
  ASSERT_TRUE(irm && irm->minimum && irm->recommended && irm->high);
  EXPECT_EQ(irm->schema_version, 1u);
  EXPECT_EQ(irm->updated_at, "2026-11-11");
  EXPECT_FALSE(irm->last_updated_for_build);
  EXPECT_TRUE(irm->minimum->estimate && irm->recommended->estimate && irm->high->estimate);
  // A range form uses both bounds. The at_least form uses only the first, and the second is 0.
  EXPECT_EQ(irm->recommended->ram, (core::Gb{core::Gb::Form::range, 16, 32}));
  EXPECT_EQ(irm->recommended->vram, (core::Gb{core::Gb::Form::at_least, 8, 0}));
  EXPECT_EQ(irm->high->storage,
            (core::Storage{std::nullopt, core::SsdNeed::recommended, "NVMe SSD"}));
  EXPECT_FALSE(irm->high->os);
  const auto& scrapwell = games[1].pc_requirements;
  ASSERT_TRUE(scrapwell && scrapwell->high);
  EXPECT_FALSE(scrapwell->minimum->storage);
  EXPECT_EQ(scrapwell->high->cpu, "AMD Ryzen 7 9700X");
  EXPECT_TRUE(scrapwell->high->notes->starts_with("The developer's PC"));
  EXPECT_FALSE(games[2].pc_requirements);
}

TEST(GameListTest, ALoadedCatalogueReplacesTheSeed) {
  App app = make_app();
  *app.catalog.lock() = core::Catalog{};
  // An empty loaded catalogue gives an empty list, with no fallback to the seed.
  EXPECT_TRUE(load_game_list(app).empty());

  core::Catalog catalog;
  for (auto [id, order] : {std::pair{"zed", 1}, {"irm", 0}}) {
    core::GameEntry g;
    g.id = id;
    g.display_name = id;
    g.order = order;
    catalog.games.push_back(g);
  }
  *app.catalog.lock() = catalog;
  const auto games = load_game_list(app);
  // Catalogue order, not `order`; no built-in estimate for a catalogue game.
  EXPECT_EQ(ids(games), (std::vector<std::string>{"zed", "irm"}));
  // A catalogue game keeps the catalogue's data only, even when a built-in estimate exists for its
  // id.
  EXPECT_FALSE(games[1].pc_requirements);
}

TEST(GameListTest, FindGameComparesIdsExactly) {
  App app = make_app();
  // With no catalogue loaded, find_game searches the seed list.
  EXPECT_EQ(find_game(app, "scrapwell")->display_name, "Scrapwell");
  EXPECT_FALSE(find_game(app, "IRM"));
  EXPECT_FALSE(find_game(app, ""));
  EXPECT_FALSE(find_game(app, "irm "));
}

}  // namespace
}  // namespace vlt::app
