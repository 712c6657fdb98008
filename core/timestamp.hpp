#pragma once
// The time stamps of the launcher's records.

#include <chrono>
#include <string>

namespace vlt::core {

// "2024-11-05T09:30:00Z": UTC, whole seconds, never an offset.
std::string now_rfc3339();
std::string format_rfc3339(std::chrono::system_clock::time_point time);

// "2024-11-05T09:30:00.250+00:00": UTC with the offset "+00:00" and a seconds
// fraction of 0, 3, 6 or 9 digits, the fewest that keep the value.
std::string format_rfc3339_offset(std::chrono::system_clock::time_point time);

}  // namespace vlt::core
