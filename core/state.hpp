#pragma once
// The launcher's small memory between runs (state.json in the data folder).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/durable.hpp"
#include "core/json/json.hpp"

namespace vlt::core {

struct LauncherState {
  // The anti-rollback floor: sequence of the last catalogue accepted.
  std::uint64_t catalog_sequence = 0;
  // Highest build seen, keyed by highest_seen_key(game, channel).
  std::map<std::string, std::uint64_t> highest_seen;
  std::optional<std::string> last_check_at;
  // Games to update as soon as the running game closes.
  std::vector<std::string> update_when_closed;
  // Per game: the latest build announced, and the build whose prompt was dismissed.
  std::map<std::string, std::uint64_t> notified;
  std::map<std::string, std::uint64_t> dismissed;

  bool operator==(const LauncherState&) const = default;
};

// "{game}:{channel}", the key of highest_seen.
std::string highest_seen_key(std::string_view game_id, std::string_view channel);

[[nodiscard]] json::JStatus read_json(json::Reader& r, LauncherState& s);
void write_json(json::Writer& w, const LauncherState& s);

// The record in the file, or the default record when the file is missing,
// unreadable or invalid in any part. A leading byte-order mark is skipped.
// Never fails, never logs, never waits on what stands at the path
// (read_record_file; its note goes to `notes`).
LauncherState load_launcher_state(const std::filesystem::path& path, RecordNotes* notes = nullptr);

}  // namespace vlt::core
