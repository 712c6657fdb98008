/*
 * Real forms of the Clock and TaskRunner ports: SystemClock reads the steady and wall clocks and
 * sleeps on a cancellation token, and ThreadTaskRunner runs each task on a detached thread,
 * counting them under a mutex so wait_idle can block until all have ended.
 */
#include "app/runtime.hpp"

#include <ctime>
#include <exception>
#include <thread>

#include "core/log/log.hpp"
#include "core/timestamp.hpp"

namespace vlt::app {

std::chrono::steady_clock::time_point SystemClock::now() {
  return std::chrono::steady_clock::now();
}

int SystemClock::local_hour() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  // When the local time cannot be worked out, hour 0 is reported.
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_hour;
}

std::string SystemClock::now_rfc3339() { return core::now_rfc3339(); }

bool SystemClock::sleep_for(std::chrono::nanoseconds duration,
                            const core::CancellationToken& token) {
  return token.wait_for(duration);
}

void ThreadTaskRunner::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // The count rises before the thread starts, so wait_idle cannot see zero while the task has
    // yet to run.
    ++running_;
  }
  try {
    std::thread([this, task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& e) {
        log::error("vlt_launcher", "task failed: {}", e.what());
      }
      task_ended();
    }).detach();
  } catch (...) {
    // If the thread cannot be created, the count is taken back before the error goes on.
    task_ended();
    throw;
  }
}

void ThreadTaskRunner::task_ended() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

void ThreadTaskRunner::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace vlt::app
