/*
 * Queues written descriptors for a few threads that flush and close them, keeping per index either
 * a done flag or the mapped error. add blocks while 64 descriptors wait, finish drains the queue
 * and joins the threads, and the destructor drops whatever is still queued. done_ and failures_
 * are written under the mutex and meant to be read after finish.
 */
#include "core/engine/staged_flushes.hpp"

#include "core/platform/fs.hpp"

namespace vlt::core {
namespace {

// Written files waiting for a thread: enough to keep the threads busy while
// the download writes more, few beside the descriptor limit.
constexpr std::size_t kMostQueued = 64;

}  // namespace

StagedFlushes::StagedFlushes(std::size_t files, std::size_t threads) : done_(files, 0) {
  for (std::size_t k = 0; k < threads; ++k) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (...) {
      break;  // fewer threads; with none, add() flushes on its caller's thread
    }
  }
}

StagedFlushes::~StagedFlushes() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    queue_.clear();
    work_.notify_all();
    room_.notify_all();
  }
  for (auto& t : threads_) t.join();
}

void StagedFlushes::add(std::size_t index, platform::Fd fd) {
  // An index beyond the write list is ignored and its descriptor never flushed.
  if (index >= done_.size()) return;
  std::unique_lock lock(mutex_);
  // Once closing, no thread takes new work, so late adds flush inline.
  if (threads_.empty() || closing_) {
    lock.unlock();
    flush(index, std::move(fd));
    return;
  }
  room_.wait(lock, [&] { return queue_.size() < kMostQueued; });
  queue_.emplace_back(index, std::move(fd));
  work_.notify_one();
}

void StagedFlushes::finish() {
  {
    std::unique_lock lock(mutex_);
    // Waiting on busy_ as well as the queue covers a flush that a thread has taken but not yet
    // finished.
    room_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
    closing_ = true;
    work_.notify_all();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
}

std::optional<CoreError> StagedFlushes::failure(std::size_t index) const {
  const auto it = failures_.find(index);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

void StagedFlushes::flush(std::size_t index, platform::Fd fd) {
  auto r = platform::flush_fd(fd.get());
  fd.reset();
  std::lock_guard lock(mutex_);
  if (r)
    done_[index] = 1;
  else
    failures_.insert_or_assign(index, map_io_error(r.error(), "staging"));
}

void StagedFlushes::run() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;
    // Only a pop from a full queue can free a waiting adder, so only then are adders woken.
    const bool was_full = queue_.size() >= kMostQueued;
    auto [index, fd] = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    if (was_full) room_.notify_all();
    lock.unlock();
    flush(index, std::move(fd));
    lock.lock();
    --busy_;
    // Wakes finish once the last flush has landed.
    if (queue_.empty() && busy_ == 0) room_.notify_all();
  }
}

}  // namespace vlt::core
