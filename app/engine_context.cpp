/*
 * Builds the engine's inputs from the shared App state: client info from a copy of the held
 * Fetcher plus the install id, and job options from the settings with the environment port's fake
 * answers laid over them. It also gives the kernel-release OS text and the launcher's own error
 * record.
 */
#include "app/engine_context.hpp"

#include <sys/utsname.h>

#include "app/ports.hpp"
#include "core/ops/probes.hpp"

namespace vlt::app {

std::string os_description() {
  struct utsname u;
  // When uname fails or gives an empty release, the result is the bare name with no trailing
  // blank.
  if (::uname(&u) != 0 || u.release[0] == '\0') return "Linux";
  return std::string("Linux ") + u.release;
}

core::ClientInfo client_info_from_app(App& app, std::string os) {
  std::string install_id = app.settings.lock()->install_id;
  core::Fetcher fetcher = *app.fetcher.lock();
  return core::make_client_info(std::move(fetcher), app.trusted_keys, std::move(install_id),
                                std::move(os));
}

core::JobOptions job_options_from_settings(App& app) {
  core::JobOptions options = core::default_job_options();
  options.pause_on_metered = app.settings.lock()->pause_on_metered;
  return options;
}

core::JobOptions job_options_for(const AppHandle& handle) {
  core::JobOptions options = job_options_from_settings(*handle.app);
  // This applies only when the defaults leave the choice to the system and the fake variable is
  // set; the port's answer then becomes a fixed always or never.
  if (options.metered_mode == core::MeteredMode::ask_system && handle.env->get("VLT_FAKE_METERED"))
    options.metered_mode = core::is_metered_connection(*handle.env) ? core::MeteredMode::always
                                                                    : core::MeteredMode::never;
  if (auto free = core::fake_free_bytes(*handle.env)) options.free_bytes_override = *free;
  return options;
}

core::ErrorInfo other_error(std::string text) {
  return core::error_info_from_message(std::move(text));
}

}  // namespace vlt::app
