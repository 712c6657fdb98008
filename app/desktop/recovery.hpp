#pragma once
// The start-up recovery of commits interrupted by a crash or power loss.

#include <span>
#include <string>

#include "core/settings.hpp"

namespace vlt::app {

// For each game in order: when its folder holds a journal, takes the game
// lock, rolls the interrupted commit back and releases the lock. A folder
// whose lock is held elsewhere (a background update run committing to it) is
// skipped, like a journal that cannot be read or rolled back: the next job on
// that game meets it again. Each rollback logs "recovered an interrupted
// update of {}" (warning, target vlt_launcher); each failure, an exception
// included, "recovering an interrupted update of {} failed: {}", and nothing
// in one game's folder stops the others or the start.
void recover_interrupted_commits(const core::Settings& settings,
                                 std::span<const std::string> game_ids);

}  // namespace vlt::app
