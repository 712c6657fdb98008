#include "core/platform/io.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

namespace vlt::core::platform {

IoError io_error_from_errno(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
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

}  // namespace vlt::core::platform
