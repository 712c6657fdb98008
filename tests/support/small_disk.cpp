/*
 * Mounts a tmpfs limited to a byte count on a folder inside the test's temporary root. The first
 * reason it could not mount is kept in why_not_. The destructor detaches the mount, and free_bytes
 * reports the space that unprivileged writers have left.
 */
#include "tests/support/small_disk.hpp"

#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vlt::test {
namespace fs = std::filesystem;

SmallDisk::SmallDisk(const fs::path& temp_root, const fs::path& where, std::uint64_t bytes)
    : where_(where.lexically_normal()) {
  const fs::path root = temp_root.lexically_normal();
  // The paths are compared part by part after normalizing: `where` must begin with every part of
  // the root and have at least one part more. /tmp/t/disk passes for root /tmp/t, while /tmp/t
  // itself and /tmp/tx fail.
  const auto [end, rest] = std::mismatch(root.begin(), root.end(), where_.begin(), where_.end());
  if (!root.is_absolute() || end != root.end() || rest == where_.end()) {
    why_not_ = fmt::format("{} is not inside the test's folder {}", where_.string(), root.string());
    return;
  }
  if (::geteuid() != 0) {
    why_not_ = "mounting a small tmpfs needs root";
    return;
  }
  std::error_code ec;
  // The error is ignored: a missing folder makes the mount fail, and that failure is reported.
  fs::create_directories(where_, ec);
  // mode=0700 leaves the mounted folder to its owner only.
  const std::string options = fmt::format("size={},mode=0700", bytes);
  if (::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_not_ = fmt::format("mount of a tmpfs refused: {}", std::strerror(errno));
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH unmounts even while files inside are still open.
  if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
}

std::uint64_t SmallDisk::free_bytes() const {
  struct statvfs st {};
  if (::statvfs(where_.c_str(), &st) != 0) return 0;
  // f_bavail counts the blocks free to non-root writers; times the fragment size, it gives bytes.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace vlt::test
