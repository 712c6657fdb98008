#pragma once
// A NetTimer for tests: sleeps return at once (unless the token is already
// cancelled) and are recorded; the clock moves only when told to.

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "core/net/timer.hpp"

namespace vlt::test {

class FakeNetTimer final : public core::NetTimer {
 public:
  // advance_on_sleep: a sleep moves the clock forward by its length.
  explicit FakeNetTimer(bool advance_on_sleep = true) : advance_on_sleep_(advance_on_sleep) {}

  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  bool sleep_for(std::chrono::nanoseconds d, const core::CancellationToken& token) override {
    std::function<void(std::chrono::nanoseconds)> hook;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
      if (advance_on_sleep_) now_ += d;
      hook = on_sleep_;
    }
    if (hook) hook(d);
    return !token.is_cancelled();
  }

  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Runs on every sleep, after it is recorded (to cancel a token mid-back-off, say).
  void set_on_sleep(std::function<void(std::chrono::nanoseconds)> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  bool advance_on_sleep_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<void(std::chrono::nanoseconds)> on_sleep_;
};

}  // namespace vlt::test
