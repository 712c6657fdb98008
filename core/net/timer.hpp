#pragma once
// The clock and sleeps of the network layer (retry back-off, Retry-After,
// bandwidth waits), behind an interface so that tests run them without real
// waits.

#include <chrono>
#include <memory>

#include "core/net/cancel.hpp"

namespace vlt::core {

class NetTimer {
 public:
  virtual ~NetTimer() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Sleeps for `duration`, racing the token. True when the whole time passed,
  // false when the token won.
  virtual bool sleep_for(std::chrono::nanoseconds duration, const CancellationToken& token) = 0;
};

// The monotonic clock and real sleeps.
std::shared_ptr<NetTimer> real_net_timer();

}  // namespace vlt::core
