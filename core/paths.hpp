#pragma once
// The rules a relative path from a manifest must pass, and the one way such a
// path becomes a path on disk.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace vlt::core {

// Nothing, or unsafePath with "{quoted path}: {reason}".
[[nodiscard]] Status check_relative_path(std::string_view path);

// Why a folder or file path given as text (a setting, a command's argument)
// cannot name anything on disk: it holds a NUL character, at which every
// file call would cut it short, or it is not UTF-8 text. Empty when it can.
// The message names the text: "{quoted text} cannot be used as a path: {why}".
[[nodiscard]] std::string path_text_fault(std::string_view text);

// Nothing, or kind other with the message of path_text_fault.
[[nodiscard]] Status check_path_text(std::string_view text);

// Root joined with each segment of a checked relative path. Touches nothing on disk.
[[nodiscard]] Result<std::filesystem::path> safe_join(const std::filesystem::path& root,
                                                      std::string_view path);

}  // namespace vlt::core
