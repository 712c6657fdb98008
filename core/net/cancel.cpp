/*
 * Implements the token's timed wait and cancel callbacks on a std::stop_source that copies share.
 */
#include "core/net/cancel.hpp"

#include <condition_variable>
#include <mutex>

namespace vlt::core {

bool CancellationToken::wait_for(std::chrono::nanoseconds duration) const {
  const std::stop_token token = source_.get_token();
  if (token.stop_requested()) return false;
  if (duration <= std::chrono::nanoseconds::zero()) return true;
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate is always false, so the wait ends only on timeout or a stop request; the local
  // mutex and condition variable exist only to host this stop_token-aware wait.
  cv.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
  Registration r;
  r.callback_ = std::make_unique<std::stop_callback<std::function<void()>>>(source_.get_token(),
                                                                            std::move(callback));
  return r;
}

}  // namespace vlt::core
