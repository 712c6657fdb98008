#pragma once
// Recording that the installed build has run successfully once, and the
// optional clean-up of the previous build kept for a rollback.

#include <filesystem>

#include "core/errors.hpp"

namespace vlt::core {

// Sets firstLaunchOk in installed.json (nothing installed: nothing happens).
// With `clean_previous`, the record then stops naming a previous build, and
// only after that is on disk are `.vlt/backup` and previous-manifest.json
// deleted (their failures ignored), so that a record never names a backup
// that is gone. `repair-backup` and every other file stay.
[[nodiscard]] Status mark_first_launch_ok(const std::filesystem::path& game_dir,
                                          bool clean_previous);

}  // namespace vlt::core
