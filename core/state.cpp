#include "core/state.hpp"

#include <fmt/format.h>

#include "core/platform/fs.hpp"

namespace vlt::core {

std::string highest_seen_key(std::string_view game_id, std::string_view channel) {
  return fmt::format("{}:{}", game_id, channel);
}

json::JStatus read_json(json::Reader& r, LauncherState& s) {
  return r.read_record("struct LauncherState", {json::opt("catalogSequence", s.catalog_sequence),
                                                json::opt("highestSeen", s.highest_seen),
                                                json::opt("lastCheckAt", s.last_check_at),
                                                json::opt("updateWhenClosed", s.update_when_closed),
                                                json::opt("notified", s.notified),
                                                json::opt("dismissed", s.dismissed)});
}

void write_json(json::Writer& w, const LauncherState& s) {
  w.begin_object();
  w.field("catalogSequence", s.catalog_sequence);
  w.field("highestSeen", s.highest_seen);
  w.field("lastCheckAt", s.last_check_at);
  w.field("updateWhenClosed", s.update_when_closed);
  w.field("notified", s.notified);
  w.field("dismissed", s.dismissed);
  w.end_object();
}

LauncherState load_launcher_state(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return {};
  std::string_view doc = *text;
  if (doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);
  auto parsed = json::parse_document<LauncherState>(doc);
  if (!parsed) return {};
  return std::move(*parsed);
}

}  // namespace vlt::core
