#include "app/fetcher_setup.hpp"

#include <sys/utsname.h>

#include "core/folders.hpp"

namespace vlt::app {

void apply_settings_effects(App& app, const core::platform::Env& env) {
  const core::Settings settings = *app.settings.lock();
  const std::string base = core::resolve_base_url(settings.base_url, env);
  {
    auto held = app.fetcher.lock();
    if (held->config.base_url == base) {
      held->limiter->bytes_per_second.store(settings.bandwidth_limit);
      return;
    }
  }
  // Built outside the lock; a copy taken meanwhile keeps the old client.
  core::Fetcher fresh = core::build_fetcher(settings, env);
  *app.fetcher.lock() = std::move(fresh);
}

std::string os_text() {
  struct utsname u;
  if (::uname(&u) != 0) return "Linux";
  return std::string("Linux ") + u.release;
}

core::ClientInfo client_info_from_app(App& app, std::vector<core::TrustedKey> trusted_keys,
                                      std::string os) {
  core::Fetcher fetcher = *app.fetcher.lock();
  std::string install_id = app.settings.lock()->install_id;
  return core::make_client_info(std::move(fetcher), std::move(trusted_keys), std::move(install_id),
                                std::move(os));
}

}  // namespace vlt::app
