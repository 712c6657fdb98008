#include "core/engine/journal.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <set>
#include <unordered_set>

#include "core/durable.hpp"
#include "core/installed.hpp"
#include "core/layout.hpp"
#include "core/log/log.hpp"
#include "core/net/fetch.hpp"
#include "core/ops/game_dir.hpp"
#include "core/ops/lock.hpp"
#include "core/paths.hpp"
#include "core/platform/fs.hpp"
#include "core/text.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEngineTarget = "vlt_core::engine";
// Fewer new files than this in a folder are moved one by one.
constexpr std::size_t kLeastFolderMove = 2;

using platform::Dir;

Status remove_if_present(const Dir& dir, std::string_view rel, std::string_view context) {
  auto there = entry_present(dir, rel, context);
  if (!there) return fail(there.error());
  if (!*there) return {};
  auto r = dir.remove_file(rel);
  if (!r && r.error().code != ENOENT) return fail_io(r.error(), context);
  return {};
}

// The folders of `rel` in the game folder or the backup, made as needed (a
// link where one belongs is replaced, never followed).
Status make_parent(const Dir& dir, std::string_view rel, std::string_view context) {
  return make_game_dirs(dir, parent_of(rel), context);
}

// The commit's backup folder, created when the first file goes into it: a
// commit that moves nothing leaves no backup folder behind. Its folders are
// opened once for the whole commit.
class BackupFolder {
 public:
  BackupFolder(const GameFolder& game, std::string_view name) : game_(game), name_(name) {}

  Result<FolderCache*> get() {
    if (!dir_) {
      auto made = make_private_dir(game_.vlt, name_, "backup");
      if (!made) return std::unexpected(made.error());
      dir_ = std::move(*made);
      folders_.emplace(*dir_);
    }
    return &*folders_;
  }

 private:
  const GameFolder& game_;
  std::string name_;
  std::optional<Dir> dir_;
  std::optional<FolderCache> folders_;
};

// Moves `path` from one opened tree to another, the target's folders made as
// needed (a link where one belongs is replaced, never followed).
Status move_between(FolderCache& from, FolderCache& to, std::string_view path,
                    std::string_view context) {
  auto target = to.leaf(path, true);
  if (!target) return fail_io(target.error(), context);
  auto source = from.leaf(path);
  if (!source)
    return fail_io(source.error(),
                   fmt::format("move {}", target->dir->path_of(target->name).string()));
  return rename_with_retry(*source->dir, source->name, *target->dir, target->name);
}

// Where the ops from `first` on stop naming files of the same folder.
std::size_t folder_run_end(const std::vector<JournalOp>& ops, std::size_t first) {
  const std::string_view folder = parent_of(ops[first].path);
  std::size_t end = first + 1;
  while (end < ops.size() && parent_of(ops[end].path) == folder) ++end;
  return end;
}

// The ops [first, end), the files of one folder, moved into the game as the
// whole folder, in one rename instead of one per file, when they are all new,
// the game has no folder of that name yet and the staging folder of that name
// holds exactly their files. A rollback finds each file where a move of its
// own would have put it. False when the ops or the folders do not allow it,
// or when something took the folder's place in the game meanwhile: each file
// is then moved on its own.
Result<bool> move_new_folder(FolderCache& staged, FolderCache& root,
                             const std::vector<JournalOp>& ops, std::size_t first,
                             std::size_t end) {
  const std::string_view folder = parent_of(ops[first].path);
  if (folder.empty() || end - first < kLeastFolderMove) return false;
  for (std::size_t i = first; i < end; ++i)
    if (ops[i].had_old || !check_relative_path(ops[i].path)) return false;

  auto there = root.stat(folder);
  if (there || there.error().code != ENOENT) return false;
  auto source = staged.folder(folder);
  if (!source) return false;
  auto names = (*source)->list();
  if (!names || names->size() != end - first) return false;
  std::unordered_set<std::string_view> expected;
  for (std::size_t i = first; i < end; ++i) expected.insert(name_of(ops[i].path));
  for (const std::string& name : *names)
    if (!expected.contains(name)) return false;

  auto target = root.leaf(folder, true);
  if (!target) return fail_io(target.error(), "create folder");
  auto from = staged.leaf(folder);
  if (!from) return false;
  auto moved = from->dir->rename(from->name, *target->dir, target->name);
  if (!moved) {
    const int code = moved.error().code;
    if (code == ENOTEMPTY || code == EEXIST || code == ENOTDIR) return false;
    return fail_io(moved.error(),
                   fmt::format("move {}", target->dir->path_of(target->name).string()));
  }
  return true;
}

// Moves the file at `path` in the game folder, when there, to the backup.
Status back_up(FolderCache& root, BackupFolder& backup_folder, std::string_view path) {
  if (auto ok = check_relative_path(path); !ok) return ok;
  auto st = root.stat(path);
  if (!st) {
    const int code = st.error().code;
    if (code == ENOENT || code == ENOTDIR || code == ELOOP) return {};
    return fail_io(st.error(), "backup");
  }
  auto backup = backup_folder.get();
  if (!backup) return fail(backup.error());
  return move_between(root, **backup, path, "backup");
}

// Whether the backup holds a copy of `path`; a missing backup holds none.
Result<bool> saved_copy(const Dir* backup, std::string_view path) {
  if (backup == nullptr) return false;
  return entry_present(*backup, path, "rollback");
}

// Undoes one placed file: its backup copy goes back; a file new in the target
// build goes; a file whose old version should be in the backup but is not is
// left as it is (nothing that might be the only copy is ever deleted).
Status restore_placed(const Dir& root, const Dir* backup, const JournalOp& op) {
  if (auto ok = check_relative_path(op.path); !ok) return ok;
  auto saved = saved_copy(backup, op.path);
  if (!saved) return fail(saved.error());
  if (*saved) {
    if (auto r = remove_if_present(root, op.path, "rollback"); !r) return r;
    if (auto r = make_parent(root, op.path, "rollback"); !r) return r;
    return rename_with_retry(*backup, op.path, root, op.path);
  }
  if (!op.had_old) return remove_if_present(root, op.path, "rollback");
  return {};
}

// Puts a removed file back unless something has taken its place since.
Status restore_removed(const Dir& root, const Dir* backup, std::string_view path) {
  if (auto ok = check_relative_path(path); !ok) return ok;
  auto saved = saved_copy(backup, path);
  if (!saved) return fail(saved.error());
  if (!*saved) return {};
  auto taken = entry_present(root, path, "rollback");
  if (!taken) return fail(taken.error());
  if (*taken) return {};
  (void)make_parent(root, path, "rollback");
  return rename_with_retry(*backup, path, root, path);
}

// What a commit rewrites in `.vlt` besides the game files.
constexpr std::array<std::string_view, 4> kRecordFiles{kInstalledName, kManifestName,
                                                       kSignatureName, kPreviousManifestName};

// The most bytes of each of those records that any of their readers takes.
std::uint64_t record_limit(std::string_view name) {
  if (name == kInstalledName) return kRecordMaxBytes;
  if (name == kSignatureName) return kSignatureMaxBytes;
  return kManifestMaxBytes;
}

// File systems without hard links (FAT, exFAT) or with too many already.
bool links_refused(int code) {
  return code == EPERM || code == ENOTSUP || code == EOPNOTSUPP || code == EXDEV || code == EMLINK;
}

// Makes `to` (nothing may be there) a second name of the regular file `from`:
// true when done, false when the file system refuses links.
Result<bool> add_link(const Dir& from_dir, std::string_view from, const Dir& to_dir,
                      std::string_view to, std::string_view context) {
  if (from.find('/') != std::string_view::npos || to.find('/') != std::string_view::npos)
    return fail_io(platform::io_error_from_errno(EINVAL), context);
  auto st = from_dir.stat(from);
  if (!st) return fail_io(st.error(), context);
  // A link planted at the name would be linked as itself, never followed.
  if (!S_ISREG(st->st_mode)) return fail_io(platform::io_error_from_errno(EINVAL), context);
  int code = platform::fault_step(platform::FileStep::write);
  if (code == 0) {
    if (::linkat(from_dir.fd(), std::string(from).c_str(), to_dir.fd(), std::string(to).c_str(),
                 0) == 0)
      return true;
    code = errno;
  }
  if (links_refused(code)) return false;
  return fail_io(platform::io_error_from_errno(code), context);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Status copy_flushed(const Dir& from_dir, const Dir& to_dir, std::string_view name,
                    std::string_view context) {
  // The saved set is made fresh for each commit, so the name is free.
  auto linked = add_link(from_dir, name, to_dir, name, context);
  if (!linked) return fail(linked.error());
  if (*linked) return {};
  auto bytes = from_dir.read_file(name, record_limit(name));
  if (!bytes) return fail_io(bytes.error(), context);
  auto fd = to_dir.create_file(name);
  if (!fd) return fail_io(fd.error(), context);
  if (auto r = platform::write_all(fd->get(), *bytes); !r) return fail_io(r.error(), context);
  if (auto r = platform::flush_fd(fd->get()); !r) return fail_io(r.error(), context);
  return {};
}

// Flushes the folder at `rel` ("" is `dir` itself) unless it is not there.
Status flush_existing_dir(const Dir& dir, const std::string& rel, std::string_view context) {
  if (rel.empty()) {
    if (auto r = dir.flush(); !r) return fail_io(r.error(), context);
    return {};
  }
  auto sub = dir.open_dir(rel);
  if (!sub) {
    const int code = sub.error().code;
    if (code == ENOENT || code == ENOTDIR || code == ELOOP) return {};
    return fail_io(sub.error(), context);
  }
  if (auto r = sub->flush(); !r) return fail_io(r.error(), context);
  return {};
}

// The journal's backup folder when it is there. Context "rollback".
Result<std::optional<Dir>> find_backup(const GameFolder& game, const Journal& journal) {
  if (!is_valid_journal_backup(journal.backup))
    return fail(ErrorKind::unsafePath,
                fmt::format("{}: not a backup folder", quote_text(journal.backup)));
  return find_private_dir(game.vlt, journal.backup, "rollback");
}

// Every path of the journal, checked before a rollback acts on any: one
// refused halfway would leave the files before it put back and the journal
// standing, and would cost every later attempt the same walk again.
Status check_journal_paths(const Journal& journal) {
  if (!is_valid_journal_backup(journal.backup))
    return fail(ErrorKind::unsafePath,
                fmt::format("{}: not a backup folder", quote_text(journal.backup)));
  for (const JournalOp& op : journal.ops)
    if (auto ok = check_relative_path(op.path); !ok) return ok;
  for (const std::string& path : journal.removed)
    if (auto ok = check_relative_path(path); !ok) return ok;
  return {};
}

}  // namespace

Status link_record(const Dir& from_dir, std::string_view from, const Dir& to_dir,
                   std::string_view to) {
  constexpr std::string_view context = "write state";
  auto source = from_dir.stat(from);
  if (!source) return fail_io(source.error(), context);
  // Already the same file (renaming one name of a file over another does
  // nothing, and would leave the temporary name behind).
  if (auto target = to_dir.stat(to); target && same_file(*source, *target)) return {};
  const std::string tmp = atomic_temp_path(fs::path(to)).string();
  if (auto r = to_dir.remove_tree(tmp); !r) return fail_io(r.error(), context);
  auto linked = add_link(from_dir, from, to_dir, tmp, context);
  if (!linked) return fail(linked.error());
  if (!*linked) {
    auto read = from_dir.read_file(from);
    if (!read) return fail_io(read.error(), context);
    return write_file_atomic(to_dir, to, *read);
  }
  if (auto r = rename_with_retry(to_dir, tmp, to_dir, to); !r) return r;
  // Best effort, as write_file_atomic's: the file itself is on disk.
  (void)to_dir.flush();
  return {};
}

fs::path journal_records_dir(const fs::path& game_dir) {
  return GameLayout(game_dir).journal_records();
}

Status save_journal_records(const GameFolder& game) {
  if (auto r = game.vlt.remove_tree(kJournalRecordsName); !r) return fail_io(r.error(), "backup");
  auto saved = make_private_dir(game.vlt, kJournalRecordsName, "backup");
  if (!saved) return fail(saved.error());
  for (std::string_view name : kRecordFiles) {
    const std::string context = fmt::format("backup {}", game.vlt.path_of(name).string());
    auto there = entry_present(game.vlt, name, context);
    if (!there) return fail(there.error());
    if (!*there) continue;
    auto st = game.vlt.stat(name);
    if (!st) return fail_io(st.error(), context);
    // The records this commit writes anew without reading them: what stands
    // at their names and is not a file is no record (a folder, a link, a
    // pipe), nor is one larger than any reader takes; it goes as itself, as
    // at a temporary name.
    const bool no_record =
        !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > record_limit(name);
    if (no_record && (name == kSignatureName || name == kPreviousManifestName)) {
      if (auto r = game.vlt.remove_tree(name); !r) return fail_io(r.error(), context);
      continue;
    }
    if (auto r = copy_flushed(game.vlt, *saved, name, context); !r) return r;
  }
  if (auto r = saved->flush(); !r) return fail_io(r.error(), "backup");
  if (auto r = game.vlt.flush(); !r) return fail_io(r.error(), "backup");
  return {};
}

Status restore_journal_records(const GameFolder& game) {
  auto saved = find_private_dir(game.vlt, kJournalRecordsName, "rollback");
  if (!saved) return fail(saved.error());
  if (!*saved) return {};
  for (std::string_view name : kRecordFiles) {
    auto kept = entry_present(**saved, name, "rollback");
    if (!kept) return fail(kept.error());
    if (!*kept) {
      if (auto r = remove_if_present(game.vlt, name, "rollback"); !r) return r;
      continue;
    }
    // A saved record that is still the record itself (one file, two names)
    // needs no rewrite.
    auto saved_st = (*saved)->stat(name);
    auto current_st = game.vlt.stat(name);
    if (saved_st && current_st && same_file(*saved_st, *current_st)) continue;
    auto bytes = (*saved)->read_file(name, record_limit(name));
    if (!bytes) return fail_io(bytes.error(), "rollback");
    // A current record larger than the saved one differs from it unread.
    auto current = game.vlt.read_file(name, bytes->size());
    if (current && *current == *bytes) continue;
    if (auto r = write_file_atomic(game.vlt, name, *bytes); !r) return r;
  }
  return {};
}

fs::path journal_path(const fs::path& game_dir) { return GameLayout(game_dir).journal(); }

Status flush_journal_folders(const GameFolder& game, const Journal& journal,
                             std::string_view context) {
  auto backup = find_backup(game, journal);
  if (!backup) return fail(backup.error());
  // Folders relative to the game folder and to the backup folder; "" is the
  // base itself.
  std::set<std::string> folders{std::string()};
  auto add = [&](std::string_view path) {
    if (!check_relative_path(path)) return;
    for (std::string_view f = parent_of(path); !f.empty(); f = parent_of(f))
      if (!folders.emplace(f).second) break;
  };
  for (const JournalOp& op : journal.ops) add(op.path);
  for (const std::string& path : journal.removed) add(path);
  for (const std::string& folder : folders) {
    if (auto r = flush_existing_dir(game.root, folder, context); !r) return r;
    if (*backup) {
      if (auto r = flush_existing_dir(**backup, folder, context); !r) return r;
    }
  }
  // The backup folder's own entry and those above it, `.vlt` included.
  for (std::string_view f = parent_of(journal.backup); !f.empty(); f = parent_of(f))
    if (auto r = flush_existing_dir(game.vlt, std::string(f), context); !r) return r;
  return flush_existing_dir(game.vlt, {}, context);
}

Status apply_journal(const GameFolder& game, const Dir& staging, std::string_view backup_name,
                     const std::vector<JournalOp>& ops, const std::vector<std::string>& removed) {
  if (!is_valid_journal_backup(backup_name))
    return fail(ErrorKind::unsafePath,
                fmt::format("{}: not a backup folder", quote_text(backup_name)));
  BackupFolder backup(game, backup_name);
  FolderCache root(game.root);
  FolderCache staged(staging);
  for (std::size_t i = 0; i < ops.size();) {
    const std::size_t end = folder_run_end(ops, i);
    auto together = move_new_folder(staged, root, ops, i, end);
    if (!together) return fail(together.error());
    if (*together) {
      i = end;
      continue;
    }
    for (; i < end; ++i) {
      const JournalOp& op = ops[i];
      if (auto ok = check_relative_path(op.path); !ok) return ok;
      if (op.had_old) {
        if (auto r = back_up(root, backup, op.path); !r) return r;
      }
      if (auto r = move_between(staged, root, op.path, "create folder"); !r) return r;
    }
  }
  for (const std::string& path : removed) {
    if (auto r = back_up(root, backup, path); !r) return r;
  }
  return {};
}

Status rollback_journal(const GameFolder& game, const Journal& journal) {
  if (auto ok = check_journal_paths(journal); !ok) return ok;
  auto backup = find_backup(game, journal);
  if (!backup) return fail(backup.error());
  const Dir* saved = *backup ? &**backup : nullptr;
  for (auto it = journal.ops.rbegin(); it != journal.ops.rend(); ++it) {
    if (auto r = restore_placed(game.root, saved, *it); !r) return r;
  }
  for (const std::string& path : journal.removed) {
    if (auto r = restore_removed(game.root, saved, path); !r) return r;
  }
  if (auto r = restore_journal_records(game); !r) return r;
  // The restored files must be on disk before the journal that could restore
  // them again is gone; a crash would otherwise leave a half-restored folder
  // with nothing to finish it.
  if (auto r = flush_journal_folders(game, journal, "rollback"); !r) return r;
  // The journal goes last, so that a rollback stopped during the clean-up is
  // finished by the next one as well.
  (void)game.vlt.remove_tree(kStagingName);
  prune_empty_dirs(game.root);
  auto removed = game.vlt.remove_file(kJournalName);
  // The saved records go only once the journal's removal is on disk: a
  // journal that came back after a power cut must still find them.
  if ((removed || removed.error().code == ENOENT) && game.vlt.flush())
    (void)game.vlt.remove_tree(kJournalRecordsName);
  return {};
}

Result<std::optional<Journal>> read_journal(const GameFolder& game) {
  auto there = entry_present(game.vlt, kJournalName, "io");
  if (!there) return fail(there.error());
  if (!*there) return std::nullopt;
  auto text = read_vlt_record(game.vlt, kJournalName, kJournalMaxBytes, "journal");
  if (!text) return fail(text.error());
  auto journal = parse_journal(*text);
  if (!journal) return fail(journal.error());
  if (auto ok = check_journal_paths(*journal); !ok)
    return fail(ErrorKind::unsafePath, fmt::format("journal: {}", ok.error().text()));
  return std::move(*journal);
}

Result<bool> recover_interrupted_commit(const GameFolder& game) {
  auto journal = read_journal(game);
  if (!journal) return fail(journal.error());
  if (!*journal) return false;
  if (auto r = recover_interrupted_commit(game, **journal); !r) return fail(r.error());
  return true;
}

Status recover_interrupted_commit(const GameFolder& game, const Journal& journal) {
  log::warn(kEngineTarget, "recovering interrupted commit {} -> {}", journal.from_build,
            journal.to_build);
  return rollback_journal(game, journal);
}

Result<bool> clear_unreadable_journal(const GameFolder& game) {
  auto journal = read_journal(game);
  if (journal) return false;
  log::warn(kEngineTarget, "removing a journal that cannot be recovered ({})",
            journal.error().text());
  if (auto r = game.vlt.remove_tree(kJournalName); !r) return fail_io(r.error(), "io");
  if (auto r = game.vlt.flush(); !r) return fail_io(r.error(), "io");
  return true;
}

void clear_job_leftovers(const GameFolder& game) {
  // Only ever a running job's: one that stopped left it behind.
  (void)game.vlt.remove_tree(kJobManifestNextName);
  auto journal = entry_present(game.vlt, kJournalName, "io");
  if (!journal || *journal) return;
  (void)game.vlt.remove_tree(kJournalRecordsName);
  (void)game.vlt.remove_tree(kRepairBackup);
  // Whatever stands at a job file's name and is not a file is no job's (a
  // folder, a link, a pipe): it goes as itself, or the job could never write
  // its file there.
  for (std::string_view name : {kJobStateName, kJobManifestName, kJobSignatureName})
    if (auto st = game.vlt.stat(name); st && !S_ISREG(st->st_mode))
      (void)game.vlt.remove_tree(name);
  if (auto job = read_job_state(game.vlt)) {
    auto installed = read_installed_record(game.vlt);
    if (!installed) return;  // which build is there is unknown: keep the job
    const bool finished = *installed && (*installed)->channel == job->channel &&
                          (*installed)->build_id == job->target_build;
    if (!finished) return;
  }
  for (std::string_view name : {kJobStateName, kJobManifestName, kJobSignatureName})
    (void)game.vlt.remove_file(name);
  (void)game.vlt.remove_tree(kCacheName);
  (void)game.vlt.remove_tree(kStagingName);
}

Result<StartRecovery> recover_at_start(const fs::path& game_dir) {
  auto game = find_game_folder(game_dir);
  if (!game) return fail(game.error());
  if (!*game) return StartRecovery::nothing;
  auto lock = lock_game((*game)->root);
  if (!lock) {
    if (lock.error().kind() == ErrorKind::busy) return StartRecovery::busy;
    return fail(lock.error());
  }
  auto recovered = recover_interrupted_commit(**game);
  if (recovered) clear_job_leftovers(**game);
  unlock_game(*lock);
  if (!recovered) return fail(recovered.error());
  return *recovered ? StartRecovery::recovered : StartRecovery::nothing;
}

// The path-based entry points open the game folder for the one call.

namespace {

Result<GameFolder> existing_game_folder(const fs::path& game_dir, std::string_view context) {
  auto game = find_game_folder(game_dir);
  if (!game) return std::unexpected(game.error());
  if (!*game) return fail_io(platform::io_error_from_errno(ENOENT), context);
  return std::move(**game);
}

// A folder below `.vlt` named by its full path.
Result<std::string> below_vlt(const fs::path& game_dir, const fs::path& dir) {
  const fs::path rel = dir.lexically_relative(GameLayout(game_dir).vlt);
  const std::string text = rel.generic_string();
  if (rel.empty() || text.starts_with("..") || rel.is_absolute())
    return fail(ErrorKind::unsafePath,
                fmt::format("{}: not a folder of the launcher", quote_text(dir.string())));
  return text;
}

}  // namespace

Status save_journal_records(const fs::path& game_dir) {
  auto game = existing_game_folder(game_dir, "backup");
  if (!game) return fail(game.error());
  return save_journal_records(*game);
}

Status restore_journal_records(const fs::path& game_dir) {
  auto game = find_game_folder(game_dir);
  if (!game) return fail(game.error());
  if (!*game) return {};
  return restore_journal_records(**game);
}

Status apply_journal(const fs::path& game_dir, const fs::path& staging_dir,
                     const fs::path& backup_dir, const std::vector<JournalOp>& ops,
                     const std::vector<std::string>& removed) {
  auto game = existing_game_folder(game_dir, "backup");
  if (!game) return fail(game.error());
  auto staging_name = below_vlt(game_dir, staging_dir);
  if (!staging_name) return fail(staging_name.error());
  auto backup_name = below_vlt(game_dir, backup_dir);
  if (!backup_name) return fail(backup_name.error());
  auto staging = find_private_dir(game->vlt, *staging_name, "staging");
  if (!staging) return fail(staging.error());
  if (!*staging) return fail_io(platform::io_error_from_errno(ENOENT), "staging");
  return apply_journal(*game, **staging, *backup_name, ops, removed);
}

Status rollback_journal(const fs::path& game_dir, const Journal& journal) {
  auto game = existing_game_folder(game_dir, "rollback");
  if (!game) return fail(game.error());
  return rollback_journal(*game, journal);
}

Result<bool> clear_unreadable_journal(const fs::path& game_dir) {
  auto game = find_game_folder(game_dir);
  if (!game) return fail(game.error());
  if (!*game) return false;
  // Most folders have no journal: they are not locked for nothing.
  auto there = entry_present((*game)->vlt, kJournalName, "io");
  if (!there) return fail(there.error());
  if (!*there) return false;
  auto lock = lock_game((*game)->root);
  if (!lock) return fail(lock.error());
  auto cleared = clear_unreadable_journal(**game);
  if (cleared && *cleared) clear_job_leftovers(**game);
  unlock_game(*lock);
  return cleared;
}

Result<bool> recover_interrupted_commit(const fs::path& game_dir) {
  auto game = find_game_folder(game_dir);
  if (!game) return fail(game.error());
  if (!*game) return false;
  return recover_interrupted_commit(**game);
}

}  // namespace vlt::core
