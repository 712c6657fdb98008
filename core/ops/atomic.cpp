#include "core/ops/atomic.hpp"

#include <sys/stat.h>

#include "core/platform/fs.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;

// Prunes `dir`; true when everything in it was removable (it is then empty).
bool prune(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return false;
  bool removable = true;
  for (; it != end; it.increment(ec)) {
    // Never follow a link: a linked folder may lie outside the tree.
    const fs::file_status st = it->symlink_status(ec);
    if (ec || !fs::is_directory(st)) {
      removable = false;
      continue;
    }
    if (!prune(it->path()) || !platform::remove_dir(it->path())) removable = false;
  }
  if (ec) return false;
  return removable;
}

}  // namespace

void prune_empty_dirs(const fs::path& dir) { (void)prune(dir); }

platform::IoResult<void> create_private_dir(const fs::path& path) {
  const fs::path dir = path.has_filename() ? path : path.parent_path();
  if (platform::path_exists(dir)) return {};
  const fs::path parent = dir.parent_path();
  if (!parent.empty()) {
    if (auto r = platform::make_dirs(parent); !r) return r;
  }
  if (auto r = platform::make_dir(dir, 0700); !r) return r;
  // The process umask may have taken bits away; only the owner's three matter,
  // but set them exactly. A failure leaves an ordinary folder, still usable.
  (void)platform::set_mode(dir, 0700);
  return {};
}

}  // namespace vlt::core
