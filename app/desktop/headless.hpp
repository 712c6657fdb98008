#pragma once
// The headless update run of the daily timer ("--background-update"): no
// window, no App, no events. It brings every installed game set to update
// automatically up to date, one after another, then saves state.json merged
// with what an open launcher may have saved meanwhile.

#include <filesystem>
#include <span>
#include <vector>

#include "core/crypto/signature.hpp"
#include "core/net/cancel.hpp"
#include "core/net/fetcher.hpp"
#include "core/settings.hpp"

namespace vlt::app {

// Gates (consent, offline mode, updateWhenClosed, quiet hours at
// `local_hour`), then the cycle. Returns the process's exit code.
int run_background_update(const std::filesystem::path& data_dir, const core::Settings& settings,
                          int local_hour, const core::Fetcher& fetcher,
                          std::span<const core::TrustedKey> trusted_keys,
                          const core::CancellationToken& stop = core::CancellationToken());

// The catalogue once, each game's update, state.json saved. 1 when the
// catalogue cannot be had (state.json untouched), else 0. `stop` ends the
// running update where it can resume and skips the games after it.
int background_update_cycle(const std::filesystem::path& data_dir, const core::Settings& settings,
                            const core::Fetcher& fetcher,
                            std::span<const core::TrustedKey> trusted_keys,
                            const core::CancellationToken& stop = core::CancellationToken());

}  // namespace vlt::app
