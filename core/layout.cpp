#include "core/layout.hpp"

#include <utility>

namespace vlt::core {

std::string chunk_cache_name(std::string_view hash) {
  std::string name(hash);
  name += ".zst";
  return name;
}

GameLayout::GameLayout(std::filesystem::path game_dir)
    : game(std::move(game_dir)), vlt(game / kVltDirName) {}

}  // namespace vlt::core
