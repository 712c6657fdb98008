#pragma once
// File steps of the platform layer. Every step that changes the disk goes
// through here, so that tests can make the k-th step fail or end the process
// at it (the crash tests of the install engine build on this).

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/io.hpp"

namespace vlt::core::platform {

enum class FileStep : std::uint8_t { rename, unlink, write, flush, mkdir };

// Exit code of a process ended by an injected crash.
inline constexpr int kInjectedCrashExitCode = 86;

struct FaultPlan {
  std::optional<FileStep> step;  // nothing: every kind of step counts
  std::uint64_t at = 0;          // the 1-based number of the counted step that fails
  int error = 5;                 // errno of the failure (EIO by default)
  bool crash = false;            // end the process at that step instead of failing it
  bool repeat = false;           // fail every counted step from `at` on
};

// Test seam. Resets the step counter.
void set_fault(const FaultPlan& plan);
void clear_fault();
// Number of steps counted since the last set_fault/clear_fault (all kinds when
// no plan names a kind).
std::uint64_t counted_steps();

using Path = std::filesystem::path;
using IoStatus = IoResult<void>;

IoStatus rename_path(const Path& from, const Path& to);
IoStatus remove_file(const Path& path);
IoStatus remove_dir(const Path& path);
IoStatus make_dir(const Path& path, unsigned mode = 0755);
// Creates the folder and its missing parents; an existing folder is fine.
IoStatus make_dirs(const Path& path, unsigned mode = 0755);
// Removes a tree; a missing path is fine. Symbolic links are removed, never followed.
IoStatus remove_tree(const Path& path);
IoStatus write_all(int fd, std::string_view data);
IoStatus flush_fd(int fd);
// Flushes a folder's entries (after a rename or create in it).
IoStatus flush_dir(const Path& dir);
// Starts writing a file's dirty pages to disk without waiting for them, so
// that a later flush finds little left to do. Advisory: nothing fails.
void start_writeback(int fd);
// Flushes a file's contents, opened by path.
IoStatus flush_file(const Path& path);

// Opens for writing, created with mode 0644 and truncated.
IoResult<Fd> create_file(const Path& path, bool exclusive = false);
// Reads a whole file, failing with EFBIG when it is larger than `limit`.
IoResult<std::string> read_file(const Path& path,
                                std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
// Creates (or replaces) a file with the given bytes; no flush.
IoStatus write_file(const Path& path, std::string_view data);

bool path_exists(const Path& path);
bool dir_exists(const Path& path);

}  // namespace vlt::core::platform
