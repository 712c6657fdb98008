// Starting the prerequisite installers a build ships, with administrator
// rights asked of the desktop, each only as the very bytes the installed
// manifest lists.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "app/game_files.hpp"
#include "app/linux/elevated.hpp"
#include "core/crypto/sha256.hpp"
#include "core/paths.hpp"
#include "core/platform/fs.hpp"
#include "core/text.hpp"

namespace vlt::app {
namespace {

struct CheckedInstaller {
  const core::FileEntry* entry = nullptr;
  std::shared_ptr<const core::platform::Fd> bytes;  // sealed, read from the start
};

// The installer runs as administrator, and the game folder it lies in can be
// written by the player and any program of the player's: it is read once,
// no further than the manifest's size, into a memory file that is sealed
// before the digest is compared, so that what starts is what was checked.
// Nothing when the installer is not the file the manifest lists (it reads as
// missing, for a repair to put back); a file of another size is not read.
core::Result<std::optional<CheckedInstaller>> check_installer(const InstalledGame& game,
                                                              std::string_view rel) {
  const core::Manifest& manifest = game.build.manifest;
  const auto entry =
      std::ranges::find_if(manifest.files, [&](const core::FileEntry& f) { return f.path == rel; });
  if (entry == manifest.files.end()) return std::nullopt;
  auto source = game.opened.root.open_file(rel, O_RDONLY);
  if (!source) return std::nullopt;
  struct stat st {};
  if (::fstat(source->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != entry->size)
    return std::nullopt;

  auto memory = linux_forms::create_memory_file("veltrane-prereq");
  if (!memory) return core::fail_io(memory.error(), "copy installer");
  core::Sha256 digest;
  std::string buffer(std::min<std::uint64_t>(entry->size, 1 << 20), '\0');
  for (std::uint64_t left = entry->size; left > 0;) {
    const ssize_t got =
        ::read(source->get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), left));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;  // unreadable, or shorter than listed
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    digest.update(chunk);
    if (auto w = core::platform::write_all(memory->get(), chunk); !w)
      return core::fail_io(w.error(), "copy installer");
    left -= chunk.size();
  }
  if (auto sealed = linux_forms::seal_memory_file(memory->get()); !sealed)
    return core::fail_io(sealed.error(), "copy installer");
  if (digest.finish() != entry->sha256) return std::nullopt;
  return CheckedInstaller{&*entry, std::make_shared<const core::platform::Fd>(std::move(*memory))};
}

// Asynchronous: an installer may be large, and reading and hashing it must
// not hold the window.
CommandReply install_prereqs(const AppHandle& h, const CommandArgs& args) {
  auto id = game_id_arg(args);
  if (!id) return id.error();
  const auto use = use_game_folder(*h.app, *id);
  if (!use) return reply_error(core::CoreError(core::ErrorKind::busy));
  auto game = read_installed_game(*h.app, *id);
  if (!game) return reply_error(game.error());

  for (const core::Redist& redist : game->build.manifest.requires_.redistributables) {
    auto installer = core::safe_join(game->folder, redist.installer);
    if (!installer) return reply_error(installer.error());
    auto checked = check_installer(*game, redist.installer);
    if (!checked) return reply_error(checked.error());
    if (!*checked)
      return reply_other(
          fmt::format("{} is missing; run Verify and repair", core::path_to_text(*installer)));

    // Not waited for: the installer's outcome shows in the snapshot.
    auto child = h.platform->start_program(linux_forms::elevated_installer_start(
        (*checked)->entry->sha256, (*checked)->entry->size, core::name_of(redist.installer),
        redist.args, (*checked)->bytes));
    if (!child) return reply_other(child.error().text);
  }
  return reply_null();
}

}  // namespace

void register_prereqs_commands(Dispatcher& d) {
  d.add("install_prereqs", CommandMode::async, install_prereqs);
}

}  // namespace vlt::app
