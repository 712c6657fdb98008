/*
 * Scrubs a diagnostics report and reads the tail of the newest log. redact_report replaces the
 * profile folder with $HOME, then the user name with <user>, and last hands the text to
 * redact_tokens, which splits it at separators and blanks key-like or mail-like runs.
 * read_log_tail takes the greatest-named entry of the log folder, reads at most its last bytes
 * through read_end and keeps only its last lines.
 */
#include "core/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "core/platform/dir.hpp"
#include "core/platform/io.hpp"
#include "core/text.hpp"

namespace vlt::core {
namespace {

// The Unicode spaces U+2000 through U+200A are not listed; the range test in the default branch
// covers them.
bool is_separator(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
    case U'"':
    case U',':
      return true;
    default:
      return c >= U'\u2000' && c <= U'\u200A';
  }
}

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '-' || c == '=' || c == '_';
}

bool looks_secret(std::string_view token) {
  if (token.size() >= 32 && std::ranges::all_of(token, key_char)) return true;
  return !token.starts_with('@') && token.find('@') != std::string_view::npos &&
         token.find('.') != std::string_view::npos;
}

// Separators are copied through as they stand and only the runs between them are tested, so the
// text keeps its layout; a byte that does not decode is no separator and stays in the current
// token.
std::string redact_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t token_start = 0;
  std::size_t pos = 0;
  const auto flush_token = [&](std::size_t end) {
    const std::string_view token = text.substr(token_start, end - token_start);
    out += looks_secret(token) ? kRedacted : token;
  };
  while (pos < text.size()) {
    const std::size_t at = pos;
    const auto c = decode_utf8(text, pos);
    if (c && is_separator(*c)) {
      flush_token(at);
      out.append(text.substr(at, pos - at));
      token_start = pos;
    }
  }
  flush_token(text.size());
  return out;
}

// The fallback is read only when the first name is unset; a set but empty value is returned as it
// is.
std::optional<std::string> env_or(const platform::Env& env, std::string_view name,
                                  std::string_view fallback) {
  if (auto v = env.get(name)) return v;
  return env.get(fallback);
}

// The last bytes of an open file, from a line start; nothing on a read error.
std::optional<std::string> read_end(int fd, std::uint64_t max_bytes) {
  struct stat st {};
  // Only a regular file has a size to count the window back from.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // One byte before the window tells whether the window starts a line.
  const std::uint64_t offset = size > max_bytes ? size - max_bytes - 1 : 0;
  // Example: size 10 and max_bytes 4 give offset 5 and a 5-byte read; when byte 5 is a line feed,
  // the cut below removes only it and the 4-byte window stays whole.
  std::string data(size - offset, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n =
        ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // A file that shrank since fstat ends the read early; the resize below drops the unread part.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  if (offset > 0) {
    const std::size_t newline = data.find('\n');
    // With no line feed in the read, the partial line fills it all and the result is empty.
    data.erase(0, newline == std::string::npos ? data.size() : newline + 1);
  }
  return data;
}

// A byte that may continue a file name: a hit inside a longer name is not the folder.
bool name_byte(char c) {
  // Bytes of 0x80 and above count as name bytes, so a UTF-8 name that continues the folder is not
  // cut.
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

// The profile folder replaced where it stands as a whole path (letters compared
// without regard to case): not inside a longer name on either side.
std::string replace_profile(std::string_view text, std::string_view folder) {
  // Lowering is ASCII only and byte for byte, so offsets in the lowered copies match the original
  // text.
  const std::string low_text = ascii_lower(text);
  const std::string low_folder = ascii_lower(folder);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t hit = low_text.find(low_folder); hit != std::string::npos;
       hit = low_text.find(low_folder, hit + 1)) {
    const std::size_t end = hit + folder.size();
    // A hit overlapping the part already replaced is passed over.
    if (hit < copied) continue;
    // The left edge is tested only when the folder starts with a name byte: "/home/ann" may follow
    // anything, but "/home/anna" fails the right-edge test below and stays.
    if (hit > 0 && name_byte(text[hit - 1]) && name_byte(folder.front())) continue;
    if (end < text.size() && name_byte(text[end])) continue;
    out.append(text.substr(copied, hit - copied));
    out.append("$HOME");
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string replace_case_insensitive(std::string_view text, std::string_view needle,
                                     std::string_view replacement) {
  const std::string low_text = ascii_lower(text);
  const std::string low_needle = ascii_lower(needle);
  std::string out;
  std::size_t pos = 0;
  // An empty needle would match at every position, so the text is returned unchanged.
  if (needle.empty()) return std::string(text);
  for (std::size_t hit; (hit = low_text.find(low_needle, pos)) != std::string::npos;
       pos = hit + needle.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(replacement);
  }
  out.append(text.substr(pos));
  return out;
}

std::string redact_report(std::string_view report, const platform::Env& env) {
  std::string text(report);
  if (auto profile = env_or(env, "USERPROFILE", "HOME")) {
    // The root (a system account's home) or nothing names no one's folder.
    std::string_view folder = *profile;
    // Trailing slashes go so that "/home/ann/" still matches "/home/ann"; a bare "/" becomes empty
    // and is skipped.
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
      folder.remove_suffix(1);
    if (!folder.empty()) {
      text = replace_profile(text, folder);
      std::string forward(folder);
      // A backslash folder is matched in its forward-slash form too; without backslashes this pass
      // finds nothing left to replace.
      std::ranges::replace(forward, '\\', '/');
      text = replace_profile(text, forward);
    }
  }
  // Runs after the folder pass, so "/home/ann" becomes "$HOME" rather than "/home/<user>"; names
  // under 3 bytes are left, as they would match inside ordinary words.
  if (auto user = env_or(env, "USERNAME", "USER"); user && user->size() >= 3)
    text = replace_case_insensitive(text, *user, "<user>");
  return redact_tokens(text);
}

std::string read_log_tail(const std::filesystem::path& logs_dir, std::size_t lines,
                          std::uint64_t max_bytes) {
  std::error_code ec;
  std::optional<std::filesystem::path> newest;
  // Greatest by path comparison, not by time; a listing error at any step gives the empty result.
  for (auto it = std::filesystem::directory_iterator(logs_dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    if (!newest || it->path() > *newest) newest = it->path();
  if (ec || !newest) return {};

  // Only a regular file: a named pipe there would hold the open for good.
  auto logs = platform::Dir::open(logs_dir);
  if (!logs) return {};
  auto fd = logs->open_file(newest->filename().string(), O_RDONLY);
  if (!fd) return {};
  auto data = read_end(fd->get(), max_bytes);
  // Text that is not valid UTF-8 drops the whole tail.
  if (!data || !is_valid_utf8(*data)) return {};

  std::vector<std::string_view> all;
  std::string_view rest = *data;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A carriage return is stripped only from a line ended by a line feed; a final line feed adds
    // no empty line.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    all.push_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const std::size_t first = all.size() > lines ? all.size() - lines : 0;
  std::string out;
  for (std::size_t i = first; i < all.size(); ++i) {
    if (i > first) out += '\n';
    out += all[i];
  }
  return out;
}

}  // namespace vlt::core
