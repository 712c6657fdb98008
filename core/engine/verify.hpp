#pragma once
// The file check of verify and repair: every file of the installed build
// against the installed manifest, without the network and without the
// game-folder lock. Findings are only reported; the repair is the install job's.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/engine/ordered_work.hpp"
#include "core/engine/progress.hpp"
#include "core/errors.hpp"
#include "core/formats/manifest.hpp"
#include "core/net/cancel.hpp"
#include "core/ops/game_dir.hpp"

namespace vlt::core {

struct VerifyReport {
  // Manifest paths as written there, in manifest order.
  std::vector<std::string> damaged;  // present, but size or digest differs
  std::vector<std::string> missing;  // metadata cannot be read
  std::uint64_t file_count = 0;      // files in the manifest
  std::uint64_t byte_count = 0;      // sum of their manifest sizes

  bool operator==(const VerifyReport&) const = default;
};

// Checks the installed build of `game_dir` (notInstalled when there is none).
// Blocks the calling thread; the token is tested before every file. A clean
// check stamps `lastVerifiedAt` in installed.json. The files are read by up
// to `workers` threads; reports and findings come in manifest order.
[[nodiscard]] Result<VerifyReport> verify_install_files(const std::filesystem::path& game_dir,
                                                        const ProgressSink& sink,
                                                        const CancellationToken& token,
                                                        std::size_t workers = file_workers());
// The same check with the installed manifest already read and parsed by the
// caller (read_installed_state of the same folder).
[[nodiscard]] Result<VerifyReport> verify_installed_files(const GameFolder& game,
                                                          const Manifest& manifest,
                                                          const ProgressSink& sink,
                                                          const CancellationToken& token,
                                                          std::size_t workers = file_workers());

}  // namespace vlt::core
