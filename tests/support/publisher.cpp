/*
 * Fills a BuildRecipe for game irm on the given channel, with 8-byte chunks, so that short test
 * contents span several chunks.
 */
#include "tests/support/publisher.hpp"

namespace vlt::test {

BuildRecipe small_recipe(std::uint64_t build,
                         std::vector<std::pair<std::string, std::string>> files,
                         std::string channel) {
  BuildRecipe recipe;
  recipe.game_id = "irm";
  recipe.channel = std::move(channel);
  recipe.build_id = build;
  recipe.files = std::move(files);
  recipe.chunk_size = 8;
  return recipe;
}

}  // namespace vlt::test
