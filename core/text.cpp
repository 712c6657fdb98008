/*
 * Provides ASCII case helpers, a strict one-character UTF-8 decoder, and escaping built on that
 * decoder. escape_each walks the text with decode_utf8, writes each undecodable byte as \x{hex},
 * and lets a lambda from the caller choose an escape for each decoded character. quote_text
 * escapes quotes, backslashes, common controls and the characters that needs_unicode_escape flags
 * by glib category or by the grapheme-extend list. escape_control escapes only control characters
 * and the line and paragraph separators. path_to_text uses the same decoder but puts a replacement
 * sequence in place of each invalid byte.
 */
#include "core/text.hpp"

#include <fmt/format.h>
#include <glib.h>

namespace vlt::core {

// Only bytes A to Z change; bytes of 0x80 and above pass through untouched, so UTF-8 text stays
// intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// No Unicode folding is done, so "É" and "é" compare unequal.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The caller must keep pos below s.size(); s[pos] is read without a check. Example: bytes C3 A9
// give len 2 and cp 0x03, then (0x03 << 6) | 0x29 = 0xE9, and pos advances by 2.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  // The sequence would run past the end of the text.
  if (pos + len > s.size()) {
    ++pos;
    return std::nullopt;
  }
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      // Each failure advances by one byte only, so the next call can restart on a byte that begins
      // a valid character.
      ++pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (e.g. C0 80 decodes to 0, below min 0x80), values above 0x10FFFF and
  // surrogate code points.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return cp;
}

// Empty text counts as valid.
bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size())
    if (!decode_utf8(s, pos)) return false;
  return true;
}

namespace {

// Characters that extend a grapheme without being marks (Other_Grapheme_Extend
// and the joiners); marks themselves are tested by category.
bool other_grapheme_extend(char32_t c) {
  switch (c) {
    case 0x09BE:
    case 0x09D7:
    case 0x0B3E:
    case 0x0B57:
    case 0x0BBE:
    case 0x0BD7:
    case 0x0CC2:
    case 0x0CD5:
    case 0x0CD6:
    case 0x0D3E:
    case 0x0D57:
    case 0x0DCF:
    case 0x0DDF:
    case 0x1B35:
    case 0x200C:
    case 0x302E:
    case 0x302F:
    case 0xFF9E:
    case 0xFF9F:
    case 0x1133E:
    case 0x11357:
    case 0x114B0:
    case 0x114BD:
    case 0x115AF:
    case 0x11930:
    case 0x1D165:
    case 0x1D16E:
    case 0x1D16F:
    case 0x1D170:
    case 0x1D171:
    case 0x1D172:
      return true;
    default:
      return (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F);
  }
}

bool needs_unicode_escape(char32_t c) {
  // The ordinary space is excepted before the category test, because it falls under
  // SPACE_SEPARATOR; other space separators such as U+00A0 are escaped.
  if (c == U' ') return false;
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
      return true;
    default:
      return other_grapheme_extend(c);
  }
}

}  // namespace

namespace {

// Walks the UTF-8 text, writing invalid bytes as \x{hex} and handing every
// character to `put`, which appends either its escape or (returning false)
// nothing, in which case the character is copied unchanged.
template <typename Put>
std::string escape_each(std::string_view s, Put put) {
  std::string out;
  out.reserve(s.size() + 2);
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const auto cp = decode_utf8(s, pos);
    if (!cp) {
      // Example: a lone byte 0xFF becomes \x{ff}, and decoding resumes at the next byte.
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(s[start]));
      continue;
    }
    // When put declines, the original bytes are copied, not a re-encoding of cp.
    if (!put(out, *cp)) out.append(s.substr(start, pos - start));
  }
  return out;
}

std::string unicode_escape(char32_t c) {
  return fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
}

}  // namespace

// Example: the text a"b followed by a tab becomes "a\"b\t" with the surrounding quotes.
std::string quote_text(std::string_view s) {
  return '"' +
         escape_each(s,
                     [](std::string& out, char32_t c) {
                       switch (c) {
                         case U'\\':
                           out += "\\\\";
                           return true;
                         case U'"':
                           out += "\\\"";
                           return true;
                         case U'\t':
                           out += "\\t";
                           return true;
                         case U'\r':
                           out += "\\r";
                           return true;
                         case U'\n':
                           out += "\\n";
                           return true;
                         case U'\0':
                           out += "\\0";
                           return true;
                         default:
                           if (!needs_unicode_escape(c)) return false;
                           out += unicode_escape(c);
                           return true;
                       }
                     }) +
         '"';
}

std::string escape_control(std::string_view s) {
  return escape_each(s, [](std::string& out, char32_t c) {
    switch (c) {
      case U'\n':
        out += "\\n";
        return true;
      case U'\r':
        out += "\\r";
        return true;
      case U'\t':
        out += "\\t";
        return true;
      default:
        // Covers C0, DEL and C1, plus U+2028 and U+2029.
        if (!(c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029)) return false;
        out += unicode_escape(c);
        return true;
    }
  });
}

std::string path_to_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t start = pos;
    // Valid sequences are copied byte for byte; each invalid byte gets one replacement, so
    // "a\xFFb" keeps a and b around a single substitute.
    if (decode_utf8(bytes, pos))
      out.append(bytes, start, pos - start);
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}

}  // namespace vlt::core
