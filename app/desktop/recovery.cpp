#include "app/desktop/recovery.hpp"

#include <exception>

#include "core/engine/journal.hpp"
#include "core/folders.hpp"
#include "core/log/log.hpp"

namespace vlt::app {

void recover_interrupted_commits(const core::Settings& settings,
                                 std::span<const std::string> game_ids) {
  for (const auto& id : game_ids) {
    // Whatever one game folder holds, the start goes on with the next game.
    try {
      const auto dir = core::game_install_dir(settings, id);
      if (!dir) continue;
      // Under the folder lock; a folder another process holds is its to recover.
      const auto recovered = core::recover_at_start(*dir);
      if (!recovered)
        log::warn("vlt_launcher", "recovering an interrupted update of {} failed: {}", id,
                  recovered.error().text());
      else if (*recovered == core::StartRecovery::recovered)
        log::warn("vlt_launcher", "recovered an interrupted update of {}", id);
    } catch (const std::exception& e) {
      log::warn("vlt_launcher", "recovering an interrupted update of {} failed: {}", id, e.what());
    }
  }
}

}  // namespace vlt::app
