/*
 * Implements Dir, a folder held open by descriptor whose steps resolve relative paths from that
 * descriptor rather than from path text. split breaks a relative path into plain names, and
 * open_below opens one name at a time with O_NOFOLLOW. leaf_of walks every name but the last,
 * giving the opened folder that holds the last name; most Dir methods then act on that folder and
 * name with an *at call. Steps that change the disk first ask fault_step, which may fail them with
 * an injected errno. remove_tree recurses through list_fd, which reads each folder through a
 * descriptor of its own.
 */
#include "core/platform/dir.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace vlt::core::platform {
namespace {

// O_NOFOLLOW makes a link at the opened name fail rather than be followed, and O_DIRECTORY makes
// anything but a folder fail.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

IoStatus fail(int err) { return std::unexpected(io_error_from_errno(err)); }

// The names of a relative path; nothing when one is not a plain name.
std::optional<std::vector<std::string>> split(std::string_view rel) {
  // A name holding NUL is refused because c_str() would cut it short there. "a/b/c" gives
  // {"a","b","c"}, while "", "a//b" and "a/" give nothing.
  std::vector<std::string> names;
  if (rel.empty()) return std::nullopt;
  for (std::size_t start = 0;;) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view name =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
      return std::nullopt;
    names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return names;
}

// Opens a folder below `dirfd`; a link there fails with ELOOP (the kernel
// says ENOTDIR for a link opened as a folder without following it).
int open_below(int dirfd, const std::string& name) {
  // Retries openat while a signal interrupts it.
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), kDirFlags);
  } while (fd < 0 && errno == EINTR);
  // The kernel reports ENOTDIR both for a link and for a plain non-folder. fstatat without
  // following tells the two apart, so callers see ELOOP for a link; make_dirs replaces a link only
  // on ELOOP. The else branch sets ENOTDIR again because fstatat may have overwritten errno.
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      errno = ELOOP;
    else
      errno = ENOTDIR;
  }
  return fd;
}

// The folder that holds the last name of a relative path, opened, and that name.
struct Leaf {
  // Stays empty for a one-name path, and dirfd is then the base's own descriptor, so the base must
  // outlive the Leaf.
  Fd owned;  // the folder when it is not the base itself
  int dirfd = -1;
  std::string name;
};

IoResult<Leaf> leaf_of(const Dir& base, std::string_view rel) {
  auto names = split(rel);
  if (!names) return std::unexpected(io_error_from_errno(EINVAL));
  Leaf leaf;
  leaf.dirfd = base.fd();
  // i + 1 < size covers every name but the last: for "a/b/c" it opens "a", then "b" below it, and
  // name becomes "c".
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    const int fd = open_below(leaf.dirfd, (*names)[i]);
    if (fd < 0) return std::unexpected(last_io_error());
    leaf.owned = Fd(fd);
    leaf.dirfd = fd;
  }
  leaf.name = std::move(names->back());
  return leaf;
}

IoStatus unlink_at(int dirfd, const std::string& name, int flags) {
  // An injected error returns before unlinkat, so the disk is left unchanged.
  if (int e = fault_step(FileStep::unlink)) return fail(e);
  if (::unlinkat(dirfd, name.c_str(), flags) != 0) return std::unexpected(last_io_error());
  return {};
}

IoStatus mkdir_at(int dirfd, const std::string& name, unsigned mode) {
  if (int e = fault_step(FileStep::mkdir)) return fail(e);
  if (::mkdirat(dirfd, name.c_str(), mode) != 0) return std::unexpected(last_io_error());
  return {};
}

IoResult<std::vector<std::string>> list_fd(int dirfd) {
  // A description of its own: the folder's descriptor may be listed by
  // several threads at once, and a shared read position would mix them.
  int fd;
  do {
    fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_io_error());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const IoError e = last_io_error();
    ::close(fd);
    return std::unexpected(e);
  }
  std::vector<std::string> names;
  for (;;) {
    // errno is cleared before each readdir: a null entry with errno still 0 is the end of the
    // folder, and anything else is a read error.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which may change errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(io_error_from_errno(err));
  return names;
}

// Depth first: a folder's children are removed before the folder itself. Because fstatat does not
// follow, a link is never treated as a folder and is unlinked as itself.
IoStatus remove_tree_at(int dirfd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that is already gone counts as removed.
    if (errno == ENOENT) return {};
    return std::unexpected(last_io_error());
  }
  if (S_ISDIR(st.st_mode)) {
    const int fd = open_below(dirfd, name);
    if (fd < 0) return std::unexpected(last_io_error());
    // Holds the child folder's descriptor while it is listed and emptied.
    const Fd owned(fd);
    auto names = list_fd(fd);
    if (!names) return std::unexpected(names.error());
    for (const std::string& child : *names)
      if (auto r = remove_tree_at(fd, child); !r) return r;
  }
  // ENOENT here means the entry vanished after fstatat; that counts as done.
  auto r = unlink_at(dirfd, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
  if (!r && r.error().code == ENOENT) return {};
  return r;
}

}  // namespace

IoResult<Dir> Dir::open(const Path& path) {
  auto fd = open_dir_cloexec(path);
  if (!fd) return std::unexpected(fd.error());
  return Dir(std::move(*fd), path);
}

// Joins text only and opens nothing.
Path Dir::path_of(std::string_view rel) const { return path_ / Path(rel); }

// cur starts empty, so the first name opens below this folder's descriptor and each later name
// opens below the previous one. The returned Dir owns the last descriptor.
IoResult<Dir> Dir::open_dir(std::string_view rel) const {
  auto names = split(rel);
  if (!names) return std::unexpected(io_error_from_errno(EINVAL));
  Fd cur;
  for (const std::string& name : *names) {
    const int fd = open_below(cur.valid() ? cur.get() : fd_.get(), name);
    if (fd < 0) return std::unexpected(last_io_error());
    cur = Fd(fd);
  }
  return Dir(std::move(cur), path_of(rel));
}

IoResult<Dir> Dir::make_dirs(std::string_view rel, unsigned mode, bool replace_links) const {
  auto names = split(rel);
  if (!names) return std::unexpected(io_error_from_errno(EINVAL));
  Fd cur;
  for (const std::string& name : *names) {
    const int at = cur.valid() ? cur.get() : fd_.get();
    int fd = open_below(at, name);
    // Only ELOOP with replace_links removes the link. errno is then set to ENOENT so that the
    // creation branch below runs as it would for a missing name.
    if (fd < 0 && errno == ELOOP && replace_links) {
      // O_NOFOLLOW says the entry is a link: it goes, its target stays.
      if (auto r = unlink_at(at, name, 0); !r && r.error().code != ENOENT)
        return std::unexpected(r.error());
      errno = ENOENT;
    }
    if (fd < 0 && errno == ENOENT) {
      auto r = mkdir_at(at, name, mode);
      // EEXIST is tolerated because the name may have appeared after the failed open; the open
      // that follows decides the outcome.
      if (!r && r.error().code != EEXIST) return std::unexpected(r.error());
      // Reopened with O_NOFOLLOW, so a link now at the name fails with ELOOP.
      fd = open_below(at, name);
    }
    if (fd < 0) return std::unexpected(last_io_error());
    cur = Fd(fd);
  }
  return Dir(std::move(cur), path_of(rel));
}

IoStatus Dir::make_dir(std::string_view rel, unsigned mode) const {
  auto leaf = leaf_of(*this, rel);
  if (!leaf) return std::unexpected(leaf.error());
  return mkdir_at(leaf->dirfd, leaf->name, mode);
}

IoResult<struct stat> Dir::stat(std::string_view rel) const {
  auto leaf = leaf_of(*this, rel);
  if (!leaf) return std::unexpected(leaf.error());
  struct stat st;
  if (::fstatat(leaf->dirfd, leaf->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(last_io_error());
  return st;
}

IoResult<Fd> Dir::open_file(std::string_view rel, int flags, unsigned mode) const {
  auto leaf = leaf_of(*this, rel);
  if (!leaf) return std::unexpected(leaf.error());
  // O_NOFOLLOW is added whatever flags the caller passes.
  return open_regular_at(leaf->dirfd, leaf->name.c_str(), flags | O_NOFOLLOW, mode);
}

IoResult<Fd> Dir::create_file(std::string_view rel, bool exclusive) const {
  return open_file(rel, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), 0644);
}

IoResult<std::string> Dir::read_file(std::string_view rel, std::uint64_t limit) const {
  auto fd = open_file(rel, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return read_all(fd->get(), limit);
}

// Both leaves are resolved before the fault check, so a bad path reports its own error rather than
// an injected one. Each Leaf keeps its parent descriptor open until renameat has run.
IoStatus Dir::rename(std::string_view from, const Dir& to_dir, std::string_view to) const {
  auto a = leaf_of(*this, from);
  if (!a) return std::unexpected(a.error());
  auto b = leaf_of(to_dir, to);
  if (!b) return std::unexpected(b.error());
  if (int e = fault_step(FileStep::rename)) return fail(e);
  if (::renameat(a->dirfd, a->name.c_str(), b->dirfd, b->name.c_str()) != 0)
    return std::unexpected(last_io_error());
  return {};
}

IoStatus Dir::remove_file(std::string_view rel) const {
  auto leaf = leaf_of(*this, rel);
  if (!leaf) return std::unexpected(leaf.error());
  return unlink_at(leaf->dirfd, leaf->name, 0);
}

IoStatus Dir::remove_dir(std::string_view rel) const {
  auto leaf = leaf_of(*this, rel);
  if (!leaf) return std::unexpected(leaf.error());
  return unlink_at(leaf->dirfd, leaf->name, AT_REMOVEDIR);
}

// A missing folder on the way also counts as nothing to remove.
IoStatus Dir::remove_tree(std::string_view rel) const {
  auto leaf = leaf_of(*this, rel);
  if (!leaf) {
    if (leaf.error().code == ENOENT) return {};
    return std::unexpected(leaf.error());
  }
  return remove_tree_at(leaf->dirfd, leaf->name);
}

IoStatus Dir::flush() const { return flush_fd(fd_.get()); }

// Acts on the held descriptor, not on path_.
IoStatus Dir::set_mode(unsigned mode) const {
  if (int e = fault_step(FileStep::chmod)) return fail(e);
  if (::fchmod(fd_.get(), mode) != 0) return std::unexpected(last_io_error());
  return {};
}

IoResult<std::vector<std::string>> Dir::list() const { return list_fd(fd_.get()); }

IoResult<struct stat> Dir::own_stat() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(last_io_error());
  return st;
}

}  // namespace vlt::core::platform
