#pragma once
// Verify and repair of an installed game, the body of jobs of kind "verifying".

#include <filesystem>
#include <optional>
#include <string>

#include "app/commands/jobs.hpp"

namespace vlt::app {

// "All {} files are intact.", or after rewriting exactly the damaged and
// missing files "Repaired {} damaged or missing file(s); downloaded {:.1} MB.".
core::Result<std::optional<std::string>> run_verify_repair(const JobContext& context,
                                                           const std::filesystem::path& game_dir);

}  // namespace vlt::app
