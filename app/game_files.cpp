/*
 * Reads an installed game in three checked steps: the install folder from the settings, the opened
 * game folder, and the installed build. It also adds the owner's execute bit through an open
 * descriptor.
 */
#include "app/game_files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/folders.hpp"

namespace vlt::app {

core::Result<InstalledGame> read_installed_game(App& app, std::string_view game_id) {
  auto folder = core::game_install_dir(*app.settings.lock(), game_id);
  if (!folder) return std::unexpected(folder.error());
  auto game = core::find_game_folder(*folder);
  if (!game) return std::unexpected(game.error());
  // Each lookup tells failure, which is passed on, from absence, an empty value, which becomes
  // notInstalled.
  if (!*game) return core::fail(core::ErrorKind::notInstalled);
  auto build = core::read_installed_state((*game)->vlt);
  if (!build) return std::unexpected(build.error());
  if (!*build) return core::fail(core::ErrorKind::notInstalled);
  return InstalledGame{std::move(*folder), std::move(**game), std::move(**build)};
}

core::platform::IoResult<void> make_owner_executable(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(core::platform::last_io_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(core::platform::io_error_from_errno(EACCES));
  if ((st.st_mode & S_IXUSR) != 0) return {};
  // Keeps the permission and special bits (07777) and adds only S_IXUSR; for example, 0644 becomes
  // 0744.
  if (::fchmod(fd, (st.st_mode & 07777) | S_IXUSR) != 0)
    return std::unexpected(core::platform::last_io_error());
  return {};
}

}  // namespace vlt::app
