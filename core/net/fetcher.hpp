#pragma once
// The Fetcher: the launcher's one configured client for the update service,
// with its settings, a bandwidth limiter and request counters. Copies share
// the client, the limiter and the counters, so the bandwidth limit is one
// budget for the whole process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/net/http_client.hpp"
#include "core/net/timer.hpp"
#include "core/platform/env.hpp"
#include "core/settings.hpp"

namespace vlt::core {

inline constexpr std::string_view kLauncherVersion = VLT_LAUNCHER_VERSION;

struct NetConfig {
  std::string base_url;
  std::string user_agent;
  std::chrono::nanoseconds retry_base{};
  std::chrono::nanoseconds retry_cap{};
  std::chrono::nanoseconds connect_timeout{};
  std::chrono::nanoseconds read_timeout{};
  std::uint64_t bandwidth_limit = 0;  // bytes per second; 0 = unlimited
  std::uint32_t max_attempts = 0;
  // PEM certificates trusted besides the compiled-in roots. Only tests set
  // this (their own certificate authority); no setting or variable reaches it.
  std::string extra_root_certificates;
};

NetConfig default_net_config();

// The shared bandwidth budget of all copies of a Fetcher.
class RateLimiter {
 public:
  RateLimiter(std::uint64_t bytes_per_second, std::shared_ptr<NetTimer> timer);

  // Stored at any time (a settings change); read afresh for every body piece.
  std::atomic<std::uint64_t> bytes_per_second;

  // The wait owed for a received piece of `n` bytes, advancing the shared
  // schedule; zero when unlimited. The caller sleeps outside the lock.
  std::chrono::nanoseconds reserve(std::uint64_t n);

  NetTimer& timer() const { return *timer_; }

 private:
  std::shared_ptr<NetTimer> timer_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point next_allowed_;
};

struct FetchStats {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> retries{0};
};

struct Fetcher {
  NetConfig config;
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<RateLimiter> limiter;
  std::shared_ptr<FetchStats> stats;
};

// Accepts only https:// base addresses.
[[nodiscard]] Status check_base_url(std::string_view url);

// An absolute http(s) path unchanged; otherwise the base without trailing
// slashes, one slash, and the path without leading slashes.
std::string join_url(std::string_view base, std::string_view path);

// `timer` is the clock and sleeper of the back-off and the bandwidth waits;
// tests pass their own.
[[nodiscard]] Result<Fetcher> build_http_client(const NetConfig& config,
                                                std::shared_ptr<NetTimer> timer = real_net_timer());

// The Fetcher of the settings' service address (VLT_LAUNCHER_BASE_URL first)
// and bandwidth limit. An address the client refuses is logged and replaced
// by the built-in one, so the launcher always has a working Fetcher.
// `extra_root_certificates` as in NetConfig: a test program's authority.
Fetcher build_fetcher(const Settings& settings, const platform::Env& env = platform::process_env(),
                      std::string_view extra_root_certificates = {});

}  // namespace vlt::core
