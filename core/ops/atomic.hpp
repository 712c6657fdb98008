#pragma once
// Folder steps of the install engine: private folders and pruning of folders
// left empty. The durable writes of files are in core/durable.hpp.

#include <filesystem>

#include "core/durable.hpp"
#include "core/platform/io.hpp"

namespace vlt::core {

// Removes, bottom-up, every folder below `dir` that holds nothing but folders
// that could be removed. `dir` itself stays. Symbolic links are entries, never
// followed: a link keeps its folder, and nothing outside `dir` is touched.
void prune_empty_dirs(const std::filesystem::path& dir);

// Creates a folder only the current user can open (mode 0700), with ordinary
// missing parents. Anything already at the path is left exactly as it is.
[[nodiscard]] platform::IoResult<void> create_private_dir(const std::filesystem::path& dir);

}  // namespace vlt::core
