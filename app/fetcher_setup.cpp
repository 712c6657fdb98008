#include "app/fetcher_setup.hpp"

#include "core/folders.hpp"

namespace vlt::app {

void apply_settings_effects(App& app, const core::platform::Env& env) {
  const core::Settings settings = *app.settings.lock();
  const std::string base = core::resolve_base_url(settings.base_url, env);
  std::string extra_roots;
  {
    auto held = app.fetcher.lock();
    if (held->config.base_url == base) {
      held->limiter->bytes_per_second.store(settings.bandwidth_limit);
      return;
    }
    // The new address is trusted as the old one was.
    extra_roots = held->config.extra_root_certificates;
  }
  // Built outside the lock; a copy taken meanwhile keeps the old client.
  core::Fetcher fresh = core::build_fetcher(settings, env, extra_roots);
  *app.fetcher.lock() = std::move(fresh);
}

}  // namespace vlt::app
