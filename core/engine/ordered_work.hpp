#pragma once
// Per-file work of one pass spread over a few threads, seen by the caller as
// if one thread had done it in list order: what each file reports, and then
// its outcome, are handed to the calling thread file after file. So progress
// calls never overlap and come in the one-thread order, and when several
// files fail the caller meets the first in the list first.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/net/cancel.hpp"

namespace vlt::core {

// Threads for the per-file work of a pass: the cores, at most this many.
inline constexpr std::size_t kMostFileWorkers = 8;
inline constexpr std::size_t kMostAheadPerWorker = 64;
std::size_t file_workers();

// Workers take files in list order and may run ahead of the caller, at most
// kMostAheadPerWorker files per worker beyond the file the caller last asked
// for, so that outcomes of quick files never pile up; a file
// the caller never takes (it stopped at an error or a cancellation) is handed
// to `discard` once every worker has ended, so that speculative work can be
// undone. Outcomes and events waiting for the caller hold no file data.
//
// With one worker, or when no thread can be started, each file is worked on
// by the calling thread inside `take`: exactly the one-thread pass.
template <class Event, class Out>
class OrderedWork {
 public:
  // What the function working on one file sees of it.
  class Item {
   public:
    // Handed to the caller's `on_event`, in file order, before the outcome.
    void report(const Event& event) { owner_.report(index_, event); }
    // The caller stopped before this file: its outcome will be thrown away,
    // so the work may end early (leaving nothing half-done behind).
    bool abandoned() const { return owner_.stopping(); }

   private:
    friend class OrderedWork;
    Item(OrderedWork& owner, std::size_t index) : owner_(owner), index_(index) {}
    OrderedWork& owner_;
    std::size_t index_;
  };
  using Work = std::function<Out(std::size_t index, Item& item)>;

  // `make_work` runs once on each worker thread (per-thread buffers live in
  // what it returns). With a token, it is tested before each file: a file is
  // not begun once it is cancelled.
  OrderedWork(std::size_t count, std::size_t workers, std::function<Work()> make_work,
              const CancellationToken* token = nullptr, std::function<void(Out&)> discard = {})
      : make_work_(std::move(make_work)),
        token_(token),
        discard_(std::move(discard)),
        slots_(count) {
    workers = std::min(workers, count);
    if (workers <= 1) return;
    spread_ = true;  // before any worker reads it
    ahead_ = kMostAheadPerWorker * workers;
    try {
      threads_.reserve(workers);
      for (std::size_t k = 0; k < workers; ++k) threads_.emplace_back([this] { run_worker(); });
    } catch (...) {
      // Fewer threads than asked for; with none, the caller's thread does the work.
      if (threads_.empty()) spread_ = false;
    }
  }

  ~OrderedWork() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      room_.notify_all();
    }
    for (auto& t : threads_) t.join();
    if (!discard_) return;
    for (auto& slot : slots_) {
      if (!slot || !slot->out) continue;
      try {
        discard_(*slot->out);
      } catch (...) {
        // Undoing speculative work is best effort.
      }
    }
  }

  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // Hands over file `index`: its events to `on_event` as they come, then its
  // outcome. Nothing when a worker found the token cancelled before the file.
  // Files are taken in increasing order; files passed over are never handed
  // over. An exception thrown by the work is thrown again here.
  std::optional<Out> take(std::size_t index, const std::function<void(const Event&)>& on_event) {
    if (!spread_) return take_inline(index, on_event);
    std::unique_lock lock(mutex_);
    if (index > floor_) {
      floor_ = index;
      room_.notify_all();
    }
    Slot& slot = slot_at(index);
    for (;;) {
      ready_.wait(lock, [&] { return slot.done || !slot.events.empty(); });
      if (slot.events.empty()) break;
      std::vector<Event> events = std::exchange(slot.events, {});
      lock.unlock();
      for (const Event& e : events) on_event(e);
      lock.lock();
    }
    // A taken file's slot goes: a pass over many files holds only those
    // between the caller and the workers.
    const std::unique_ptr<Slot> taken = std::move(slots_[index]);
    lock.unlock();
    if (taken->error) std::rethrow_exception(taken->error);
    if (!taken->out) return std::nullopt;
    return std::move(*taken->out);
  }

 private:
  struct Slot {
    std::vector<Event> events;  // reported, not yet handed over
    std::optional<Out> out;     // nothing when not run (cancelled) or failed
    std::exception_ptr error;
    bool done = false;
  };

  // Made when a worker or the caller first needs it; the mutex is held.
  Slot& slot_at(std::size_t index) {
    std::unique_ptr<Slot>& slot = slots_[index];
    if (!slot) slot = std::make_unique<Slot>();
    return *slot;
  }

  std::optional<Out> take_inline(std::size_t index,
                                 const std::function<void(const Event&)>& on_event) {
    if (token_ && token_->is_cancelled()) return std::nullopt;
    if (!inline_work_) inline_work_ = make_work_();
    inline_event_ = &on_event;
    Item item(*this, index);
    Out out = inline_work_(index, item);
    inline_event_ = nullptr;
    return out;
  }

  void report(std::size_t index, const Event& event) {
    if (!spread_) {
      (*inline_event_)(event);
      return;
    }
    std::lock_guard lock(mutex_);
    slot_at(index).events.push_back(event);
    ready_.notify_one();
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  void run_worker() {
    Work work;
    std::exception_ptr failed;
    try {
      work = make_work_();
    } catch (...) {
      // Every file this worker takes carries the failure to the caller.
      failed = std::current_exception();
    }
    for (;;) {
      std::size_t index;
      {
        std::unique_lock lock(mutex_);
        if (stop_ || next_ == slots_.size()) return;
        index = next_++;
        room_.wait(lock, [&] { return stop_ || index < floor_ + ahead_; });
        if (stop_) return;
      }
      std::optional<Out> out;
      std::exception_ptr error = failed;
      if (!error && !(token_ && token_->is_cancelled())) {
        try {
          Item item(*this, index);
          out.emplace(work(index, item));
        } catch (...) {
          error = std::current_exception();
        }
      }
      std::lock_guard lock(mutex_);
      Slot& slot = slot_at(index);
      slot.out = std::move(out);
      slot.error = error;
      slot.done = true;
      ready_.notify_one();
    }
  }

  std::function<Work()> make_work_;
  const CancellationToken* token_;
  std::function<void(Out&)> discard_;

  std::mutex mutex_;
  std::condition_variable ready_;             // only the caller waits on it
  std::condition_variable room_;              // workers too far ahead wait on it
  std::vector<std::unique_ptr<Slot>> slots_;  // one per file; freed once taken
  std::size_t next_ = 0;                      // the next file for a worker
  std::size_t floor_ = 0;                     // the file the caller last asked for
  std::size_t ahead_ = 0;                     // how far beyond it workers may go
  bool stop_ = false;
  bool spread_ = false;  // workers run; otherwise `take` does the work
  std::vector<std::thread> threads_;

  Work inline_work_;
  const std::function<void(const Event&)>* inline_event_ = nullptr;
};

}  // namespace vlt::core
