#include "core/ops/atomic.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/platform/fs.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;

std::mutex g_sleeper_mutex;
Sleeper g_sleeper;

void real_sleep(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

Sleeper current_sleeper() {
  std::lock_guard lock(g_sleeper_mutex);
  if (g_sleeper) return g_sleeper;
  return real_sleep;
}

bool busy_error(int code) { return code == EBUSY || code == ETXTBSY; }

// Prunes `dir`; true when everything in it was removable (it is then empty).
bool prune(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return false;
  bool removable = true;
  for (; it != end; it.increment(ec)) {
    // Never follow a link: a linked folder may lie outside the tree.
    const fs::file_status st = it->symlink_status(ec);
    if (ec || !fs::is_directory(st)) {
      removable = false;
      continue;
    }
    if (!prune(it->path()) || !platform::remove_dir(it->path())) removable = false;
  }
  if (ec) return false;
  return removable;
}

}  // namespace

Sleeper set_rename_sleeper(Sleeper sleeper) {
  std::lock_guard lock(g_sleeper_mutex);
  return std::exchange(g_sleeper, std::move(sleeper));
}

Status rename_with_retry(const fs::path& from, const fs::path& to) {
  return rename_with_retry(from, to, current_sleeper());
}

Status rename_with_retry(const fs::path& from, const fs::path& to, const Sleeper& sleep) {
  platform::IoError last;
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    auto r = platform::rename_path(from, to);
    if (r) return {};
    last = r.error();
    if (!busy_error(last.code)) break;
    sleep(std::chrono::milliseconds(100 * attempt));
  }
  return fail(map_io_error(last, fmt::format("move {}", to.string())));
}

fs::path atomic_temp_path(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
  const fs::path tmp = atomic_temp_path(target);
  {
    auto fd = platform::create_file(tmp);
    if (!fd) return fail(map_io_error(fd.error(), "write state"));
    if (auto w = platform::write_all(fd->get(), bytes); !w)
      return fail(map_io_error(w.error(), "write state"));
    // Renaming a file whose flush failed could leave an empty record behind
    // the target's name after a power loss; keep the old record instead.
    if (auto f = platform::flush_fd(fd->get()); !f)
      return fail(map_io_error(f.error(), "write state"));
  }
  if (auto r = rename_with_retry(tmp, target); !r) return r;
  // Make the rename itself durable, so that after a power loss the folder
  // names the new file (journal.json must be on disk before the commit moves
  // anything). Best effort: the file itself is already on disk.
  (void)platform::flush_dir(target.parent_path());
  return {};
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(time));
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

void prune_empty_dirs(const fs::path& dir) { (void)prune(dir); }

platform::IoResult<void> create_private_dir(const fs::path& path) {
  const fs::path dir = path.has_filename() ? path : path.parent_path();
  if (platform::path_exists(dir)) return {};
  const fs::path parent = dir.parent_path();
  if (!parent.empty()) {
    if (auto r = platform::make_dirs(parent); !r) return r;
  }
  if (auto r = platform::make_dir(dir, 0700); !r) return r;
  // The process umask may have taken bits away; only the owner's three matter,
  // but set them exactly. A failure leaves an ordinary folder, still usable.
  (void)::chmod(dir.c_str(), 0700);
  return {};
}

}  // namespace vlt::core
