#include "core/engine/arrivals.hpp"

namespace vlt::core {

ChunkArrivals::ChunkArrivals(const std::vector<ChunkRef>& expected,
                             const CancellationToken& token) {
  pending_.reserve(expected.size());
  for (const ChunkRef& chunk : expected) pending_.insert(chunk.h);
  on_cancel_ = token.on_cancel([this] {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  });
}

void ChunkArrivals::arrived(const Digest& hash) {
  std::lock_guard lock(mutex_);
  if (pending_.erase(hash) != 0) changed_.notify_all();
}

void ChunkArrivals::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool ChunkArrivals::wait(const Digest& hash) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return cancelled_ || closed_ || !pending_.contains(hash); });
  return !cancelled_ && !pending_.contains(hash);
}

}  // namespace vlt::core
