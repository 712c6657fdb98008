#pragma once
// Durable writes of the launcher's records: a file is replaced by writing the
// new bytes beside it, flushing them and renaming them over it, so that after
// a crash or a power cut the file is the old one or the whole new one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/json.hpp"
#include "core/platform/dir.hpp"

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
[[nodiscard]] Status rename_with_retry(const std::filesystem::path& from,
                                       const std::filesystem::path& to);
[[nodiscard]] Status rename_with_retry(const std::filesystem::path& from,
                                       const std::filesystem::path& to, const Sleeper& sleep);
// The same for entries of opened folders (no link followed, see platform::Dir).
[[nodiscard]] Status rename_with_retry(const platform::Dir& from_dir, std::string_view from,
                                       const platform::Dir& to_dir, std::string_view to);

// The temporary name write_file_atomic writes through: the target with its
// extension replaced by "tmp" (installed.json → installed.tmp,
// manifest.json.sig → manifest.json.tmp, lock → lock.tmp).
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

struct DurableWrite {
  // Serialise the saves of one path in this process and, through an advisory
  // lock on the path with the extension "lock", with the other launcher
  // process (the headless update run beside an open launcher).
  bool save_lock = false;
  // Make missing parent folders first; otherwise the parent must exist.
  bool make_parents = false;
  // The context of every error; empty: "write state" for the temporary file
  // and the rename's own ("move {target}") for the rename.
  std::string_view context;
  // Rename as rename_with_retry does, waiting out a target busy with another
  // program; otherwise a busy target fails at once.
  bool wait_out_busy = true;
  // Flush the folder after the rename (best effort), so that the rename
  // itself survives a power cut.
  bool flush_folder = true;
};

// Writes the bytes to the temporary name, flushes them, and moves the file over
// the target, then flushes the folder, as `how` says: the target is the old
// file or the whole new one. After a failed rename the temporary file stays.
// The temporary file is opened as records are read (never through a link,
// never waiting, a regular file only); a link, pipe or folder left at its name
// goes first, as itself.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                       const DurableWrite& how = {});
// The same for the file `name` of an opened folder (no link followed, see
// platform::Dir). The folder is there already and its saves need no save lock:
// `how.make_parents` and `how.save_lock` must be false.
[[nodiscard]] Status write_file_atomic(const platform::Dir& dir, std::string_view name,
                                       std::string_view bytes, const DurableWrite& how = {});

// Replaces the launcher's own record file `path` (in the data folder) by
// `bytes` with write_file_atomic: missing parent folders are made, saves of one
// path hold the save lock, the rename is tried once and the folder is not
// flushed. Errors carry the context "settings". Bytes larger than the records'
// reader takes (kRecordMaxBytes) are refused and the file stays as it was.
[[nodiscard]] Status save_text_atomic(const std::filesystem::path& path, std::string_view bytes);

// Lines for the log about records left unread because something other than
// a regular file stands at their name. The start reads its records before
// the log is open: it keeps these lines and logs them once it is.
using RecordNotes = std::vector<std::string>;

// Reads one of the launcher's own records by path, whole and without ever
// waiting on it: nothing when it is missing, unreadable or larger than `limit`
// (as one that does not parse); a named pipe, socket, device or folder there
// is unreadable too, and `notes` then gets a line naming it.
[[nodiscard]] std::optional<std::string> read_record_file(const std::filesystem::path& path,
                                                          std::uint64_t limit,
                                                          RecordNotes* notes = nullptr);

// The same save, with the bytes made from the file's current bytes (nothing
// when read_record_file gives nothing for kRecordMaxBytes), read under the
// same locks: a read-merge-write that no other save of the file can come
// between.
[[nodiscard]] Status update_text_atomic(
    const std::filesystem::path& path,
    const std::function<std::string(std::optional<std::string> current)>& make);

// The record as pretty JSON (two-space indentation, no final line break),
// saved with save_text_atomic.
template <typename T>
[[nodiscard]] Status save_json_atomic(const std::filesystem::path& path, const T& record) {
  return save_text_atomic(path, json::to_json(record, true));
}

}  // namespace vlt::core
