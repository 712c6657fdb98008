#pragma once
// The chunks a running download is still to bring into the cache, for the
// assembly that works beside it: a file is begun only once each chunk it
// needs from the download is stored, or will not come.

#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/formats/manifest.hpp"
#include "core/net/cancel.hpp"

namespace vlt::core {

// Each arrival wakes only the waiters of that chunk, so that a download of
// many small chunks does not wake every worker of the assembly each time.
class ChunkArrivals {
 public:
  // `expected`: the download's list. A wait ends early on `token`.
  ChunkArrivals(const std::vector<ChunkRef>& expected, const CancellationToken& token);
  ChunkArrivals(const ChunkArrivals&) = delete;
  ChunkArrivals& operator=(const ChunkArrivals&) = delete;

  // The chunk is in the cache under its final name.
  void arrived(const Digest& hash);
  // The download ended: what has not arrived will not.
  void close();
  // Waits until the chunk is stored (true; also for a chunk never expected)
  // or will not come, or the token is cancelled (false).
  bool wait(const Digest& hash);

 private:
  struct Waiter {
    const Digest& hash;
    std::condition_variable woken;
  };
  void wake_all();  // with the mutex held

  std::mutex mutex_;
  std::vector<Waiter*> waiters_;  // at most one per assembly worker
  std::unordered_set<Digest> pending_;
  bool closed_ = false;
  bool cancelled_ = false;
  CancellationToken::Registration on_cancel_;  // last: it may call in at once
};

}  // namespace vlt::core
