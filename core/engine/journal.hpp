#pragma once
// The commit of an install job and its undoing. Before the commit the job
// writes the whole plan of its moves as .vlt/journal.json; apply_journal then
// moves every staged file into the game folder, each replaced or removed file
// into the backup folder first. rollback_journal puts the old files back from
// the backup; recover_interrupted_commit finds a journal left by a commit that
// never finished and rolls it back. Every step of a rollback may be repeated:
// a rollback stopped at any point and run again ends like one whole run.
//
// Every step works on the opened game folder (core/ops/game_dir.hpp): no link
// planted in the game folder is followed, a link where a folder of the build
// belongs is replaced by a real folder, and a backup or saved-records folder
// that is not a real folder of the player is refused (unsafePath). Each
// function also has a form taking the game folder's path, which opens it for
// that one call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/jobfiles.hpp"
#include "core/ops/game_dir.hpp"

namespace vlt::core {

std::filesystem::path journal_path(const std::filesystem::path& game_dir);

// The records a commit rewrites (installed.json, manifest.json and its
// signature, previous-manifest.json) as they stood before it: saved before the
// journal is written, put back by rollback_journal together with the files,
// removed once the journal is gone. Files and records so always name the same
// build, whatever point a commit or its rollback stops at.
std::filesystem::path journal_records_dir(const std::filesystem::path& game_dir);

// Replaces any earlier saved set with copies of the records as they are now
// (a record that does not exist is simply not copied), flushed to disk.
// Context "backup".
[[nodiscard]] Status save_journal_records(const std::filesystem::path& game_dir);
[[nodiscard]] Status save_journal_records(const GameFolder& game);

// Gives the record `to` of `to_dir` the bytes of the regular file `from` of
// `from_dir` (both plain names) as write_file_atomic would: through the
// temporary name, renamed over the target, the folder flushed. Records are
// only ever replaced by a rename, never written in place, and `from` was
// flushed when it was written, so a second name of the same file (a hard
// link) serves instead of a copy. Where the file system refuses links, the
// bytes of `from` are copied. Errors as write_file_atomic's.
[[nodiscard]] Status link_record(const platform::Dir& from_dir, std::string_view from,
                                 const platform::Dir& to_dir, std::string_view to);

// Puts the saved records back: each saved copy over its record, each record
// without a copy deleted. Nothing happens without a saved set. The copies
// stay, so that this may be repeated.
[[nodiscard]] Status restore_journal_records(const std::filesystem::path& game_dir);
[[nodiscard]] Status restore_journal_records(const GameFolder& game);

// Makes the moves of a commit or of its rollback durable: flushes every folder
// of the game folder and of the backup folder that holds, or leads to, a path
// of the journal, and the folders from the backup up to the game folder. A
// folder that is not there is skipped. Flushing only these, rather than the
// whole file system, leaves the chunk cache unwritten: it is deleted soon.
[[nodiscard]] Status flush_journal_folders(const GameFolder& game, const Journal& journal,
                                           std::string_view context);

// Moves, in list order: for each op the old file (when `had_old` and it is
// there) into the backup folder, then the staged file into the game folder;
// then each removed file that is there into the backup folder. The first
// failure ends the commit; the moves made stay for rollback_journal. Contexts:
// "backup", "create folder", "move {}".
// `backup_name` is the journal's `backup` text (relative to `.vlt`); the
// folder is made when the first file goes into it.
[[nodiscard]] Status apply_journal(const GameFolder& game, const platform::Dir& staging,
                                   std::string_view backup_name, const std::vector<JournalOp>& ops,
                                   const std::vector<std::string>& removed);
// The same with the staging and backup folders named by their paths below
// `.vlt`.
[[nodiscard]] Status apply_journal(const std::filesystem::path& game_dir,
                                   const std::filesystem::path& staging_dir,
                                   const std::filesystem::path& backup_dir,
                                   const std::vector<JournalOp>& ops,
                                   const std::vector<std::string>& removed);

// Undoes a commit, whole or partial. A journal naming any path outside the
// game folder, or a backup folder other than the two allowed, is refused
// (unsafePath) before anything is moved. Then ops in reverse order get their
// backup copy back (or, when new in the target build, are deleted), then
// removed files are restored where nothing has taken their place, then the
// saved records. Only when all of that is done and on disk are the staging
// folder deleted, empty folders pruned and journal.json deleted, and only
// after that the saved records; a failure leaves journal.json for the next
// attempt. The backup folder itself stays.
[[nodiscard]] Status rollback_journal(const std::filesystem::path& game_dir,
                                      const Journal& journal);
[[nodiscard]] Status rollback_journal(const GameFolder& game, const Journal& journal);

// .vlt/journal.json: nothing when there is none, else the journal. Errors:
// "io" reading it (anything but a regular file at its name cannot be read),
// badFormat "journal: {}" when it does not parse or is larger than
// kJournalMaxBytes (refused unread), unsafePath "journal: {}" when it names a
// path the rollback refuses (outside the game folder, absolute, …): every
// path is checked here, so that a refused journal costs its parse alone and
// no rollback ever starts on it.
[[nodiscard]] Result<std::optional<Journal>> read_journal(const GameFolder& game);

// True when .vlt/journal.json was there and has been rolled back; false when
// there was none. Errors: read_journal's, or the rollback's error.
[[nodiscard]] Result<bool> recover_interrupted_commit(const std::filesystem::path& game_dir);
[[nodiscard]] Result<bool> recover_interrupted_commit(const GameFolder& game);
// The same for a journal read_journal has just read.
[[nodiscard]] Status recover_interrupted_commit(const GameFolder& game, const Journal& journal);

// A journal that cannot be read, or names a path the rollback refuses
// (read_journal fails), can roll nothing back, and would stop every job and
// every launch of the game for good. Once every file of the installed build
// has been found right, or rewritten, it has nothing left to guard: this
// removes whatever stands at its name, as itself, and logs why (warning,
// vlt_core::engine). True when it did; false when there is no journal or the
// recovery can use it. The first form is for a holder of the game lock; the
// second takes the lock without waiting (busy when it is held elsewhere) and
// then clears a job's leftovers as the start-up recovery does.
[[nodiscard]] Result<bool> clear_unreadable_journal(const GameFolder& game);
[[nodiscard]] Result<bool> clear_unreadable_journal(const std::filesystem::path& game_dir);

// Removes what a job that ended during its clean-up left in `.vlt`: the saved
// records and `repair-backup`, and, unless a job stands to be resumed (a
// job.json naming another build than the installed one), the job files,
// `cache` and `staging`. Call it under the game lock; with a journal present
// it does nothing (the rollback needs all of it). Failures are ignored: the
// next clean-up tries again.
void clear_job_leftovers(const GameFolder& game);

// The start-up recovery of one game folder. Under the game lock, taken
// without waiting, an interrupted commit is rolled back and a job's leftovers
// are cleared; a folder whose lock another holder has is skipped (busy): that
// holder recovers it itself. A folder without `.vlt` has nothing.
enum class StartRecovery : std::uint8_t { nothing, recovered, busy };
[[nodiscard]] Result<StartRecovery> recover_at_start(const std::filesystem::path& game_dir);

}  // namespace vlt::core
