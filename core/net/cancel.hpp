#pragma once
// The cancellation token of a job: one per job, copies share its state. Waits
// and transfers race it, so a cancel (or a pause, which is a cancel seen from
// the caller's side) is answered at once rather than at the next poll.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace vlt::core {

class CancellationToken {
 public:
  CancellationToken() = default;

  void cancel() const { source_.request_stop(); }
  bool is_cancelled() const { return source_.stop_requested(); }

  // Waits for `duration` unless cancelled first. True when the whole time
  // passed, false when the token was (or became) cancelled.
  bool wait_for(std::chrono::nanoseconds duration) const;

  // A callback run once on cancellation, on the cancelling thread (or at once
  // when already cancelled). It stays registered while the returned handle
  // lives; destroying the handle waits for a callback that is running.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;

   private:
    friend class CancellationToken;
    std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

  std::stop_token stop_token() const { return source_.get_token(); }

 private:
  mutable std::stop_source source_;
};

}  // namespace vlt::core
