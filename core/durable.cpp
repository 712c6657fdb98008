#include "core/durable.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/layout.hpp"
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

// Tries a rename until it is done or fails for another reason than a busy target.
platform::IoStatus rename_retrying(const std::function<platform::IoStatus()>& rename,
                                   const Sleeper& sleep) {
  platform::IoStatus r;
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    r = rename();
    if (r || !busy_error(r.error().code)) break;
    sleep(std::chrono::milliseconds(100 * attempt));
  }
  return r;
}

// One mutex per saved file, for the life of the process.
std::mutex& save_mutex_for(const fs::path& path) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> registry;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[key.lexically_normal().native()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Holds an exclusive advisory lock on a file until destroyed (closing the
// descriptor releases it). The lock file is opened as the records are: never
// through a link, never waiting; anything but a regular file at its name (a
// link, a pipe, a folder) goes as itself and a file of ours takes its place,
// so that nothing planted there stops every later save.
platform::IoResult<platform::Fd> lock_file(const fs::path& path) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW;
  auto fd = platform::open_regular_at(AT_FDCWD, path.c_str(), kFlags, 0644);
  if (!fd && (platform::not_a_regular_file(fd.error()) || fd.error().code == ELOOP)) {
    if (auto gone = platform::remove_tree(path); !gone) return std::unexpected(gone.error());
    fd = platform::open_regular_at(AT_FDCWD, path.c_str(), kFlags, 0644);
  }
  if (!fd) return fd;
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(platform::last_io_error());
  }
  return fd;
}

// The file a durable write replaces: the steps that differ between a path and
// an entry of an opened folder.
struct WriteTarget {
  fs::path shown;  // for messages
  std::function<platform::IoResult<platform::Fd>()> create_temp;
  std::function<platform::IoStatus()> rename_temp;  // one attempt
  std::function<void()> flush_folder;
};

Status write_and_rename(const WriteTarget& target, std::string_view bytes,
                        const DurableWrite& how) {
  const std::string_view context = how.context.empty() ? "write state" : how.context;
  auto io_fail = [&](const platform::IoError& e) { return fail_io(e, context); };
  {
    auto fd = target.create_temp();
    if (!fd) return io_fail(fd.error());
    if (auto w = platform::write_all(fd->get(), bytes); !w) return io_fail(w.error());
    // Renaming a file whose flush failed could leave an empty record behind
    // the target's name after a power loss; keep the old record instead.
    if (auto f = platform::flush_fd(fd->get()); !f) return io_fail(f.error());
  }
  const auto renamed = how.wait_out_busy ? rename_retrying(target.rename_temp, current_sleeper())
                                         : target.rename_temp();
  if (!renamed) {
    if (!how.context.empty()) return fail_io(renamed.error(), how.context);
    return fail_io(renamed.error(), fmt::format("move {}", target.shown.string()));
  }
  // Make the rename itself durable, so that after a power loss the folder
  // names the new file (journal.json must be on disk before the commit moves
  // anything). Best effort: the file itself is already on disk.
  if (how.flush_folder) target.flush_folder();
  return {};
}

// Whether what stands at a temporary name goes before the write: anything but
// a regular file (a link, a pipe, a folder) goes as itself, what it points to
// stays; so does a file with other names too (a record's second name left by
// a stop before its rename): truncating it would rewrite the other names.
bool replace_before_write(const struct stat& st) { return !S_ISREG(st.st_mode) || st.st_nlink > 1; }

WriteTarget path_target(const fs::path& target) {
  const fs::path tmp = atomic_temp_path(target);
  return {target,
          [tmp]() -> platform::IoResult<platform::Fd> {
            struct stat st;
            if (::lstat(tmp.c_str(), &st) == 0 && replace_before_write(st)) {
              if (auto gone = platform::remove_tree(tmp); !gone)
                return std::unexpected(gone.error());
            }
            // Opened as the records are read: never through a link and never
            // waiting on a pipe, so that whatever comes to stand there between
            // the check and the open fails the save rather than holding it.
            return platform::open_regular_at(AT_FDCWD, tmp.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
          },
          [tmp, target] { return platform::rename_path(tmp, target); },
          [target] { (void)platform::flush_dir(target.parent_path()); }};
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
  if (auto r = rename_retrying([&] { return platform::rename_path(from, to); }, sleep); !r)
    return fail_io(r.error(), fmt::format("move {}", to.string()));
  return {};
}

Status rename_with_retry(const platform::Dir& from_dir, std::string_view from,
                         const platform::Dir& to_dir, std::string_view to) {
  auto r = rename_retrying([&] { return from_dir.rename(from, to_dir, to); }, current_sleeper());
  if (!r) return fail_io(r.error(), fmt::format("move {}", to_dir.path_of(to).string()));
  return {};
}

fs::path atomic_temp_path(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

namespace {
constexpr DurableWrite kRecordSave{.save_lock = true,
                                   .make_parents = true,
                                   .context = "settings",
                                   .wait_out_busy = false,
                                   .flush_folder = false};

// A record larger than its reader takes would be read back as broken, its
// defaults in its place (consent and the catalogue floor lost): the file on
// disk stays as it was instead.
Status check_record_size(const fs::path& path, std::string_view bytes) {
  if (bytes.size() <= kRecordMaxBytes) return {};
  return fail(
      ErrorKind::io,
      fmt::format("{}: {} would hold {} bytes, more than a record may ({}); left as it was",
                  kRecordSave.context, path.filename().string(), bytes.size(), kRecordMaxBytes));
}

}  // namespace

Status save_text_atomic(const fs::path& path, std::string_view bytes) {
  if (auto fits = check_record_size(path, bytes); !fits) return fits;
  return write_file_atomic(path, bytes, kRecordSave);
}

std::optional<std::string> read_record_file(const fs::path& path, std::uint64_t limit,
                                            RecordNotes* notes) {
  auto text = platform::read_file(path, limit);
  if (text) return std::move(*text);
  if (notes != nullptr && platform::not_a_regular_file(text.error()))
    notes->push_back(fmt::format("{} is not a regular file: left unread", path.string()));
  return std::nullopt;
}

Status update_text_atomic(
    const fs::path& path,
    const std::function<std::string(std::optional<std::string> current)>& make) {
  const DurableWrite& how = kRecordSave;
  if (path.has_parent_path()) {
    if (auto r = platform::make_dirs(path.parent_path()); !r)
      return fail_io(r.error(), how.context);
  }
  fs::path lock_path = path;
  lock_path.replace_extension("lock");
  std::lock_guard in_process(save_mutex_for(path));
  auto lock = lock_file(lock_path);
  if (!lock) return fail_io(lock.error(), how.context);
  // The launcher's own records only: one larger than any of them is broken.
  const std::string bytes = make(read_record_file(path, kRecordMaxBytes));
  if (auto fits = check_record_size(path, bytes); !fits) return fits;
  return write_and_rename(path_target(path), bytes, how);
}

Status write_file_atomic(const fs::path& target, std::string_view bytes, const DurableWrite& how) {
  const std::string_view context = how.context.empty() ? "write state" : how.context;
  if (how.make_parents && target.has_parent_path()) {
    if (auto r = platform::make_dirs(target.parent_path()); !r) return fail_io(r.error(), context);
  }
  if (!how.save_lock) return write_and_rename(path_target(target), bytes, how);
  fs::path lock_path = target;
  lock_path.replace_extension("lock");
  std::lock_guard in_process(save_mutex_for(target));
  auto lock = lock_file(lock_path);
  if (!lock) return fail_io(lock.error(), context);
  return write_and_rename(path_target(target), bytes, how);
}

Status write_file_atomic(const platform::Dir& dir, std::string_view name, std::string_view bytes,
                         const DurableWrite& how) {
  const std::string tmp = atomic_temp_path(fs::path(name)).string();
  // A stale temporary file is replaced, and what replace_before_write names goes.
  const auto create = [&] {
    if (auto st = dir.stat(tmp); st && replace_before_write(*st)) (void)dir.remove_tree(tmp);
    return dir.create_file(tmp);
  };
  const WriteTarget target{dir.path_of(name), create, [&] { return dir.rename(tmp, dir, name); },
                           [&] { (void)dir.flush(); }};
  return write_and_rename(target, bytes, how);
}

}  // namespace vlt::core
