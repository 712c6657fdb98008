#pragma once
// The one way to reach the files of a game folder. A game, and any other
// program of the player, can write into the game folder, so a symbolic link
// may be planted anywhere in it. Every file step on a game folder (the
// install job, the journal and its recovery, verify, the lock, the records in
// `.vlt`, uninstall, rollback and every clean-up) therefore:
//   - opens the game folder once with open_game_dir (the folder itself may be
//     a link the player chose) and works relative to that handle with the
//     steps of platform::Dir, which refuse any link on the way and never
//     follow a link at the last name;
//   - reaches `.vlt` and the folders in it (cache, staging, backup and its
//     build folders, repair-backup, the saved records) only through
//     make_private_dir / find_private_dir, which accept nothing but a real
//     folder of the player there (unsafePath otherwise);
//   - creates the folders of game files with make_game_dirs, which replaces a
//     link where a folder of the build belongs by a real folder, leaving what
//     it pointed to alone.
// Paths from manifests are checked with check_relative_path before they get
// here; paths are never joined to the folder's text to reach a file.

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/errors.hpp"
#include "core/layout.hpp"
#include "core/platform/dir.hpp"

namespace vlt::core {

using platform::Dir;

// An opened game folder with its `.vlt`.
struct GameFolder {
  Dir root;
  Dir vlt;
};

// The game folder and its `.vlt` when both are there (nothing otherwise);
// unsafePath when `.vlt` is not a real folder of the player.
Result<std::optional<GameFolder>> find_game_folder(const std::filesystem::path& game_dir);

// Opens the game folder. Context "open game folder".
Result<Dir> open_game_dir(const std::filesystem::path& game_dir);

// The private folder at `rel` below `parent`, every missing folder on the way
// created with mode 0700. A folder already there is fine as long as it is a
// real folder owned by the player (two processes may create it at once);
// anything else is unsafePath "{path}: not a private folder". Other errors:
// map_io_error with `context`.
Result<Dir> make_private_dir(const Dir& parent, std::string_view rel, std::string_view context);

// The same check without creating anything: nothing when a folder on the way
// is missing.
Result<std::optional<Dir>> find_private_dir(const Dir& parent, std::string_view rel,
                                            std::string_view context);

// `.vlt` of an opened game folder: created with make_private_dir (context
// "create .vlt"), or looked up with find_private_dir (context "io").
Result<Dir> make_vlt_dir(const Dir& game);
Result<std::optional<Dir>> find_vlt_dir(const Dir& game);

// The folders of `rel_dir` (a game file's parent; "" is the game folder),
// created as needed. A link where one of them belongs is replaced by a real
// folder. Errors: map_io_error with `context`.
Status make_game_dirs(const Dir& game, std::string_view rel_dir, std::string_view context);

// Whether an entry is at `rel` (a link counts as itself). A link where a
// folder on the way belongs means nothing of the build is there: no. Only
// "not there" is no; an entry whose state cannot be read is an error
// (map_io_error with `context`), never taken as absent.
Result<bool> entry_present(const Dir& dir, std::string_view rel, std::string_view context);

// Removes, bottom-up, every folder below `dir` that holds nothing but folders
// that could be removed. `dir` itself stays. Symbolic links are entries, never
// followed: a link keeps its folder, and nothing outside `dir` is touched.
void prune_empty_dirs(const Dir& dir);

// The opened folders below one folder (the game folder, staging, a backup)
// for the many file steps of one job: each folder on the way to a file is
// opened once, step by step with the confinement of platform::Dir (no link
// followed, ELOOP for a link where a folder belongs), and kept, so that a step
// on a file resolves only its last name. The last name is handled as Dir
// handles it. At most `limit` folders stay open, the least recently used
// going first; a folder in use by a step stays open until that step ends.
// Safe to share between threads. A folder the job itself removes must not be
// reached through the cache afterwards.
class FolderCache {
 public:
  static constexpr std::size_t kDefaultLimit = 32;
  using DirRef = std::shared_ptr<const Dir>;
  // A file step's folder, opened, and the last name of its path.
  struct Leaf {
    DirRef dir;
    std::string name;
  };

  explicit FolderCache(const Dir& base, std::size_t limit = kDefaultLimit);

  const Dir& base() const { return base_; }
  // The folder at `rel_dir` ("" is the base). Errors as Dir::open_dir.
  platform::IoResult<DirRef> folder(std::string_view rel_dir);
  // The same, its missing folders created as Dir::make_dirs does with
  // `replace_links` (a link where one belongs is replaced, never followed).
  platform::IoResult<DirRef> make_folder(std::string_view rel_dir, unsigned mode = 0755);
  // The opened parent folder of `rel` and its last name; `make` creates the
  // missing folders on the way. EINVAL for a path that is not plain names.
  platform::IoResult<Leaf> leaf(std::string_view rel, bool make = false);

  // The steps of Dir on `rel`, with the same results.
  platform::IoResult<struct stat> stat(std::string_view rel);
  platform::IoResult<platform::Fd> open_file(std::string_view rel, int flags, unsigned mode = 0644);

 private:
  using Lru = std::list<std::pair<std::string, DirRef>>;
  DirRef find(const std::string& rel_dir);
  DirRef keep(const std::string& rel_dir, Dir dir);
  platform::IoResult<DirRef> reach(std::string_view rel_dir, bool make, unsigned mode);

  const Dir& base_;
  const std::size_t limit_;
  std::mutex mutex_;
  Lru open_;  // most recently used first
  std::unordered_map<std::string, Lru::iterator> index_;
};

// The parent part of a relative path ("" for a bare name) and its last name.
std::string_view parent_of(std::string_view rel);
std::string_view name_of(std::string_view rel);

}  // namespace vlt::core
