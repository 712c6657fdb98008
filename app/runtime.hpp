#pragma once
// The real clock and the thread-per-task runner. The desktop hooks of the
// running launcher are in app/desktop/hooks.hpp.

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "app/ports.hpp"

namespace vlt::app {

// The monotonic clock, the local time zone and real sleeps raced with the token.
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  int local_hour() override;
  std::string now_rfc3339() override;
  bool sleep_for(std::chrono::nanoseconds duration, const core::CancellationToken& token) override;
};

// One detached thread per task. A task that throws is logged and ends; the
// runner stays usable.
class ThreadTaskRunner final : public TaskRunner {
 public:
  ThreadTaskRunner() = default;
  ~ThreadTaskRunner() override { wait_idle(); }
  ThreadTaskRunner(const ThreadTaskRunner&) = delete;
  ThreadTaskRunner& operator=(const ThreadTaskRunner&) = delete;

  void spawn(std::function<void()> task) override;
  void wait_idle() override;

 private:
  void task_ended();

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace vlt::app
