#pragma once
// The game-folder lock: the one exclusion between everything that changes a
// game folder (a job of this launcher, a second launcher process, the headless
// update run). It never waits: a second taker fails at once with busy.

#include <filesystem>

#include "core/errors.hpp"
#include "core/platform/io.hpp"

namespace vlt::core {

// An open `.vlt/lock` holding an exclusive lock over the whole file. The lock
// belongs to this open file (not to the process), so a second lock of the same
// folder fails even inside this process, and closing the handle (or the
// holder dying) frees the folder.
class GameLock {
 public:
  GameLock() = default;
  explicit GameLock(platform::Fd fd) : fd_(std::move(fd)) {}

  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

 private:
  friend void unlock_game(GameLock& lock);
  platform::Fd fd_;
};

// Creates `.vlt` (private) when missing, opens `.vlt/lock` without truncating
// it and locks it. Errors: "create .vlt" and "lock" as map_io_error classes
// them; any failure of the lock itself is busy.
[[nodiscard]] Result<GameLock> lock_game(const std::filesystem::path& game_dir);

// Unlocks and closes the handle; failures are ignored.
void unlock_game(GameLock& lock);

}  // namespace vlt::core
