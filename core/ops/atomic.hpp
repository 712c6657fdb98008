#pragma once
// The small file steps the install engine's guarantees rest on: a rename that
// waits out a file briefly held by another program, a write that never leaves
// a half-written file under the target's name, private folders, pruning of
// folders left empty, and the time stamps of the per-install records.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/platform/io.hpp"

namespace vlt::core {

// Blocks the calling thread for the given time. Tests substitute one that only
// records the waits.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Attempts of rename_with_retry before it gives up.
inline constexpr int kRenameAttempts = 12;

// Replaces the sleeper used by rename_with_retry (and so by every caller deep
// inside the engine) for the whole process; an empty one restores real
// sleeping. Returns the one it replaced.
Sleeper set_rename_sleeper(Sleeper sleeper);

// Renames `from` over `to`, replacing an existing target. A target busy with
// another program (EBUSY, ETXTBSY) is retried, after a sleep of 100 ms times
// the number of the failed attempt, up to 12 attempts in all. The error has the
// context "move {target}".
Status rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to);
Status rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                         const Sleeper& sleep);

// The temporary name write_file_atomic writes through: the target with its
// extension replaced by "tmp" (installed.json → installed.tmp,
// manifest.json.sig → manifest.json.tmp, lock → lock.tmp).
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Writes the bytes to the temporary name, flushes them, and moves the file over
// the target with rename_with_retry: the target is the old file or the whole new
// one. The parent folder must exist. Errors: context "write state" for the
// temporary file, the rename's own otherwise (the temporary file then stays).
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// "2024-11-05T09:30:00Z": UTC, whole seconds, never an offset.
std::string now_rfc3339();
std::string format_rfc3339(std::chrono::system_clock::time_point time);

// Removes, bottom-up, every folder below `dir` that holds nothing but folders
// that could be removed. `dir` itself stays. Symbolic links are entries, never
// followed: a link keeps its folder, and nothing outside `dir` is touched.
void prune_empty_dirs(const std::filesystem::path& dir);

// Creates a folder only the current user can open (mode 0700), with ordinary
// missing parents. Anything already at the path is left exactly as it is.
platform::IoResult<void> create_private_dir(const std::filesystem::path& dir);

}  // namespace vlt::core
