#pragma once
// The headless update run started by the daily timer with
// "--background-update".

#include <memory>

#include "app/state.hpp"

namespace vlt::app {

// Runs one pass without a window and returns the process's exit code (0 or 1).
int run_background_update(const std::shared_ptr<App>& app);

}  // namespace vlt::app
