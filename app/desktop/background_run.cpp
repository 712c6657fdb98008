#include "app/desktop/background_run.hpp"

#include "core/log/log.hpp"

namespace vlt::app {

// The pass itself is not part of this build yet: the run says so and fails,
// rather than reporting an update it never made.
int run_background_update(const std::shared_ptr<App>&) {
  log::error("vlt_launcher::background", "the background update run is not available in this build");
  return 1;
}

}  // namespace vlt::app
