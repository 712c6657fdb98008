#pragma once
// Small text helpers shared by the core: ASCII case, quoting for messages and
// escaping for log lines.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vlt::core {

std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Decodes one UTF-8 character at `pos`, advancing it. Returns nothing (and
// advances by one byte) on an invalid sequence.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos);
bool is_valid_utf8(std::string_view s);

// The quoted form used in messages: "..." with \\ \" \t \r \n \0 escaped and
// invisible or unassigned characters written as \u{hex}. Invalid UTF-8 bytes
// are written as \x{hex}.
std::string quote_text(std::string_view s);

// Makes outside text safe for one log line: control characters (C0, DEL, C1)
// become \n, \r, \t or \u{hex}; everything else is unchanged.
std::string escape_control(std::string_view s);

// A path as UTF-8 text, each invalid byte replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace vlt::core
