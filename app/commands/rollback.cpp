// Putting back the one previous build an update keeps: its files from the
// backup over the current ones, the files only the current build has
// deleted, its manifest made the installed one. Under the game-folder lock,
// and never while the game runs.

#include <fmt/format.h>

#include <string>
#include <unordered_set>

#include "app/commands.hpp"
#include "app/events.hpp"
#include "core/durable.hpp"
#include "core/folders.hpp"
#include "core/installed.hpp"
#include "core/layout.hpp"
#include "core/log/log.hpp"
#include "core/net/fetch.hpp"
#include "core/ops/game_dir.hpp"
#include "core/ops/lock.hpp"
#include "core/paths.hpp"
#include "core/platform/fs.hpp"
#include "core/text.hpp"
#include "core/timestamp.hpp"

namespace vlt::app {
namespace {

constexpr std::string_view kContext = "rollback";

core::Result<bool> present(const core::platform::Dir* dir, std::string_view rel) {
  if (dir == nullptr) return false;
  return core::entry_present(*dir, rel, kContext);
}

// Everything after the checks; the caller holds the game lock.
core::Status restore_previous(const core::InstalledBuild& current, const core::Manifest& previous,
                              std::string_view previous_bytes, const core::platform::Dir& root,
                              const core::platform::Dir& vlt) {
  const std::string backup_name = fmt::format("backup/{}", current.state.previous->build_id);
  auto backup = core::find_private_dir(vlt, backup_name, kContext);
  if (!backup) return std::unexpected(backup.error());
  const core::platform::Dir* backup_dir = *backup ? &**backup : nullptr;
  (void)vlt.remove_tree("trash");
  std::optional<core::platform::Dir> trash;

  std::unordered_set<std::string> previous_paths;
  for (const auto& file : previous.files) previous_paths.insert(core::ascii_lower(file.path));

  for (const auto& file : previous.files) {
    const std::string_view path = file.path;
    if (auto ok = core::check_relative_path(path); !ok) return ok;
    auto saved = present(backup_dir, path);
    if (!saved) return std::unexpected(saved.error());
    // Not in the backup: the update left this file as it was.
    if (!*saved) continue;
    auto there = present(&root, path);
    if (!there) return std::unexpected(there.error());
    if (*there) {
      if (!trash) {
        auto made = core::make_private_dir(vlt, "trash", kContext);
        if (!made) return std::unexpected(made.error());
        trash = std::move(*made);
      }
      if (!core::parent_of(path).empty()) (void)trash->make_dirs(core::parent_of(path));
      if (auto ok = core::rename_with_retry(root, path, *trash, path); !ok) return ok;
    }
    (void)core::make_game_dirs(root, core::parent_of(path), kContext);
    if (auto ok = core::rename_with_retry(*backup_dir, path, root, path); !ok) return ok;
  }

  for (const auto& file : current.manifest.files) {
    if (previous_paths.contains(core::ascii_lower(file.path))) continue;
    if (auto ok = core::check_relative_path(file.path); !ok) return ok;
    // Already missing is fine.
    (void)root.remove_file(file.path);
  }

  (void)vlt.remove_tree("trash");
  (void)vlt.remove_tree("backup");
  if (auto ok = core::write_file_atomic(vlt, "manifest.json", previous_bytes); !ok) return ok;
  // The previous build's signature was not kept: from here on the installed
  // manifest has none.
  (void)vlt.remove_file("manifest.json.sig");
  (void)vlt.remove_file("previous-manifest.json");

  core::InstalledState state;
  state.schema_version = 1;
  state.game_id = previous.game_id;
  state.channel = previous.channel;
  state.build_id = previous.build_id;
  state.version = previous.version;
  state.network_compat_id = previous.network_compat_id;
  state.installed_at = core::now_rfc3339();
  state.previous.reset();
  state.first_launch_ok = true;
  state.last_verified_at.reset();
  if (auto ok = core::write_installed_state(vlt, state); !ok) return ok;

  core::prune_empty_dirs(root);
  return {};
}

core::Status rollback_game(App& app, const std::string& game_id,
                           const std::filesystem::path& folder) {
  // Made as the install job makes it, so that the lock below can be taken.
  if (auto made = core::platform::make_dirs(folder); !made)
    return core::fail_io(made.error(), "create install folder");
  auto root = core::open_game_dir(folder);
  if (!root) return std::unexpected(root.error());
  auto lock = core::lock_game(*root);
  if (!lock) return std::unexpected(lock.error());
  // Released on every path below, when `lock` goes.
  if (game_running(app, game_id, folder)) return core::fail(core::ErrorKind::gameRunning);

  auto vlt = core::find_vlt_dir(*root);
  if (!vlt) return std::unexpected(vlt.error());
  if (!*vlt) return core::fail(core::ErrorKind::notInstalled);
  auto installed = core::read_installed_state(**vlt);
  if (!installed) return std::unexpected(installed.error());
  if (!*installed) return core::fail(core::ErrorKind::notInstalled);
  if (!(*installed)->state.previous)
    return core::fail(core::ErrorKind::other, "no previous version is kept");

  // One larger than any manifest is refused unread, as one that does not parse.
  auto previous_bytes = core::read_vlt_record(**vlt, core::kPreviousManifestName,
                                              core::kManifestMaxBytes, "manifest");
  if (!previous_bytes && previous_bytes.error().kind() == core::ErrorKind::badFormat)
    return std::unexpected(previous_bytes.error());
  if (!previous_bytes) return core::fail(core::ErrorKind::other, "previous manifest missing");
  auto previous = core::parse_manifest(*previous_bytes);
  if (!previous) return std::unexpected(previous.error());

  auto done = restore_previous(**installed, *previous, *previous_bytes, *root, **vlt);
  core::unlock_game(*lock);
  if (done)
    log::info("vlt_launcher::commands", "rolled back {} from build {} to {}", game_id,
              (*installed)->state.build_id, previous->build_id);
  return done;
}

CommandReply rollback(const AppHandle& h, const CommandArgs& args) {
  auto id = game_id_arg(args);
  if (!id) return id.error();
  // An uninstall does not take the game lock: it is kept out (and keeps a
  // rollback out) by this use of the folder.
  const auto use = use_game_folder(*h.app, *id);
  if (!use) return reply_error(core::CoreError(core::ErrorKind::busy));
  auto folder = core::game_install_dir(*h.app->settings.lock(), *id);
  if (!folder) return reply_error(folder.error());
  if (auto done = rollback_game(*h.app, *id, *folder); !done) return reply_error(done.error());
  emit_state_changed(h);
  return reply_null();
}

}  // namespace

void register_rollback_commands(Dispatcher& d) { d.add("rollback", CommandMode::sync, rollback); }

}  // namespace vlt::app
