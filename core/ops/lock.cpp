#include "core/ops/lock.hpp"

#include <fcntl.h>

#include "core/layout.hpp"
#include "core/ops/atomic.hpp"

namespace vlt::core {
namespace {

// An open-file-description lock: owned by the open file like the lock of the
// other platforms, unlike a classic record lock, which a second open of the
// same file in this process would silently share.
bool set_whole_file_lock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file, however long it grows
  fl.l_pid = 0;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

Result<GameLock> lock_game(const std::filesystem::path& game_dir) {
  const GameLayout layout(game_dir);
  if (auto r = create_private_dir(layout.vlt); !r)
    return fail_io(r.error(), "create .vlt");
  auto fd = platform::open_cloexec(layout.lock(), O_RDWR | O_CREAT, 0644);
  if (!fd) return fail_io(fd.error(), "lock");
  if (!set_whole_file_lock(fd->get(), F_WRLCK)) return fail(ErrorKind::busy);
  return GameLock(std::move(*fd));
}

void unlock_game(GameLock& lock) {
  if (!lock.fd_.valid()) return;
  (void)set_whole_file_lock(lock.fd_.get(), F_UNLCK);
  lock.fd_.reset();
}

}  // namespace vlt::core
