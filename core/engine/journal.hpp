#pragma once
// The commit of an install job and its undoing. Before the commit the job
// writes the whole plan of its moves as .vlt/journal.json; apply_journal then
// moves every staged file into the game folder, each replaced or removed file
// into the backup folder first. rollback_journal puts the old files back from
// the backup; recover_interrupted_commit finds a journal left by a commit that
// never finished and rolls it back. Every step of a rollback may be repeated:
// a rollback stopped at any point and run again ends like one whole run.

#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/jobfiles.hpp"

namespace vlt::core {

std::filesystem::path journal_path(const std::filesystem::path& game_dir);

// The journal's backup folder: `.vlt` joined with its `backup` text, which must
// be one of the two accepted forms (else unsafePath).
Result<std::filesystem::path> journal_backup_dir(const std::filesystem::path& game_dir,
                                                 const Journal& journal);

// Moves, in list order: for each op the old file (when `had_old` and it is
// there) into the backup folder, then the staged file into the game folder;
// then each removed file that is there into the backup folder. The first
// failure ends the commit; the moves made stay for rollback_journal. Contexts:
// "backup", "create folder", "move {}".
Status apply_journal(const std::filesystem::path& game_dir,
                     const std::filesystem::path& staging_dir,
                     const std::filesystem::path& backup_dir, const std::vector<JournalOp>& ops,
                     const std::vector<std::string>& removed);

// Undoes a commit, whole or partial: ops in reverse order get their backup copy
// back (or, when new in the target build, are deleted), then removed files are
// restored where nothing has taken their place. Only when all of that is done
// and on disk are the staging folder deleted, empty folders pruned and, last,
// journal.json deleted; a failure leaves journal.json for the next attempt.
// The backup folder itself stays.
Status rollback_journal(const std::filesystem::path& game_dir, const Journal& journal);

// True when .vlt/journal.json was there and has been rolled back; false when
// there was none. Errors: "io" reading it, badFormat "journal: {}", or the
// rollback's error.
Result<bool> recover_interrupted_commit(const std::filesystem::path& game_dir);

}  // namespace vlt::core
