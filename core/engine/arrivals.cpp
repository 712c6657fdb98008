/*
 * Keeps the pending chunk hashes under one mutex: arrived removes a hash and wakes only its
 * waiters, while close and cancellation wake every waiter; each wait sleeps on its own condition
 * variable.
 */
#include "core/engine/arrivals.hpp"

#include <algorithm>

namespace vlt::core {

ChunkArrivals::ChunkArrivals(const std::vector<ChunkRef>& expected,
                             const CancellationToken& token) {
  pending_.reserve(expected.size());
  for (const ChunkRef& chunk : expected) pending_.insert(chunk.h);
  on_cancel_ = token.on_cancel([this] {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    wake_all();
  });
}

void ChunkArrivals::wake_all() {
  for (Waiter* w : waiters_) w->woken.notify_one();
}

void ChunkArrivals::arrived(const Digest& hash) {
  std::lock_guard lock(mutex_);
  // A repeated or unexpected hash wakes no one.
  if (pending_.erase(hash) == 0) return;
  for (Waiter* w : waiters_)
    if (w->hash == hash) w->woken.notify_one();
}

void ChunkArrivals::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wake_all();
}

bool ChunkArrivals::wait(const Digest& hash) {
  std::unique_lock lock(mutex_);
  const auto done = [&] { return cancelled_ || closed_ || !pending_.contains(hash); };
  if (!done()) {
    Waiter me{hash, {}};
    waiters_.push_back(&me);
    me.woken.wait(lock, done);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
  }
  // After close or cancellation a still-pending chunk gives false.
  return !cancelled_ && !pending_.contains(hash);
}

}  // namespace vlt::core
