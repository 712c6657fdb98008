/*
 * Supplies the real NetTimer, made of the steady clock and sleeps that race a cancellation token,
 * as one instance for the whole process.
 */
#include "core/net/timer.hpp"

namespace vlt::core {
namespace {

class RealNetTimer final : public NetTimer {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep_for(std::chrono::nanoseconds duration, const CancellationToken& token) override {
    return token.wait_for(duration);
  }
};

}  // namespace

std::shared_ptr<NetTimer> real_net_timer() {
  // Made on the first call and shared by every caller.
  static const std::shared_ptr<NetTimer> timer = std::make_shared<RealNetTimer>();
  return timer;
}

}  // namespace vlt::core
