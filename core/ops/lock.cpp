#include "core/ops/lock.hpp"

#include <errno.h>
#include <fcntl.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "core/layout.hpp"
#include "core/ops/game_dir.hpp"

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

// How long a job waits for a brief hold to end before it answers busy: a
// brief hold lasts a few file steps, so one that outlives this is stuck.
constexpr auto kBriefHoldBound = std::chrono::seconds(5);

// Waits until no brief hold is on the folder (none may be, then nothing is
// waited for), at most kBriefHoldBound. The kernel's own wait runs on a
// thread of its own, which is left to end with the hold when the bound
// passes first; it then takes the brief lock and lets it go at once.
void wait_for_brief_hold(const platform::Dir& vlt) {
  auto fd = vlt.open_file(kBriefLockName, O_RDWR | O_CREAT, 0644);
  if (!fd) return;
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  try {
    std::thread([fd = std::make_shared<platform::Fd>(std::move(*fd)), ended]() mutable {
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      while (::fcntl(fd->get(), F_OFD_SETLKW, &fl) != 0 && errno == EINTR) {
      }
      fd.reset();  // the brief lock goes before the waiter is told
      ended->set_value();
    }).detach();
  } catch (const std::exception&) {
    return;  // no thread to wait on: the lock is tried once more at once
  }
  (void)done.wait_for(kBriefHoldBound);
}

}  // namespace

Result<GameLock> lock_game(const std::filesystem::path& game_dir) {
  auto game = platform::Dir::open(game_dir);
  if (!game) return fail_io(game.error(), "create .vlt");
  return lock_game(*game);
}

Result<GameLock> lock_game(const platform::Dir& game) {
  auto vlt = make_vlt_dir(game);
  if (!vlt) return fail(vlt.error());
  auto fd = vlt->open_file(kLockName, O_RDWR | O_CREAT, 0644);
  if (!fd) return fail_io(fd.error(), "lock");
  if (set_whole_file_lock(fd->get(), F_WRLCK)) return GameLock(std::move(*fd));
  // Held: by a brief hold, which ends soon, or by a job. After any brief hold
  // has ended, one more try tells them apart.
  wait_for_brief_hold(*vlt);
  if (!set_whole_file_lock(fd->get(), F_WRLCK)) return fail(ErrorKind::busy);
  return GameLock(std::move(*fd));
}

Result<std::optional<GameLock>> lock_game_briefly(const platform::Dir& game) {
  auto vlt = find_vlt_dir(game);
  if (!vlt) return fail(vlt.error());
  if (!*vlt) return std::nullopt;
  auto brief = (*vlt)->open_file(kBriefLockName, O_RDWR | O_CREAT, 0644);
  if (!brief) return fail_io(brief.error(), "lock");
  if (!set_whole_file_lock(brief->get(), F_WRLCK)) return std::nullopt;
  auto fd = (*vlt)->open_file(kLockName, O_RDWR | O_CREAT, 0644);
  if (!fd) return fail_io(fd.error(), "lock");
  if (!set_whole_file_lock(fd->get(), F_WRLCK)) return std::nullopt;
  return GameLock(std::move(*fd), std::move(*brief));
}

void unlock_game(GameLock& lock) {
  if (!lock.fd_.valid()) return;
  (void)set_whole_file_lock(lock.fd_.get(), F_UNLCK);
  lock.fd_.reset();
  // The brief lock goes last: a waiting job then finds the game lock free.
  lock.brief_.reset();
}

}  // namespace vlt::core
