#pragma once
// Flushes of the files the download stages, issued by a few threads of their
// own as the files are written, so that the commit finds them on disk: it
// neither opens them again nor waits for each in turn. The descriptors
// waiting for a thread are bounded.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/platform/io.hpp"

namespace vlt::core {

class StagedFlushes {
 public:
  // `files`: the length of the write list the indexes refer to.
  StagedFlushes(std::size_t files, std::size_t threads);
  // Whatever is still queued is closed unflushed.
  ~StagedFlushes();
  StagedFlushes(const StagedFlushes&) = delete;
  StagedFlushes& operator=(const StagedFlushes&) = delete;

  // The written file at `index` of the write list, to be flushed and closed;
  // waits while the queue is full. Without a thread (none could be started)
  // the file is flushed here.
  void add(std::size_t index, platform::Fd fd);
  // Waits until every added file is flushed, and ends the threads.
  void finish();
  // After finish: whether the file at `index` was added and flushed, and the
  // failure of its flush if it had one.
  bool flushed(std::size_t index) const { return done_[index] != 0; }
  std::optional<CoreError> failure(std::size_t index) const;

 private:
  void run() noexcept;
  void flush(std::size_t index, platform::Fd fd);

  std::vector<std::uint8_t> done_;
  std::mutex mutex_;
  std::condition_variable work_;  // the threads: a file queued, or the end
  std::condition_variable room_;  // adders and finish: room in the queue, or all done
  std::deque<std::pair<std::size_t, platform::Fd>> queue_;
  std::size_t busy_ = 0;
  bool closing_ = false;
  std::map<std::size_t, CoreError> failures_;
  std::vector<std::thread> threads_;
};

}  // namespace vlt::core
