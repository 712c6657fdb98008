#include "core/engine/journal.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <set>

#include "core/durable.hpp"
#include "core/layout.hpp"
#include "core/log/log.hpp"
#include "core/ops/atomic.hpp"
#include "core/paths.hpp"
#include "core/platform/fs.hpp"
#include "core/text.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEngineTarget = "vlt_core::engine";

// Whether something is at the path (a link counts as itself). Only a plain
// "not there" is no; a path whose state cannot be read is an error, never
// taken as absent: acting on a wrong "absent" would overwrite the only copy of
// an old file or drop the journal before its files are back.
Result<bool> present(const fs::path& path, std::string_view context) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail_io(platform::last_io_error(), context);
}

Status make_parent(const fs::path& path, std::string_view context) {
  if (auto r = platform::make_dirs(path.parent_path()); !r)
    return fail_io(r.error(), context);
  return {};
}

Status remove_if_present(const fs::path& path, std::string_view context) {
  auto there = present(path, context);
  if (!there) return fail(there.error());
  if (!*there) return {};
  auto r = platform::remove_file(path);
  if (!r && r.error().code != ENOENT) return fail_io(r.error(), context);
  return {};
}

// Moves the file at `root/path`, when there, to `backup/path`.
Status back_up(const fs::path& root, const fs::path& backup, std::string_view path) {
  auto target = safe_join(root, path);
  if (!target) return fail(target.error());
  auto there = present(*target, "backup");
  if (!there) return fail(there.error());
  if (!*there) return {};
  auto copy = safe_join(backup, path);
  if (!copy) return fail(copy.error());
  if (auto r = make_parent(*copy, "backup"); !r) return r;
  return rename_with_retry(*target, *copy);
}

// Undoes one placed file: its backup copy goes back; a file new in the target
// build goes; a file whose old version should be in the backup but is not is
// left as it is (nothing that might be the only copy is ever deleted).
Status restore_placed(const fs::path& root, const fs::path& backup, const JournalOp& op) {
  auto target = safe_join(root, op.path);
  if (!target) return fail(target.error());
  auto copy = safe_join(backup, op.path);
  if (!copy) return fail(copy.error());
  auto saved = present(*copy, "rollback");
  if (!saved) return fail(saved.error());
  if (*saved) {
    if (auto r = remove_if_present(*target, "rollback"); !r) return r;
    return rename_with_retry(*copy, *target);
  }
  if (!op.had_old) return remove_if_present(*target, "rollback");
  return {};
}

// Puts a removed file back unless something has taken its place since.
Status restore_removed(const fs::path& root, const fs::path& backup, std::string_view path) {
  auto target = safe_join(root, path);
  if (!target) return fail(target.error());
  auto copy = safe_join(backup, path);
  if (!copy) return fail(copy.error());
  auto saved = present(*copy, "rollback");
  if (!saved) return fail(saved.error());
  if (!*saved) return {};
  auto taken = present(*target, "rollback");
  if (!taken) return fail(taken.error());
  if (*taken) return {};
  (void)platform::make_dirs(target->parent_path());
  return rename_with_retry(*copy, *target);
}

// What a commit rewrites in `.vlt` besides the game files.
constexpr std::array<std::string_view, 4> kRecordFiles{kInstalledName, kManifestName,
                                                       kSignatureName, kPreviousManifestName};

Status copy_flushed(const fs::path& from, const fs::path& to, std::string_view context) {
  auto bytes = platform::read_file(from);
  if (!bytes) return fail_io(bytes.error(), context);
  auto fd = platform::create_file(to);
  if (!fd) return fail_io(fd.error(), context);
  if (auto r = platform::write_all(fd->get(), *bytes); !r)
    return fail_io(r.error(), context);
  if (auto r = platform::flush_fd(fd->get()); !r) return fail_io(r.error(), context);
  return {};
}

// Flushes `dir` unless it is not there.
Status flush_existing_dir(const fs::path& dir, std::string_view context) {
  auto r = platform::flush_dir(dir);
  if (!r && r.error().code != ENOENT && r.error().code != ENOTDIR)
    return fail_io(r.error(), context);
  return {};
}

}  // namespace

fs::path journal_records_dir(const fs::path& game_dir) {
  return GameLayout(game_dir).journal_records();
}

Status save_journal_records(const fs::path& game_dir) {
  const fs::path vlt = GameLayout(game_dir).vlt;
  const fs::path saved = journal_records_dir(game_dir);
  if (auto r = platform::remove_tree(saved); !r) return fail_io(r.error(), "backup");
  if (auto r = platform::make_dir(saved, 0700); !r) return fail_io(r.error(), "backup");
  for (std::string_view name : kRecordFiles) {
    auto there = present(vlt / name, "backup");
    if (!there) return fail(there.error());
    if (!*there) continue;
    if (auto r = copy_flushed(vlt / name, saved / name, "backup"); !r) return r;
  }
  if (auto r = platform::flush_dir(saved); !r) return fail_io(r.error(), "backup");
  if (auto r = platform::flush_dir(vlt); !r) return fail_io(r.error(), "backup");
  return {};
}

Status restore_journal_records(const fs::path& game_dir) {
  const fs::path vlt = GameLayout(game_dir).vlt;
  const fs::path saved = journal_records_dir(game_dir);
  auto set = present(saved, "rollback");
  if (!set) return fail(set.error());
  if (!*set) return {};
  for (std::string_view name : kRecordFiles) {
    const fs::path copy = saved / name;
    const fs::path live = vlt / name;
    auto kept = present(copy, "rollback");
    if (!kept) return fail(kept.error());
    if (!*kept) {
      if (auto r = remove_if_present(live, "rollback"); !r) return r;
      continue;
    }
    auto bytes = platform::read_file(copy);
    if (!bytes) return fail_io(bytes.error(), "rollback");
    auto current = platform::read_file(live);
    if (current && *current == *bytes) continue;
    if (auto r = write_file_atomic(live, *bytes); !r) return r;
  }
  return {};
}

fs::path journal_path(const fs::path& game_dir) { return GameLayout(game_dir).journal(); }

Result<fs::path> journal_backup_dir(const fs::path& game_dir, const Journal& journal) {
  if (!is_valid_journal_backup(journal.backup))
    return fail(ErrorKind::unsafePath,
                fmt::format("{}: not a backup folder", quote_text(journal.backup)));
  return GameLayout(game_dir).backup(journal.backup);
}

Status flush_journal_folders(const fs::path& game_dir, const Journal& journal,
                             std::string_view context) {
  auto backup = journal_backup_dir(game_dir, journal);
  if (!backup) return fail(backup.error());
  // Folders relative to the game folder and to the backup folder; "" is the
  // base itself.
  std::set<fs::path> folders{fs::path()};
  auto add = [&](std::string_view path) {
    auto target = safe_join(game_dir, path);
    if (!target) return;
    for (fs::path f = target->lexically_relative(game_dir).parent_path(); !f.empty();
         f = f.parent_path())
      if (!folders.insert(f).second) break;
  };
  for (const JournalOp& op : journal.ops) add(op.path);
  for (const std::string& path : journal.removed) add(path);
  for (const fs::path& folder : folders) {
    if (auto r = flush_existing_dir(game_dir / folder, context); !r) return r;
    if (auto r = flush_existing_dir(*backup / folder, context); !r) return r;
  }
  // The backup folder's own entry and those above it, `.vlt` included.
  for (fs::path f = backup->parent_path(); f != game_dir && !f.empty(); f = f.parent_path())
    if (auto r = flush_existing_dir(f, context); !r) return r;
  return {};
}

Status apply_journal(const fs::path& game_dir, const fs::path& staging_dir,
                     const fs::path& backup_dir, const std::vector<JournalOp>& ops,
                     const std::vector<std::string>& removed) {
  for (const JournalOp& op : ops) {
    auto target = safe_join(game_dir, op.path);
    if (!target) return fail(target.error());
    auto staged = safe_join(staging_dir, op.path);
    if (!staged) return fail(staged.error());
    if (op.had_old) {
      if (auto r = back_up(game_dir, backup_dir, op.path); !r) return r;
    }
    if (auto r = make_parent(*target, "create folder"); !r) return r;
    if (auto r = rename_with_retry(*staged, *target); !r) return r;
  }
  for (const std::string& path : removed) {
    if (auto r = back_up(game_dir, backup_dir, path); !r) return r;
  }
  return {};
}

Status rollback_journal(const fs::path& game_dir, const Journal& journal) {
  auto backup = journal_backup_dir(game_dir, journal);
  if (!backup) return fail(backup.error());
  for (auto it = journal.ops.rbegin(); it != journal.ops.rend(); ++it) {
    if (auto r = restore_placed(game_dir, *backup, *it); !r) return r;
  }
  for (const std::string& path : journal.removed) {
    if (auto r = restore_removed(game_dir, *backup, path); !r) return r;
  }
  if (auto r = restore_journal_records(game_dir); !r) return r;
  // The restored files must be on disk before the journal that could restore
  // them again is gone; a crash would otherwise leave a half-restored folder
  // with nothing to finish it.
  if (auto r = flush_journal_folders(game_dir, journal, "rollback"); !r) return r;
  // The journal goes last, so that a rollback stopped during the clean-up is
  // finished by the next one as well.
  const GameLayout layout(game_dir);
  (void)platform::remove_tree(layout.staging());
  prune_empty_dirs(game_dir);
  auto removed = platform::remove_file(journal_path(game_dir));
  // The saved records go only once the journal's removal is on disk: a
  // journal that came back after a power cut must still find them.
  if ((removed || removed.error().code == ENOENT) && platform::flush_dir(layout.vlt))
    (void)platform::remove_tree(journal_records_dir(game_dir));
  return {};
}

Result<bool> recover_interrupted_commit(const fs::path& game_dir) {
  const fs::path path = journal_path(game_dir);
  auto there = present(path, "io");
  if (!there) return fail(there.error());
  if (!*there) return false;
  auto text = platform::read_file(path);
  if (!text) return fail_io(text.error(), "io");
  auto journal = parse_journal(*text);
  if (!journal) return fail(journal.error());
  log::warn(kEngineTarget, "recovering interrupted commit {} -> {}", journal->from_build,
            journal->to_build);
  if (auto r = rollback_journal(game_dir, *journal); !r) return fail(r.error());
  return true;
}

}  // namespace vlt::core
