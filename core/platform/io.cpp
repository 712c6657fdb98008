/*
 * Turns errno values into IoError records with a system message and a coarse category, and wraps
 * raw descriptors in the move-only Fd, which closes its descriptor when destroyed or reset. The
 * open helpers retry on EINTR, add O_CLOEXEC and return IoResult, so callers branch on a value or
 * an error. open_regular_at also opens without blocking, checks with fstat that a regular file
 * stands at the name, and then restores blocking mode. not_a_regular_file recognises the two errno
 * codes that open_regular_at uses for these refusals.
 */
#include "core/platform/io.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlt::core::platform {

IoError io_error_from_errno(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  // Categories are chosen by errno: ENOENT gives notFound, EACCES or EPERM gives permissionDenied,
  // and any code not listed stays other.
  IoError e{err, fmt::format("{} (os error {})", msg, err), IoCategory::other};
  if (err == EACCES || err == EPERM) e.category = IoCategory::permissionDenied;
  if (err == ENOENT) e.category = IoCategory::notFound;
  if (err == ETIMEDOUT) e.category = IoCategory::timedOut;
  return e;
}

IoError last_io_error() { return io_error_from_errno(errno); }

IoError io_error_custom(IoCategory category, std::string text) {
  return IoError{0, std::move(text), category};
}

// The self-move check matters because reset would otherwise close the very descriptor about to be
// taken over.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// EINTR only means a signal interrupted the call, so the open is retried; any other failure is
// reported through errno.
IoResult<Fd> open_cloexec(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_io_error());
  return Fd(fd);
}

IoResult<Fd> open_dir_cloexec(const std::string& path) {
  return open_cloexec(path, O_RDONLY | O_DIRECTORY);
}

IoResult<Fd> open_regular_at(int dirfd, const char* name, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  // A socket (or a device without its driver) refuses the open itself.
  if (fd < 0 && errno == ENXIO) return std::unexpected(io_error_from_errno(EINVAL));
  if (fd < 0) return std::unexpected(last_io_error());
  // The descriptor is owned before fstat runs, so each later error return closes it.
  Fd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(last_io_error());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(io_error_from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  // Only O_NONBLOCK is cleared; the other status flags read by F_GETFL are written back unchanged.
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
      return std::unexpected(last_io_error());
  }
  return owned;
}

bool not_a_regular_file(const IoError& error) {
  return error.code == EISDIR || error.code == EINVAL;
}

}  // namespace vlt::core::platform
