/*
 * Reads and writes LauncherState, the record of state.json, through one field list that read_json
 * and write_json share, and builds the composite keys of highest_seen. load_launcher_state reads
 * the file with read_record_file, removes a leading byte-order mark and parses the rest, returning
 * a default-constructed record on any failure.
 */
#include "core/state.hpp"

#include <fmt/format.h>

#include "core/layout.hpp"
#include "core/platform/fs.hpp"

namespace vlt::core {

// Example: game "alpha" on channel "beta" gives the key "alpha:beta".
std::string highest_seen_key(std::string_view game_id, std::string_view channel) {
  return fmt::format("{}:{}", game_id, channel);
}

namespace {

using json::Need;

constexpr auto kStateFields = [](auto& s, auto&& field) {
  field("catalogSequence", s.catalog_sequence, Need::optional);
  field("highestSeen", s.highest_seen, Need::optional);
  field("lastCheckAt", s.last_check_at, Need::optional);
  field("updateWhenClosed", s.update_when_closed, Need::optional);
  field("notified", s.notified, Need::optional);
  field("dismissed", s.dismissed, Need::optional);
};

}  // namespace

json::JStatus read_json(json::Reader& r, LauncherState& s) {
  return json::read_fields(r, "struct LauncherState", s, kStateFields);
}

void write_json(json::Writer& w, const LauncherState& s) { json::write_fields(w, s, kStateFields); }

LauncherState load_launcher_state(const std::filesystem::path& path, RecordNotes* notes) {
  // One larger than any real record is as invalid as one that does not parse.
  auto text = read_record_file(path, kRecordMaxBytes, notes);
  if (!text) return {};
  std::string_view doc = *text;
  // The removed length, 3, matches the three bytes tested just before.
  if (doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);
  auto parsed = json::parse_document<LauncherState>(doc);
  // A parse failure discards the whole record, not only the bad field.
  if (!parsed) return {};
  return std::move(*parsed);
}

}  // namespace vlt::core
