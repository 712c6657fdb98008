#pragma once
// Starting a checked installer with administrator rights: pkexec, which asks
// the desktop for the player's consent, with an argument array.
//
// What runs as root must be exactly the bytes the launcher checked, with no
// path that the player's user can write between the check and the start:
// pkexec reads its program only once the prompt is answered, and the
// player's programs can write the game folder, the data folder and the
// launcher's own program folder (it is installed per user) alike. So pkexec
// starts the system's shell, a file of root's, with a fixed script given as
// an argument. The installer's bytes come on its standard input from a
// sealed memory file that no program can change any more; the script copies
// them into a fresh folder only root can reach, checks their size and
// SHA-256 again, runs them there with the installer's arguments and removes
// the folder when they end.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports.hpp"
#include "core/crypto/sha256.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/io.hpp"

namespace vlt::app::linux_forms {

inline constexpr std::string_view kElevator = "pkexec";
// The shell that runs the script as root.
inline constexpr std::string_view kRootShell = "/bin/sh";
// The folder in which the script makes its private folder.
inline constexpr std::string_view kElevatedPlace = "/var/tmp";

// The script the root shell runs; its arguments are the digest, the size,
// the installer's file name and then the installer's own arguments.
std::string_view elevated_install_script();

// The start of the installer `name` (a file name, no '/') with administrator
// rights: `input` holds its `size` bytes from the start (a sealed memory
// file), `sha256` is their digest. Standard output and error go nowhere.
ProgramStart elevated_installer_start(const core::Digest& sha256, std::uint64_t size,
                                      std::string_view name, const std::vector<std::string>& args,
                                      std::shared_ptr<const core::platform::Fd> input);

// A memory file for bytes that must not change once checked: write them,
// then seal it. Sealed, nobody (through /proc neither) can write, grow or
// shrink it, and its descriptor reads from the start.
core::platform::IoResult<core::platform::Fd> create_memory_file(std::string_view name);
core::platform::IoStatus seal_memory_file(int fd);

}  // namespace vlt::app::linux_forms
