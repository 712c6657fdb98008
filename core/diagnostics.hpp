#pragma once
// The pieces of the diagnostics report that need no application state: the
// tail of the newest daily log and the clean-up of text before it leaves the
// launcher (the user's profile folder and name, key-like and mail-like
// tokens).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/platform/env.hpp"

namespace vlt::core {

inline constexpr std::string_view kRedacted = "<redacted>";
// Lines of the report's log tail.
inline constexpr std::size_t kLogTailLines = 200;
// Bytes read from the end of the newest log file at most: a log of any size
// costs no more memory than this.
inline constexpr std::uint64_t kLogTailMaxBytes = 4u << 20;

// Every occurrence of `needle` (not empty) replaced, ASCII letters compared
// without regard to case; matches do not overlap.
std::string replace_case_insensitive(std::string_view text, std::string_view needle,
                                     std::string_view replacement);

// The profile folder (USERPROFILE, else HOME) in both slash forms becomes
// "$HOME" (the Linux name of the home), the user name (USERNAME, else USER) "<user>" when it has at
// least 3 bytes, then every token (split at white space, '"' and ',') that
// looks like a key (32 bytes or more of ASCII letters, digits and "+/-=_") or
// like a mail address (an "@" after its first character and a ".") becomes
// "<redacted>".
std::string redact_report(std::string_view report, const platform::Env& env);

// The last `lines` lines of the greatest-named entry of `logs_dir`, joined by
// line feeds without a final one; empty when the folder cannot be listed or
// the entry is not a regular file (a link is not followed) or cannot be read
// as UTF-8 text. Only the last `max_bytes` of the
// file are read, cut at a line start.
std::string read_log_tail(const std::filesystem::path& logs_dir, std::size_t lines = kLogTailLines,
                          std::uint64_t max_bytes = kLogTailMaxBytes);

}  // namespace vlt::core
