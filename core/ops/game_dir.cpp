/*
 * Opens the game folder and the folders below it through Dir handles, one name at a time. Private
 * folders are created with mode 0700 and accepted only when they are real folders owned by the
 * effective user; a missing one can be reported as nothing rather than as an error. FolderCache
 * keeps a limited number of opened folders by relative path, in most-recently-used order, and
 * reaches each folder through its parent, so a path is opened name by name from the base.
 * parent_of and name_of split a path at its last slash for that walk.
 */
#include "core/ops/game_dir.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/text.hpp"

namespace vlt::core {
namespace {

// The error names the full path of the refused folder.
std::unexpected<CoreError> not_private(const Dir& parent, std::string_view rel) {
  return fail(ErrorKind::unsafePath,
              fmt::format("{}: not a private folder", quote_text(parent.path_of(rel).string())));
}

// Opens one name below `at` as a private folder: a real folder of the player.
// Nothing when it is missing and not to be created.
Result<std::optional<Dir>> private_step(const Dir& at, std::string_view name, bool create,
                                        std::string_view context) {
  bool created = false;
  if (create) {
    auto made = at.make_dir(name, 0700);
    if (made) created = true;
    // Something already there (perhaps a second process's folder of a
    // moment ago) is checked like any folder found.
    else if (made.error().code != EEXIST)
      return fail_io(made.error(), context);
  }
  // Opened whether just created or already there, so both cases go through the same owner check.
  auto dir = at.open_dir(name);
  if (!dir) {
    const int code = dir.error().code;
    if (code == ENOENT && !create) return std::nullopt;
    // A link or a file in the folder's place is refused rather than followed.
    if (code == ELOOP || code == ENOTDIR) return not_private(at, name);
    return fail_io(dir.error(), context);
  }
  auto st = dir->own_stat();
  if (!st) return fail_io(st.error(), context);
  // A folder owned by another user is refused, even when the process can open it.
  if (st->st_uid != ::geteuid()) return not_private(at, name);
  // The process umask may have taken bits away; set the owner's exactly. A
  // failure leaves an ordinary folder, still usable.
  if (created) (void)dir->set_mode(0700);
  return std::optional<Dir>(std::move(*dir));
}

// Steps through rel one name at a time, each below the previous one: "a/b" opens a, then b inside
// it. Without create, a missing name ends the walk with nothing.
Result<std::optional<Dir>> private_walk(const Dir& parent, std::string_view rel, bool create,
                                        std::string_view context) {
  std::optional<Dir> cur;
  for (std::size_t start = 0;;) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view name =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    auto next = private_step(cur ? *cur : parent, name, create, context);
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::nullopt;
    cur = std::move(*next);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return cur;
}

// Prunes `dir`; true when everything in it was removable (it is then empty).
bool prune(const Dir& dir) {
  // A folder that cannot be listed counts as not removable, so it and its parents are kept.
  auto names = dir.list();
  if (!names) return false;
  bool removable = true;
  for (const std::string& name : *names) {
    auto st = dir.stat(name);
    if (!st || !S_ISDIR(st->st_mode)) {
      removable = false;
      continue;
    }
    auto sub = dir.open_dir(name);
    // A folder is removed only after everything in it was removed; any leftover keeps it and every
    // folder above it.
    if (!sub || !prune(*sub) || !dir.remove_dir(name)) removable = false;
  }
  return removable;
}

}  // namespace

Result<Dir> open_game_dir(const std::filesystem::path& game_dir) {
  auto dir = Dir::open(game_dir);
  if (!dir) return fail_io(dir.error(), "open game folder");
  return std::move(*dir);
}

Result<std::optional<GameFolder>> find_game_folder(const std::filesystem::path& game_dir) {
  auto root = Dir::open(game_dir);
  if (!root) {
    // A missing game folder gives nothing, as a missing .vlt does; any other open failure is an
    // error.
    if (root.error().code == ENOENT) return std::nullopt;
    return fail_io(root.error(), "open game folder");
  }
  auto vlt = find_vlt_dir(*root);
  if (!vlt) return std::unexpected(vlt.error());
  if (!*vlt) return std::nullopt;
  return GameFolder{std::move(*root), std::move(**vlt)};
}

Result<Dir> make_private_dir(const Dir& parent, std::string_view rel, std::string_view context) {
  auto dir = private_walk(parent, rel, true, context);
  if (!dir) return std::unexpected(dir.error());
  // With create set, private_step never returns nothing, so the inner optional always holds a
  // folder.
  return std::move(**dir);
}

Result<std::optional<Dir>> find_private_dir(const Dir& parent, std::string_view rel,
                                            std::string_view context) {
  return private_walk(parent, rel, false, context);
}

Result<Dir> make_vlt_dir(const Dir& game) {
  return make_private_dir(game, kVltDirName, "create .vlt");
}

Result<std::optional<Dir>> find_vlt_dir(const Dir& game) {
  return find_private_dir(game, kVltDirName, "io");
}

Status make_game_dirs(const Dir& game, std::string_view rel_dir, std::string_view context) {
  // Makes ordinary folders with mode 0755, not private ones; an empty path names the game folder
  // itself and does nothing.
  if (rel_dir.empty()) return {};
  auto dir = game.make_dirs(rel_dir, 0755, true);
  if (!dir) return fail_io(dir.error(), context);
  return {};
}

Result<bool> entry_present(const Dir& dir, std::string_view rel, std::string_view context) {
  auto st = dir.stat(rel);
  if (st) return true;
  const int code = st.error().code;
  // These codes mean the path cannot name an entry, for example "a/b" where a is a file; other
  // errors, such as EACCES, are reported.
  if (code == ENOENT || code == ENOTDIR || code == ELOOP) return false;
  return fail_io(st.error(), context);
}

void prune_empty_dirs(const Dir& dir) { (void)prune(dir); }

// A limit of 0 is raised to 1, so keep always has room for one folder.
FolderCache::FolderCache(const Dir& base, std::size_t limit)
    : base_(base), limit_(std::max<std::size_t>(limit, 1)) {}

FolderCache::DirRef FolderCache::find(const std::string& rel_dir) {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(rel_dir);
  if (it == index_.end()) return nullptr;
  // A hit moves the entry to the front of open_, so the back is always the least recently used.
  open_.splice(open_.begin(), open_, it->second);
  return it->second->second;
}

FolderCache::DirRef FolderCache::keep(const std::string& rel_dir, Dir dir) {
  auto made = std::make_shared<const Dir>(std::move(dir));
  std::lock_guard lock(mutex_);
  // Another thread may have opened it meanwhile: one copy is kept.
  if (const auto it = index_.find(rel_dir); it != index_.end()) return it->second->second;
  // Eviction drops only the cache's reference; a DirRef that a caller still holds keeps that
  // folder open.
  if (open_.size() >= limit_) {
    index_.erase(open_.back().first);
    open_.pop_back();
  }
  open_.emplace_front(rel_dir, made);
  index_[rel_dir] = open_.begin();
  return made;
}

// Reaches a folder by first reaching its parent, recursively, so "a/b/c" may open and cache a, a/b
// and a/b/c, and each cached step saves the walk above it.
platform::IoResult<FolderCache::DirRef> FolderCache::reach(std::string_view rel_dir, bool make,
                                                           unsigned mode) {
  // The base is never closed by the cache: a reference that does not own it.
  if (rel_dir.empty()) return DirRef(DirRef(), &base_);
  const std::string key(rel_dir);
  if (DirRef cached = find(key)) return cached;
  auto parent = reach(parent_of(rel_dir), make, mode);
  if (!parent) return std::unexpected(parent.error());
  // One name below an opened folder: Dir checks the name and refuses a link.
  auto dir = make ? (*parent)->make_dirs(name_of(rel_dir), mode, true)
                  : (*parent)->open_dir(name_of(rel_dir));
  if (!dir) return std::unexpected(dir.error());
  return keep(key, std::move(*dir));
}

platform::IoResult<FolderCache::DirRef> FolderCache::folder(std::string_view rel_dir) {
  return reach(rel_dir, false, 0755);
}

platform::IoResult<FolderCache::DirRef> FolderCache::make_folder(std::string_view rel_dir,
                                                                 unsigned mode) {
  return reach(rel_dir, true, mode);
}

platform::IoResult<FolderCache::Leaf> FolderCache::leaf(std::string_view rel, bool make) {
  // The whole path is checked first, as Dir checks it: "a//b" or "/a" must not
  // reach the base by way of an empty name.
  for (std::size_t start = 0;;) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view name =
        rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
      return std::unexpected(platform::io_error_from_errno(EINVAL));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Only the folder part goes through the cache; the last name is kept for the caller's call on
  // that folder.
  auto dir = reach(parent_of(rel), make, 0755);
  if (!dir) return std::unexpected(dir.error());
  return Leaf{std::move(*dir), std::string(name_of(rel))};
}

platform::IoResult<struct stat> FolderCache::stat(std::string_view rel) {
  auto at = leaf(rel);
  if (!at) return std::unexpected(at.error());
  return at->dir->stat(at->name);
}

platform::IoResult<platform::Fd> FolderCache::open_file(std::string_view rel, int flags,
                                                        unsigned mode) {
  auto at = leaf(rel);
  if (!at) return std::unexpected(at.error());
  return at->dir->open_file(at->name, flags, mode);
}

// "a/b/c" gives "a/b", and "c" gives an empty view, which reach takes as the base.
std::string_view parent_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// "a/b/c" gives "c"; a name without a slash is returned whole.
std::string_view name_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

}  // namespace vlt::core
