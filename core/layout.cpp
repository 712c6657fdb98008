/*
 * Names cached chunks by hex digest and derives the `.vlt` path from the game folder.
 */
#include "core/layout.hpp"

#include <utility>

namespace vlt::core {

std::string chunk_cache_name(const Digest& hash) { return hash.hex() + ".zst"; }

GameLayout::GameLayout(std::filesystem::path game_dir)
    : game(std::move(game_dir)), vlt(game / kVltDirName) {}

}  // namespace vlt::core
