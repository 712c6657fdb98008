#pragma once
// What the engine asks about the computer around a game folder: processes
// running from it, the free space of its file system and whether the current
// connection is metered. None of them fails; each is computed afresh.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/env.hpp"

namespace vlt::core {

struct RunningProcess {
  std::uint32_t pid = 0;
  std::filesystem::path exe;  // as the system reports it, not normalised

  bool operator==(const RunningProcess&) const = default;
};

// The comparison key of the running-game scan: the path as UTF-8 text (invalid
// bytes become U+FFFD), "/" turned into "\", ASCII lower case, every leading
// "\\?\" removed, ending in exactly one "\".
std::string normalize_for_prefix(const std::filesystem::path& path);

// Processes whose executable lies inside the folder (compared by
// normalize_for_prefix keys, so a neighbouring folder whose name merely starts
// the same never matches). Processes whose executable cannot be read are
// skipped.
std::vector<RunningProcess> find_running_processes(const std::filesystem::path& game_dir);
// The same over another process table (tests): `proc_root` stands for /proc.
std::vector<RunningProcess> find_running_processes(const std::filesystem::path& game_dir,
                                                   const std::filesystem::path& proc_root);

inline constexpr std::uint64_t kUnknownFreeSpace = std::numeric_limits<std::uint64_t>::max();

// VLT_FAKE_FREE_BYTES parsed as a u64 (digits, an optional leading "+", no
// overflow), when it is.
std::optional<std::uint64_t> fake_free_bytes(const platform::Env& env);

// VLT_FAKE_FREE_BYTES when it parses; else the space available to this user
// on the file system of the nearest existing ancestor of `path`; else (nothing
// exists, the query fails) the largest u64, so that an unknown free space
// never stops a job.
std::uint64_t free_disk_space(const std::filesystem::path& path,
                              const platform::Env& env = platform::process_env());

// VLT_FAKE_METERED, when set, decides alone ("1": metered, anything else: not);
// else the desktop's network monitor. A failing query means not metered.
bool is_metered_connection(const platform::Env& env = platform::process_env());

}  // namespace vlt::core
