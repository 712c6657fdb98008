#pragma once
// The Fetcher-bound operations of the command layer.

#include <string>
#include <vector>

#include "app/state.hpp"
#include "core/crypto/signature.hpp"
#include "core/net/client_info.hpp"
#include "core/platform/env.hpp"

namespace vlt::app {

// After the settings were saved: a changed service address (resolved as at
// start) puts a new Fetcher in place of the held one, while copies in running
// jobs keep the old; otherwise the held Fetcher's shared limiter takes the new
// bandwidth limit, which every copy reads at its next body piece.
void apply_settings_effects(App& app,
                            const core::platform::Env& env = core::platform::process_env());

// The operating-system text of the launcher headers: "Linux " and the kernel
// release, in the "<name> <version>" shape of the service protocol.
std::string os_text();

// The ClientInfo of a job or catalogue refresh: a copy of the held Fetcher
// (the lock is released at once), the trusted keys, the settings' install id
// and the operating-system text.
core::ClientInfo client_info_from_app(App& app, std::vector<core::TrustedKey> trusted_keys,
                                      std::string os = os_text());

}  // namespace vlt::app
