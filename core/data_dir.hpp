#pragma once
// The root of the launcher's own files: the per-user application-data folder
// and the launcher's data folder in it. Only the environment is read.

#include <filesystem>

#include "core/platform/env.hpp"

namespace vlt::core {

// The per-user application-data folder: $XDG_DATA_HOME when it is an absolute
// path, else ~/.local/share, else the temporary folder.
std::filesystem::path local_app_data_dir(const platform::Env& env = platform::process_env());

// VLT_LAUNCHER_DATA_DIR whenever it is set, taken as it stands (an empty value
// gives the empty path: files named relative to the current folder); else the
// application-data folder joined with Veltrane/Launcher. Creates nothing.
std::filesystem::path launcher_data_dir(const platform::Env& env = platform::process_env());

// The default library folder: the application-data folder joined with
// Veltrane/Games.
std::filesystem::path default_library_dir(const platform::Env& env = platform::process_env());

}  // namespace vlt::core
