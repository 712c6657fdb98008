/*
 * Answers the engine's questions about a game folder's surroundings on Linux: which processes
 * under /proc run an executable inside the folder, how much disk space is free, and whether the
 * connection is metered. Each answer is computed on every call, and two environment variables can
 * override the space and metered answers.
 */
#include "core/ops/probes.hpp"

#include <errno.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "core/text.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;

// readlink adds no terminator and silently cuts a long target, so a result that fills the buffer
// is retried with twice the space: 256, 512 and on up to 65536 bytes, beyond which the link counts
// as unreadable.
std::optional<std::string> read_link(const fs::path& link) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string normalize_for_prefix(const fs::path& path) {
  std::string s = path_to_text(path);
  for (char& c : s)
    if (c == '/') c = '\\';
  s = ascii_lower(s);
  // Every leading "\\?\" goes, then one "\" is appended: "/Games/Foo" gives "\games\foo\", which
  // is no prefix of "\games\foobar\x\".
  constexpr std::string_view kVerbatim = "\\\\?\\";
  while (starts_with(s, kVerbatim)) s.erase(0, kVerbatim.size());
  if (s.empty() || s.back() != '\\') s += '\\';
  return s;
}

std::vector<RunningProcess> find_running_processes(const fs::path& game_dir) {
  return find_running_processes(game_dir, "/proc");
}

std::vector<RunningProcess> find_running_processes(const fs::path& game_dir,
                                                   const fs::path& proc_root) {
  // The system reports executables with every link resolved; a folder named
  // through a link must still match, so its resolved form counts as well.
  std::vector<std::string> keys{normalize_for_prefix(game_dir)};
  std::error_code ec;
  // weakly_canonical resolves the links of the existing part of the absolute path; any failure
  // leaves only the given form as a key.
  const fs::path absolute = fs::absolute(game_dir, ec);
  if (!ec) {
    const fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (!ec && !resolved.empty()) {
      std::string key = normalize_for_prefix(resolved);
      if (key != keys.front()) keys.push_back(std::move(key));
    }
  }

  std::vector<RunningProcess> out;
  fs::directory_iterator it(proc_root, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // At most ten digits keeps stoull from overflowing; values above a 32-bit pid are then
    // skipped.
    if (!all_digits(name) || name.size() > 10) continue;
    const unsigned long long pid = std::stoull(name);
    if (pid > UINT32_MAX) continue;
    auto exe = read_link(it->path() / "exe");
    if (!exe) continue;  // gone, a kernel thread, or another user's process
    const std::string key = normalize_for_prefix(*exe);
    // A process joins the result once, whichever key it matches first.
    for (const auto& folder : keys) {
      if (starts_with(key, folder)) {
        out.push_back({static_cast<std::uint32_t>(pid), fs::path(*exe)});
        break;
      }
    }
  }
  return out;
}

std::optional<std::uint64_t> fake_free_bytes(const platform::Env& env) {
  auto value = env.get("VLT_FAKE_FREE_BYTES");
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!all_digits(digits)) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // n*10+d exceeds the u64 maximum exactly when n > (max - d)/10: "18446744073709551616" stops
    // at its last digit.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::uint64_t free_disk_space(const fs::path& path, const platform::Env& env) {
  if (auto fake = fake_free_bytes(env)) return *fake;
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) p = path;
  // stat follows links; the walk climbs parent by parent to something that exists, and a path
  // whose parents run out (a relative name, or "/" itself missing) is unknown.
  for (;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) break;
    const fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) return kUnknownFreeSpace;
    p = parent;
  }
  struct statvfs vfs;
  if (::statvfs(p.c_str(), &vfs) != 0) return kUnknownFreeSpace;
  // f_bavail counts blocks left to unprivileged users in units of f_frsize: 1000 blocks of 4096
  // give 4096000 bytes.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

bool is_metered_connection(const platform::Env& env) {
  // A fake value that is not valid UTF-8 is ignored and the monitor decides; a valid one other
  // than "1" means not metered.
  if (auto fake = env.get("VLT_FAKE_METERED"); fake && is_valid_utf8(*fake)) return *fake == "1";
  // The default monitor is a process-wide singleton owned by GIO; it is safe
  // to ask from any thread.
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  if (monitor == nullptr) return false;
  return g_network_monitor_get_network_metered(monitor) != FALSE;
}

}  // namespace vlt::core
