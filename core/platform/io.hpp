#pragma once
// Input/output errors of the platform layer and descriptor helpers.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace vlt::core::platform {

// General category of an error that carries no operating-system code.
enum class IoCategory : std::uint8_t { other, permissionDenied, notFound, timedOut, unexpectedEof };

struct IoError {
  int code = 0;  // errno; 0 when the error has no operating-system code
  std::string text;
  IoCategory category = IoCategory::other;

  bool operator==(const IoError&) const = default;
};

// "{system message} (os error {n})" for an errno value.
IoError io_error_from_errno(int err);
// The current errno.
IoError last_io_error();
// An error without an operating-system code.
IoError io_error_custom(IoCategory category, std::string text);

template <typename T>
using IoResult = std::expected<T, IoError>;

// An owned descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC always added: no game or installer we start may
// inherit a descriptor (least of all the game-folder lock).
[[nodiscard]] IoResult<Fd> open_cloexec(const std::string& path, int flags, unsigned mode = 0644);
[[nodiscard]] IoResult<Fd> open_dir_cloexec(const std::string& path);
// Opens a regular file at `name` below `dirfd` (AT_FDCWD: an ordinary path)
// with O_CLOEXEC added, without blocking: a named pipe would otherwise hold
// the open (or the first read) for good, and a device or socket is no file of
// ours either. Anything else at the name fails: a folder with EISDIR, a named
// pipe, socket or device with EINVAL. The descriptor blocks again unless
// `flags` holds O_NONBLOCK.
[[nodiscard]] IoResult<Fd> open_regular_at(int dirfd, const char* name, int flags,
                                           unsigned mode = 0644);
// Whether an open by open_regular_at failed on something other than a
// regular file standing at the name.
bool not_a_regular_file(const IoError& error);

}  // namespace vlt::core::platform
