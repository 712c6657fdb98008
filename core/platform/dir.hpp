#pragma once
// File steps relative to an opened folder. A relative path is resolved one
// folder at a time from the opened folder, and a symbolic link anywhere on the
// way fails the step with ELOOP: a link that a game or any other program
// planted inside the folder can never send a step outside it. The last name is
// never followed either: a link there is an entry of its own (renamed,
// removed and described as itself) and opening it fails with ELOOP.
//
// Relative paths are plain names joined by '/' (no empty, "." or ".." name;
// EINVAL otherwise). Every step that changes the disk goes through the fault
// seam of fs.hpp, like the path-based steps.

#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/fs.hpp"
#include "core/platform/io.hpp"

namespace vlt::core::platform {

class Dir {
 public:
  Dir() = default;

  // Opens a folder named by an ordinary path. Links on the way are followed:
  // the folder a player chose may itself be a link.
  static IoResult<Dir> open(const Path& path);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The folder's path as it was reached; for messages and for handing to
  // code outside the engine, never to reach files below it.
  const Path& path() const { return path_; }
  Path path_of(std::string_view rel) const;

  // The folder at `rel`: ELOOP for a link on the way or at its place,
  // ENOTDIR for anything else that is not a folder.
  IoResult<Dir> open_dir(std::string_view rel) const;
  // Creates the missing folders of `rel` and opens the last. A link where a
  // folder should be is replaced by a new folder when `replace_links` (what it
  // pointed to is not touched); otherwise it fails with ELOOP.
  IoResult<Dir> make_dirs(std::string_view rel, unsigned mode = 0755,
                          bool replace_links = false) const;
  // Creates one folder (EEXIST when something is there).
  IoStatus make_dir(std::string_view rel, unsigned mode = 0755) const;
  // The entry's own metadata (a link is described, not followed).
  IoResult<struct stat> stat(std::string_view rel) const;
  // Opens a regular file; O_NOFOLLOW and O_CLOEXEC are always added, and the
  // open never blocks. Anything else at the name fails: a folder with EISDIR,
  // a named pipe, socket or device with EINVAL.
  IoResult<Fd> open_file(std::string_view rel, int flags, unsigned mode = 0644) const;
  // Opens for writing, created with mode 0644 and truncated (or exclusive).
  IoResult<Fd> create_file(std::string_view rel, bool exclusive = false) const;
  IoResult<std::string> read_file(
      std::string_view rel, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) const;
  // Moves an entry (a link moves as itself) over whatever is at the target.
  IoStatus rename(std::string_view from, const Dir& to_dir, std::string_view to) const;
  IoStatus remove_file(std::string_view rel) const;
  IoStatus remove_dir(std::string_view rel) const;
  // Removes an entry and, for a folder, everything in it; nothing there is
  // fine. Links are removed, never followed.
  IoStatus remove_tree(std::string_view rel) const;
  // Flushes this folder's entries.
  IoStatus flush() const;
  // Sets the folder's own permission bits.
  IoStatus set_mode(unsigned mode) const;
  // The names in the folder, "." and ".." left out.
  IoResult<std::vector<std::string>> list() const;
  // This folder's own metadata.
  IoResult<struct stat> own_stat() const;

 private:
  Dir(Fd fd, Path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Fd fd_;
  Path path_;
};

}  // namespace vlt::core::platform
