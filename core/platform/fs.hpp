#pragma once
// File steps of the platform layer. Every step that changes the disk goes
// through here, so that tests can make the k-th step fail or end the process
// at it (the crash tests of the install engine build on this). That seam is
// compiled into builds with tests only.

#include <errno.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/io.hpp"

namespace vlt::core::platform {

enum class FileStep : std::uint8_t { rename, unlink, write, flush, mkdir, chmod };

#ifdef VLT_FAULT_SEAM

// Exit code of a process ended by an injected crash.
inline constexpr int kInjectedCrashExitCode = 86;

struct FaultPlan {
  std::optional<FileStep> step;  // nothing: every kind of step counts
  std::uint64_t at = 0;          // the 1-based number of the counted step that fails
  int error = EIO;               // errno of the failure
  bool crash = false;            // end the process at that step instead of failing it
  bool repeat = false;           // fail every counted step from `at` on
};

// Test seam. Resets the step counter.
void set_fault(const FaultPlan& plan);
void clear_fault();
// Number of steps counted since the last set_fault/clear_fault (all kinds when
// no plan names a kind).
std::uint64_t counted_steps();
#endif

// The seam's hook for steps made elsewhere in the platform layer: the errno to
// fail the step with, or 0 to go on (it may end the process). Always 0 in
// builds without the seam.
int fault_step(FileStep step);

using Path = std::filesystem::path;
using IoStatus = IoResult<void>;

[[nodiscard]] IoStatus rename_path(const Path& from, const Path& to);
[[nodiscard]] IoStatus remove_file(const Path& path);
[[nodiscard]] IoStatus remove_dir(const Path& path);
[[nodiscard]] IoStatus make_dir(const Path& path, unsigned mode = 0755);
// Creates the folder and its missing parents; an existing folder is fine.
[[nodiscard]] IoStatus make_dirs(const Path& path, unsigned mode = 0755);
// Sets a path's permission bits exactly (the process umask plays no part).
[[nodiscard]] IoStatus set_mode(const Path& path, unsigned mode);
// Removes a tree; a missing path is fine. Symbolic links are removed, never followed.
[[nodiscard]] IoStatus remove_tree(const Path& path);
[[nodiscard]] IoStatus write_all(int fd, std::string_view data);
[[nodiscard]] IoStatus flush_fd(int fd);
// Flushes a folder's entries (after a rename or create in it).
[[nodiscard]] IoStatus flush_dir(const Path& dir);
// Starts writing a file's dirty pages to disk without waiting for them, so
// that a later flush finds little left to do. Advisory: nothing fails.
void start_writeback(int fd);
// Flushes a file's contents, opened by path.
[[nodiscard]] IoStatus flush_file(const Path& path);

// Opens for writing, created with mode 0644 and truncated.
[[nodiscard]] IoResult<Fd> create_file(const Path& path, bool exclusive = false);
// Reads a whole regular file, failing with EFBIG when it is larger than
// `limit`; anything else at the path fails as open_regular_at says, unread.
[[nodiscard]] IoResult<std::string> read_file(
    const Path& path, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
// Reads a file just opened to its end, with the same limit.
IoResult<std::string> read_all(int fd,
                               std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
// Creates (or replaces) a file with the given bytes; no flush.
[[nodiscard]] IoStatus write_file(const Path& path, std::string_view data);

bool path_exists(const Path& path);
bool dir_exists(const Path& path);

}  // namespace vlt::core::platform
