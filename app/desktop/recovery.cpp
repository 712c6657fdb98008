#include "app/desktop/recovery.hpp"

#include "core/engine/journal.hpp"
#include "core/folders.hpp"
#include "core/log/log.hpp"
#include "core/ops/lock.hpp"
#include "core/platform/fs.hpp"

namespace vlt::app {

void recover_interrupted_commits(const core::Settings& settings, std::span<const std::string> game_ids) {
  for (const auto& id : game_ids) {
    const auto dir = core::game_install_dir(settings, id);
    // Only a folder with a journal is locked, so no .vlt is made for games
    // that are not installed.
    if (!dir || !core::platform::path_exists(core::journal_path(*dir))) continue;
    auto lock = core::lock_game(*dir);
    if (!lock) continue;
    const auto recovered = core::recover_interrupted_commit(*dir);
    core::unlock_game(*lock);
    if (recovered && *recovered) log::warn("vlt_launcher", "recovered an interrupted update of {}", id);
  }
}

}  // namespace vlt::app
