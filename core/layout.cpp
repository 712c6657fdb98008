#include "core/layout.hpp"

#include <utility>

namespace vlt::core {

std::filesystem::path chunk_cache_file(const std::filesystem::path& cache_dir,
                                       std::string_view hash) {
  std::string name(hash);
  name += ".zst";
  return cache_dir / name;
}

GameLayout::GameLayout(std::filesystem::path game_dir)
    : game(std::move(game_dir)), vlt(game / kVltDirName) {}

}  // namespace vlt::core
