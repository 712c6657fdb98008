#include "core/ops/first_launch.hpp"

#include "core/installed.hpp"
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

  const auto vlt = game_dir / ".vlt";
  (void)platform::remove_tree(vlt / "backup");
  (void)platform::remove_file(vlt / "previous-manifest.json");
  return {};
}

}  // namespace vlt::core
