// Starting the prerequisite installers a build ships, with administrator
// rights asked of the desktop, after checking each against the installed
// manifest.

#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/game_files.hpp"
#include "core/crypto/sha256.hpp"
#include "core/folders.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace vlt::app {
namespace {

// The program that asks the desktop for the player's consent to run another
// program as administrator.
constexpr std::string_view kElevator = "pkexec";

// The installer is started as administrator from a folder the player (and
// any program of the player's) can write to: it must be the very file the
// manifest lists. Anything else reads as missing, for a repair to put back.
bool installer_intact(const InstalledGame& game, std::string_view rel) {
  const core::Manifest& manifest = game.build.manifest;
  const auto entry = std::ranges::find_if(manifest.files,
                                          [&](const core::FileEntry& f) { return f.path == rel; });
  if (entry == manifest.files.end()) return false;
  auto fd = game.opened.root.open_file(rel, O_RDONLY);
  if (!fd) return false;
  auto digest = core::sha256_fd_hex(fd->get());
  if (!digest || *digest != entry->sha256) return false;
  return make_owner_executable(fd->get()).has_value();
}

CommandReply install_prereqs(const AppHandle& h, const CommandArgs& args) {
  auto id = game_id_arg(args);
  if (!id) return id.error();
  auto game = read_installed_game(*h.app, *id);
  if (!game) return reply_error(game.error());

  for (const core::Redist& redist : game->build.manifest.requires_.redistributables) {
    auto installer = core::safe_join(game->folder, redist.installer);
    if (!installer) return reply_error(installer.error());
    if (!installer_intact(*game, redist.installer))
      return reply_other(
          fmt::format("{} is missing; run Verify and repair", core::path_to_text(*installer)));

    ProgramStart start;
    start.program = std::string(kElevator);
    start.args.push_back(installer->string());
    start.args.insert(start.args.end(), redist.args.begin(), redist.args.end());
    start.quiet = true;
    // Not waited for: the installer's outcome shows in the snapshot.
    if (auto child = h.platform->start_program(start); !child) return reply_other(child.error().text);
  }
  return reply_null();
}

}  // namespace

void register_prereqs_commands(Dispatcher& d) {
  d.add("install_prereqs", CommandMode::sync, install_prereqs);
}

}  // namespace vlt::app
