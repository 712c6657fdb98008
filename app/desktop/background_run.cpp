#include "app/desktop/background_run.hpp"

#include "app/desktop/headless.hpp"
#include "app/runtime.hpp"

namespace vlt::app {

// The App of the headless start holds exactly what the run reads from disk:
// the data folder, the settings, the Fetcher and the keys.
int run_background_update(const std::shared_ptr<App>& app) {
  const core::Settings settings = core::clone_settings(*app->settings.lock());
  const core::Fetcher fetcher = *app->fetcher.lock();
  return run_background_update(app->data_dir, settings, SystemClock().local_hour(), fetcher,
                               app->trusted_keys);
}

}  // namespace vlt::app
