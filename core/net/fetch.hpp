#pragma once
// One GET against the update service with the service protocol's rules: what
// counts as success, size limits, refusal of sign-in pages, retries with
// back-off or Retry-After, the shared bandwidth limit and cancellation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/net/cancel.hpp"
#include "core/net/fetcher.hpp"

namespace vlt::core {

inline constexpr std::uint64_t kCatalogMaxBytes = 33'554'432;
inline constexpr std::uint64_t kManifestMaxBytes = 33'554'432;
inline constexpr std::uint64_t kSignatureMaxBytes = 4'096;
inline constexpr std::uint64_t kNewsMaxBytes = 2'097'152;
// A chunk's limit is its compressed size plus this much.
inline constexpr std::uint64_t kChunkSlackBytes = 64;

struct FetchRequest {
  Fetcher fetcher;
  std::string path;  // relative to the base URL, or absolute
  std::uint64_t max_bytes = 0;
  std::map<std::string, std::string> headers;
  bool reject_html = false;
  CancellationToken cancel_token;
  // Told the bytes of the current try's body so far after each piece that
  // passed the bandwidth limit; a retry starts again from 0.
  std::function<void(std::uint64_t)> on_received;
};

// The body of a 200 answer, tried up to the fetcher's `max_attempts` times.
[[nodiscard]] Result<std::string> fetch_bytes(const FetchRequest& request);

// The back-off before the retry after failed try `n`: a uniform whole number
// of milliseconds from half of min(base × 2^min(n, 16), cap) to all of it.
std::chrono::milliseconds retry_delay(std::uint32_t n, std::chrono::nanoseconds base,
                                      std::chrono::nanoseconds cap);

// A Retry-After value in whole seconds ("120", "+5"), capped at 120 s; any
// other form (an HTTP date among them) gives nothing.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value);

// Duration notation of log lines: 0ns, 800ms, 1.5s, 120s.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace vlt::core
