/*
 * Gives the game list from the loaded catalogue, or else from the embedded seed catalogue.
 * Built-in requirement estimates are matched to seed entries by game id.
 */
#include "app/game_list.hpp"

#include <array>

#include "core/json/json.hpp"
#include "core/sysreq.hpp"

namespace vlt::embedded {
extern const std::string_view seed_catalog_json;
extern const std::string_view irm_estimate_json;
extern const std::string_view scrapwell_estimate_json;
}  // namespace vlt::embedded

namespace vlt::app {
namespace {

std::vector<core::GameEntry> seed_games() {
  auto root = core::json::parse(seed_catalog_json());
  const core::json::Value* games = nullptr;
  if (root) games = root->find("games");
  // Unparsable text or a missing games key hands from_value an empty Value; any conversion failure
  // yields an empty list, not an error.
  auto list =
      core::json::from_value<std::vector<core::GameEntry>>(games ? *games : core::json::Value());
  if (!list) return {};
  for (auto& game : *list) {
    // Requirements given by the seed itself are kept. Otherwise the first estimate with the game's
    // id is used, and an estimate whose text does not parse leaves the game without requirements.
    if (game.pc_requirements) continue;
    for (const auto& estimate : builtin_estimates()) {
      if (estimate.game_id != game.id) continue;
      if (auto doc = core::json::parse(estimate.document))
        game.pc_requirements = core::pc_requirements_from_value(*doc);
      break;
    }
  }
  return std::move(*list);
}

}  // namespace

std::string_view seed_catalog_json() { return embedded::seed_catalog_json; }

std::span<const BuiltinEstimate> builtin_estimates() {
  static const std::array<BuiltinEstimate, 2> table = {{
      {"irm", embedded::irm_estimate_json},
      {"scrapwell", embedded::scrapwell_estimate_json},
  }};
  return table;
}

std::vector<core::GameEntry> load_game_list(App& app) {
  {
    auto catalog = app.catalog.lock();
    if (*catalog) return (*catalog)->games;
  }
  return seed_games();
}

std::optional<core::GameEntry> find_game(App& app, std::string_view id) {
  for (auto& game : load_game_list(app))
    if (game.id == id) return std::move(game);
  return std::nullopt;
}

}  // namespace vlt::app
