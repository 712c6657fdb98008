#pragma once
// The engine inputs built from the shared state, the operating-system text of
// the service headers, and the error record of the launcher's own refusals.

#include <string>

#include "app/state.hpp"
#include "core/engine/progress.hpp"
#include "core/errors.hpp"
#include "core/net/client_info.hpp"

namespace vlt::app {

// "Linux " and the kernel release (the "<name> <version>" shape of the
// service protocol); "Linux" alone when the release cannot be read.
std::string os_description();

// The ClientInfo of a job or catalogue refresh: a copy of the held Fetcher
// (the lock is released at once), the trusted keys, the settings' install id
// and the operating-system text.
core::ClientInfo client_info_from_app(App& app, std::string os = os_description());

// The engine's default job options with the settings' pause-on-metered flag.
core::JobOptions job_options_from_settings(App& app);

// job_options_from_settings, with the metered and free-space answers of the
// handle's environment port (VLT_FAKE_METERED, VLT_FAKE_FREE_BYTES) handed to
// the engine, which would otherwise read the process environment itself.
struct AppHandle;
core::JobOptions job_options_for(const AppHandle& handle);

// Kind other, message and detail both `text`, not retryable.
core::ErrorInfo other_error(std::string text);

}  // namespace vlt::app
