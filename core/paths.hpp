#pragma once
// The rules a relative path from a manifest must pass, and the one way such a
// path becomes a path on disk.

#include <filesystem>
#include <string_view>

#include "core/errors.hpp"

namespace vlt::core {

// Nothing, or unsafePath with "{quoted path}: {reason}".
[[nodiscard]] Status check_relative_path(std::string_view path);

// Root joined with each segment of a checked relative path. Touches nothing on disk.
[[nodiscard]] Result<std::filesystem::path> safe_join(const std::filesystem::path& root,
                                                      std::string_view path);

}  // namespace vlt::core
