/*
 * Checks relative paths taken from a manifest and joins them under a root folder.
 * check_relative_path applies every textual rule: length, separators, characters, segment shape
 * and reserved names. safe_join runs that check first, appends each segment as its own path
 * element, and then confirms the result still begins with every element of the root.
 * path_text_fault and check_path_text judge other path text only for NUL bytes and UTF-8 validity.
 */
#include "core/paths.hpp"

#include <fmt/format.h>

#include <array>

#include "core/layout.hpp"
#include "core/text.hpp"

namespace vlt::core {
namespace {

// Compared with the lowercased stem of each segment, which is the text before its first dot, so
// "CON", "con.txt" and "Com1.tar.gz" are all refused.
constexpr std::array<std::string_view, 22> kReservedNames{
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// Every rejection in check_relative_path comes through here, so each one has the unsafePath kind
// and a "{quoted path}: {reason}" message.
Status refuse(std::string_view path, std::string_view reason) {
  return fail(ErrorKind::unsafePath, fmt::format("{}: {}", quote_text(path), reason));
}

// Control characters below 0x20 and from 0x7F to 0x9F, plus quote, wildcard, redirection and pipe
// characters; backslash and colon are refused earlier by the caller.
bool illegal_char(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'"' || c == U'*' || c == U'<' || c == U'>' ||
         c == U'?' || c == U'|';
}

}  // namespace

Status check_relative_path(std::string_view path) {
  // The limit counts bytes, because size() of UTF-8 text is its byte length.
  if (path.empty() || path.size() > 400) return refuse(path, "empty or too long");
  if (path.find('\\') != std::string_view::npos) return refuse(path, "backslash");
  if (path.front() == '/') return refuse(path, "absolute");
  if (path.find(':') != std::string_view::npos) return refuse(path, "colon (drive or stream)");
  // The loop has no increment of its own: decode_utf8 moves pos past each character it reads, and
  // a failed decode returns before the next pass.
  for (std::size_t pos = 0; pos < path.size();) {
    // Text from a parsed document is valid UTF-8; a stray byte is not a legal character.
    const auto c = decode_utf8(path, pos);
    if (!c || illegal_char(*c)) return refuse(path, "illegal character");
  }
  std::size_t start = 0;
  bool first = true;
  // Splits on '/' by hand; the segment with no slash after it is the last. For "a/b" this yields
  // "a", then "b", then breaks.
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Catches "a//b", a trailing "a/" and any "." or ".." step, so no segment can climb above the
    // root.
    if (seg.empty() || seg == "." || seg == "..") return refuse(path, "empty, . or .. segment");
    if (seg.back() == '.' || seg.back() == ' ') return refuse(path, "trailing dot or space");
    // When the segment has no dot, find returns npos and substr keeps the whole segment as the
    // stem.
    const std::string stem = ascii_lower(seg.substr(0, seg.find('.')));
    for (auto name : kReservedNames)
      if (stem == name) return refuse(path, "reserved device name");
    // Only the first segment is compared (ignoring case) with the launcher folder name; the same
    // name deeper in the path is allowed.
    if (first && ascii_iequals(seg, kVltDirName)) return refuse(path, "reserved launcher folder");
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::string path_text_fault(std::string_view text) {
  std::string_view why;
  // NUL is tested first, so text with both faults reports the NUL.
  if (text.find('\0') != std::string_view::npos)
    why = "it holds a NUL character";
  else if (!is_valid_utf8(text))
    why = "it is not UTF-8 text";
  else
    return {};
  return fmt::format("{} cannot be used as a path: {}", quote_text(text), why);
}

Status check_path_text(std::string_view text) {
  std::string fault = path_text_fault(text);
  if (fault.empty()) return {};
  return fail(ErrorKind::other, std::move(fault));
}

Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view path) {
  if (auto ok = check_relative_path(path); !ok) return std::unexpected(ok.error());
  std::filesystem::path out = root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const std::filesystem::path element(seg);
    // Last line of defence: only plain names are ever appended.
    if (element.has_root_path() || seg == "." || seg == ".." || seg.empty())
      return fail(ErrorKind::unsafePath, std::string(path));
    out /= element;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Walks root and out element by element, and each root element must match. With root "/games/"
  // the elements are "/", "games" and an empty last one, while out "/games/a" ends in "a"; the
  // break at the empty element keeps that from counting as a mismatch.
  auto r = root.begin();
  auto o = out.begin();
  for (; r != root.end(); ++r, ++o) {
    if (r->empty() && std::next(r) == root.end()) break;  // a root with a trailing separator
    if (o == out.end() || *r != *o) return fail(ErrorKind::unsafePath, std::string(path));
  }
  return out;
}

}  // namespace vlt::core
