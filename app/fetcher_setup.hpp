#pragma once
// The Fetcher-bound operations of the command layer.

#include "app/state.hpp"
#include "core/platform/env.hpp"

namespace vlt::app {

// After the settings were saved: a changed service address (resolved as at
// start) puts a new Fetcher in place of the held one, while copies in running
// jobs keep the old; otherwise the held Fetcher's shared limiter takes the new
// bandwidth limit, which every copy reads at its next body piece.
void apply_settings_effects(App& app,
                            const core::platform::Env& env = core::platform::process_env());

}  // namespace vlt::app
