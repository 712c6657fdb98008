#pragma once
// The install job: brings one game folder to one target build, from the lock
// to the recorded result. Install, update, channel switch and repair all go
// through here.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/progress.hpp"
#include "core/errors.hpp"
#include "core/formats/manifest.hpp"
#include "core/net/cancel.hpp"
#include "core/net/fetcher.hpp"

namespace vlt::core {

// `manifest` must be the parsed form of `manifest_bytes`, already checked
// against its signature by the caller; both byte strings are recorded as they
// are. The job keeps the manifest's bytes only until it has written them.
[[nodiscard]] Result<JobStats> run_install_job(const Fetcher& fetcher,
                                               const std::filesystem::path& game_dir,
                                               const Manifest& manifest, std::string manifest_bytes,
                                               std::string_view signature_bytes,
                                               const JobOptions& options, const ProgressSink& sink,
                                               const CancellationToken& token);

}  // namespace vlt::core
