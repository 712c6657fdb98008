/*
 * Turns a system_clock time point into RFC 3339 text in UTC. format_rfc3339 drops any fraction and
 * ends in "Z", format_rfc3339_offset keeps the sub-second part and ends in "+00:00", and
 * now_rfc3339 stamps the current time the first way.
 */
#include "core/timestamp.hpp"

#include <fmt/format.h>
#include <time.h>

namespace vlt::core {

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  struct tm tm {};
  // gmtime_r fills tm in UTC into the caller's struct; tm_year counts from 1900 and tm_mon from 0,
  // hence the +1900 and +1 below.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string format_rfc3339_offset(std::chrono::system_clock::time_point time) {
  // floor, not a cast, keeps time - secs in [0, 1s) even before the epoch, so nanos is never
  // negative.
  const auto secs = std::chrono::floor<std::chrono::seconds>(time);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  std::string fraction;
  // 250,000,000 ns gives ".250", 1,000 ns gives ".000001", 1,500 ns gives ".000001500"; zero gives
  // no fraction.
  if (nanos % 1'000'000 == 0 && nanos != 0)
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  else if (nanos % 1'000 == 0 && nanos != 0)
    fraction = fmt::format(".{:06}", nanos / 1'000);
  else if (nanos != 0)
    fraction = fmt::format(".{:09}", nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

}  // namespace vlt::core
