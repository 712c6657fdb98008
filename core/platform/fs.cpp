/*
 * Implements the path-based file steps of the platform layer and the fault seam that each
 * disk-changing step passes through. Each such step calls take_step first. In seam builds,
 * take_step runs an optional hook for its step kind, then counts the step against a FaultPlan and
 * may return an errno or end the process; other builds compile it to a constant 0. The plan, hook
 * and counter are process-wide and guarded by g_fault_mutex, and atomic flags let an unarmed step
 * skip the lock.
 */
#include "core/platform/fs.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/platform/step_hook.hpp"

namespace vlt::core::platform {
namespace {

#ifdef VLT_FAULT_SEAM
std::mutex g_fault_mutex;
// Read without the lock in take_step, so an unarmed step costs one atomic load.
std::atomic<bool> g_fault_armed{false};
FaultPlan g_plan;
// Counts only steps of the plan's kind, or every step when the plan names none; set_fault and
// clear_fault reset it.
std::atomic<std::uint64_t> g_counter{0};
std::atomic<bool> g_hook_armed{false};
FileStep g_hook_step = FileStep::unlink;
std::function<void()> g_hook;

// The hook is copied under the lock and called after the lock is released, so it may make file
// steps or call set_step_hook without deadlocking.
void run_step_hook(FileStep step) {
  if (!g_hook_armed.load(std::memory_order_acquire)) return;
  std::function<void()> hook;
  {
    std::lock_guard lock(g_fault_mutex);
    if (g_hook_step != step) return;
    hook = g_hook;
  }
  if (hook) hook();
}

// Returns an errno to fail the step with, or 0 to go on.
int take_step(FileStep step) {
  run_step_hook(step);
  if (!g_fault_armed.load(std::memory_order_acquire)) return 0;
  FaultPlan plan;
  {
    std::lock_guard lock(g_fault_mutex);
    // Copied under the lock so that a concurrent set_fault cannot change the plan during this
    // check.
    plan = g_plan;
  }
  if (plan.step && *plan.step != step) return 0;
  // fetch_add returns the old value, so n is 1-based: with at = 3 the third counted step fails,
  // and with repeat every step from the third on fails. With at = 0, nothing fails unless repeat
  // is set, and then every step fails.
  const std::uint64_t n = g_counter.fetch_add(1) + 1;
  if (n < plan.at || (n > plan.at && !plan.repeat)) return 0;
  // _Exit skips destructors and atexit handlers, so nothing is flushed on the way out.
  if (plan.crash) std::_Exit(kInjectedCrashExitCode);
  return plan.error;
}
#else
constexpr int take_step(FileStep) { return 0; }
#endif

IoStatus fail(int err) { return std::unexpected(io_error_from_errno(err)); }

}  // namespace

int fault_step(FileStep step) { return take_step(step); }

#ifdef VLT_FAULT_SEAM
void set_fault(const FaultPlan& plan) {
  std::lock_guard lock(g_fault_mutex);
  g_plan = plan;
  g_counter.store(0);
  // Armed last, after the plan and counter are stored; the release store pairs with the acquire
  // load in take_step.
  g_fault_armed.store(true, std::memory_order_release);
}

void clear_fault() {
  std::lock_guard lock(g_fault_mutex);
  g_fault_armed.store(false, std::memory_order_release);
  g_plan = {};
  g_counter.store(0);
  g_hook_armed.store(false, std::memory_order_release);
  g_hook = nullptr;
}

void set_step_hook(FileStep step, std::function<void()> hook) {
  std::lock_guard lock(g_fault_mutex);
  g_hook_step = step;
  g_hook = std::move(hook);
  // An empty hook disarms the hook.
  g_hook_armed.store(static_cast<bool>(g_hook), std::memory_order_release);
}

std::uint64_t counted_steps() { return g_counter.load(); }
#endif

IoStatus rename_path(const Path& from, const Path& to) {
  if (int e = take_step(FileStep::rename)) return fail(e);
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_io_error());
  return {};
}

IoStatus remove_file(const Path& path) {
  if (int e = take_step(FileStep::unlink)) return fail(e);
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_io_error());
  return {};
}

IoStatus remove_dir(const Path& path) {
  if (int e = take_step(FileStep::unlink)) return fail(e);
  if (::rmdir(path.c_str()) != 0) return std::unexpected(last_io_error());
  return {};
}

IoStatus make_dir(const Path& path, unsigned mode) {
  if (int e = take_step(FileStep::mkdir)) return fail(e);
  if (::mkdir(path.c_str(), mode) != 0) return std::unexpected(last_io_error());
  return {};
}

IoStatus set_mode(const Path& path, unsigned mode) {
  if (int e = take_step(FileStep::chmod)) return fail(e);
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(last_io_error());
  return {};
}

// Recurses up to the first existing folder, then creates folders downward. parent != path stops at
// a root, whose parent is itself. EEXIST is accepted only when a folder is now there, so a file at
// the path still fails.
IoStatus make_dirs(const Path& path, unsigned mode) {
  if (path.empty() || dir_exists(path)) return {};
  const Path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto r = make_dirs(parent, mode); !r) return r;
  }
  auto r = make_dir(path, mode);
  if (!r && r.error().code == EEXIST && dir_exists(path)) return {};
  return r;
}

IoStatus remove_tree(const Path& path) {
  struct stat st;
  // lstat does not follow, so a link is unlinked as itself and only a real folder is descended.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_io_error());
  }
  if (!S_ISDIR(st.st_mode)) {
    auto r = remove_file(path);
    if (!r && r.error().code == ENOENT) return {};
    return r;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec), end;
  if (ec) return std::unexpected(io_error_from_errno(ec.value()));
  for (; it != end; it.increment(ec)) {
    if (auto r = remove_tree(it->path()); !r) return r;
  }
  // Errors from increment land in ec and are checked once the loop ends.
  if (ec) return std::unexpected(io_error_from_errno(ec.value()));
  auto r = remove_dir(path);
  if (!r && r.error().code == ENOENT) return {};
  return r;
}

IoStatus write_all(int fd, std::string_view data) {
  // Checked once per call, before any byte is written. write may take fewer bytes than asked, so
  // the loop drops what was written and writes the rest.
  if (int e = take_step(FileStep::write)) return fail(e);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_io_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoStatus flush_fd(int fd) {
  if (int e = take_step(FileStep::flush)) return fail(e);
  if (::fsync(fd) != 0) return std::unexpected(last_io_error());
  return {};
}

IoStatus flush_dir(const Path& dir) {
  // An empty path stands for the current folder.
  auto fd = open_dir_cloexec(dir.empty() ? Path(".") : dir);
  if (!fd) return std::unexpected(fd.error());
  return flush_fd(fd->get());
}

// The result is discarded; a failure only means there is no early writeback.
void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

IoStatus flush_file(const Path& path) {
  auto fd = open_cloexec(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return flush_fd(fd->get());
}

IoResult<Fd> create_file(const Path& path, bool exclusive) {
  return open_cloexec(path, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), 0644);
}

IoResult<std::string> read_file(const Path& path, std::uint64_t limit) {
  // AT_FDCWD makes a relative path resolve from the current folder.
  auto fd = open_regular_at(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return read_all(fd->get(), limit);
}

// Sizes the buffer from fstat, reads until read returns 0, and trims to what was read. A 10-byte
// file gets a 10-byte buffer; once it is full, a probe read returning 0 ends the loop without ever
// growing the buffer.
IoResult<std::string> read_all(int fd, std::uint64_t limit) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(last_io_error());
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return std::unexpected(io_error_from_errno(EFBIG));
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // Usually the end of the file. It may have grown since fstat: a small
      // read tells, so that the common case never grows the buffer.
      char probe[4096];
      const ssize_t n = ::read(fd, probe, sizeof probe);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(last_io_error());
      if (n == 0) break;
      // Checked before appending, so the buffer never holds more than limit bytes.
      if (got + static_cast<std::uint64_t>(n) > limit)
        return std::unexpected(io_error_from_errno(EFBIG));
      out.append(probe, static_cast<std::size_t>(n));
      got = out.size();
      // Doubles the space for further reads, capped at limit; if the cap equals got, the next pass
      // probes again.
      out.resize(std::min<std::uint64_t>(limit, out.size() * 2));
      continue;
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_io_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

IoStatus write_file(const Path& path, std::string_view data) {
  auto fd = create_file(path);
  if (!fd) return std::unexpected(fd.error());
  return write_all(fd->get(), data);
}

bool path_exists(const Path& path) {
  struct stat st;
  // lstat makes a dangling link count as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

bool dir_exists(const Path& path) {
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace vlt::core::platform
