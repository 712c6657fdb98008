#include "core/ops/first_launch.hpp"

#include "core/installed.hpp"
#include "core/layout.hpp"
#include "core/platform/fs.hpp"

namespace vlt::core {

Status mark_first_launch_ok(const std::filesystem::path& game_dir, bool clean_previous) {
  auto installed = read_installed_state(game_dir);
  if (!installed) return fail(installed.error());
  if (!*installed) return {};
  InstalledState state = (*installed)->state;
  state.first_launch_ok = true;
  if (auto r = write_installed_state(game_dir, state); !r) return r;
  if (!clean_previous) return {};

  auto again = read_installed_state(game_dir);
  if (!again) return fail(again.error());
  if (!*again) return {};
  state = (*again)->state;
  state.previous.reset();
  if (auto r = write_installed_state(game_dir, state); !r) return r;

  const GameLayout layout(game_dir);
  (void)platform::remove_tree(layout.backups());
  (void)platform::remove_file(layout.previous_manifest());
  return {};
}

}  // namespace vlt::core
