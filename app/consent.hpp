#pragma once
// The eight choices of the first-run consent screen and the time text of the
// recorded consent.

#include <chrono>
#include <string>

#include "core/json/json.hpp"

namespace vlt::app {

// In declaration order, which is also the order of the array form.
struct ConsentChoices {
  bool check_on_open = false;
  bool background_download = false;
  bool tray = false;
  bool start_with_windows = false;
  bool update_when_closed = false;
  bool offline_mode = false;
  bool analytics = false;
  bool crash_reports = false;
};

// Every key required; unknown keys skipped; a repeated key refused.
core::json::JStatus read_json(core::json::Reader& r, ConsentChoices& c);

// UTC as RFC 3339 with the offset "+00:00" and a seconds fraction of 0, 3, 6
// or 9 digits, the fewest that keep the value.
std::string consent_time_text(std::chrono::system_clock::time_point time);

}  // namespace vlt::app
