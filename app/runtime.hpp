#pragma once
// The real clock, the thread-per-task runner and the desktop hooks of a
// launcher without a window (they also serve until the desktop's own forms
// replace them).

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

// Settings side effects: the Fetcher only. Launcher update: nothing is ever
// found, so nothing is ready. The background loop and notifications: nothing.
class HeadlessDesktopHooks final : public DesktopHooks {
 public:
  void apply_settings_effects(const AppHandle& handle) override;
  void start_background_loop(const AppHandle& handle) override;
  void notify_job_finished(const AppHandle& handle, const std::string& display_name,
                           const std::string& kind) override;
  std::expected<void, std::string> check_launcher_update(const AppHandle& handle) override;
  std::expected<void, std::string> apply_launcher_update(const AppHandle& handle) override;
};

}  // namespace vlt::app
