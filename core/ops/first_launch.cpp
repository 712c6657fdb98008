/*
 * Sets the first-launch flag in the installed record and can then drop the previous build. The
 * record is rewritten without the previous build before the backup and the previous manifest are
 * deleted, and each step reads the record afresh.
 */
#include "core/ops/first_launch.hpp"

#include "core/installed.hpp"
#include "core/layout.hpp"
#include "core/ops/game_dir.hpp"

namespace vlt::core {

Status mark_first_launch_ok(const std::filesystem::path& game_dir, bool clean_previous) {
  auto installed = read_installed_state(game_dir);
  if (!installed) return fail(installed.error());
  if (!*installed) return {};
  InstalledState state = (*installed)->state;
  state.first_launch_ok = true;
  if (auto r = write_installed_state(game_dir, state); !r) return r;
  if (!clean_previous) return {};

  // Read again rather than reusing state, so the second write starts from what is on disk.
  auto again = read_installed_state(game_dir);
  if (!again) return fail(again.error());
  if (!*again) return {};
  state = (*again)->state;
  state.previous.reset();
  if (auto r = write_installed_state(game_dir, state); !r) return r;

  auto game = open_game_dir(game_dir);
  // A missing game folder or .vlt folder leaves nothing to delete and is not an error.
  if (!game) return {};
  auto vlt = find_vlt_dir(*game);
  if (!vlt || !*vlt) return {};
  (void)(*vlt)->remove_tree(kBackupName);
  (void)(*vlt)->remove_file(kPreviousManifestName);
  return {};
}

}  // namespace vlt::core
