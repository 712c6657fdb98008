#pragma once
// The game-folder lock: the one exclusion between everything that changes a
// game folder (a job of this launcher, a second launcher process, the headless
// update run). It never waits for another job: a second taker fails at once with
// busy; only a brief hold (a verify's stamp) is waited out.

#include <filesystem>
#include <optional>

#include "core/errors.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/io.hpp"

namespace vlt::core {

// An open `.vlt/lock` holding an exclusive lock over the whole file. The lock
// belongs to this open file (not to the process), so a second lock of the same
// folder fails even inside this process, and closing the handle (or the
// holder dying) frees the folder.
class GameLock {
 public:
  GameLock() = default;
  explicit GameLock(platform::Fd fd, platform::Fd brief = {})
      : fd_(std::move(fd)), brief_(std::move(brief)) {}

  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

 private:
  friend void unlock_game(GameLock& lock);
  platform::Fd fd_;
  platform::Fd brief_;  // held by a brief hold only
};

// Creates `.vlt` (private) when missing, opens `.vlt/lock` without truncating
// it and locks it. A brief hold (below) in the way is waited out, for at most
// five seconds (one held longer is stuck, and the job answers busy): a
// verify's stamp never makes a job fail; any other holder makes it fail at once.
// Errors: "create .vlt" and "lock" as map_io_error classes them, unsafePath
// when `.vlt` is not a real folder of the player (a link at `lock` is never
// followed); any failure of the lock itself is busy.
[[nodiscard]] Result<GameLock> lock_game(const std::filesystem::path& game_dir);
// The same for an opened game folder.
[[nodiscard]] Result<GameLock> lock_game(const platform::Dir& game);

// A brief hold of the folder, for a verify's time stamp and the clean-up of a
// job's leftovers: `.vlt/brief.lock`, then the game lock, both without
// waiting. Nothing when `.vlt` is not there or another holder has either lock
// (the work is then skipped). While it is held, lock_game waits for it to end
// instead of failing, so it must stay short and never wait for anything.
[[nodiscard]] Result<std::optional<GameLock>> lock_game_briefly(const platform::Dir& game);

// Unlocks and closes the handle; failures are ignored.
void unlock_game(GameLock& lock);

}  // namespace vlt::core
