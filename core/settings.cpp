/*
 * Reads and writes the Settings record and its nested Consent, QuietHours and GameSettings parts.
 * Each type is described once, by a lambda that calls a visitor with key, member, need and an
 * optional check. read_json, write_json and settings_field_id all use that one list, so keys,
 * order and indices stay in step. load_settings reads settings.json with read_record_file, drops a
 * leading byte-order mark and parses on top of fresh defaults. It falls back to complete defaults
 * on any failure, then replaces an install id of the wrong length with one from new_install_id.
 */
#include "core/settings.hpp"

#include <errno.h>
#include <sys/random.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/crypto/sha256.hpp"
#include "core/data_dir.hpp"
#include "core/layout.hpp"
#include "core/paths.hpp"
#include "core/platform/fs.hpp"
#include "core/text.hpp"

namespace vlt::core {
namespace {

// Only one copy is stripped from the start of the text, before parsing.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

GameSettings default_game_settings() { return GameSettings{}; }

std::string new_install_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // Loops because getrandom may return fewer bytes than asked; each call continues at bytes + got
  // until all 16 are filled.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than EINTR ends the process here instead of returning a weaker id.
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return to_hex(bytes, sizeof bytes);
}

// Each call draws a new random id, so two default records differ in install_id.
Settings default_settings(const platform::Env& env) {
  Settings s;
  s.install_id = new_install_id();
  s.library_dir = path_to_text(default_library_dir(env));
  return s;
}

// Settings holds only value members (strings, maps, numbers), so the copy shares no state with the
// source.
Settings clone_settings(const Settings& settings) { return settings; }

namespace {

using json::Need;

// A folder in the settings names where games are installed and removed: text
// that no file call can take whole is refused like any other bad value.
constexpr auto kFolderText = [](const std::string& text) { return path_text_fault(text); };

// Each field lambda is applied to a visitor in the order its lines are written; reading, writing
// and indexing all follow that order.
constexpr auto kConsentFields = [](auto& c, auto&& field) {
  field("acceptedVersion", c.accepted_version, Need::optional);
  field("acceptedAt", c.accepted_at, Need::optional);
  field("analytics", c.analytics, Need::optional);
  field("crashReports", c.crash_reports, Need::optional);
};

constexpr auto kQuietHoursFields = [](auto& q, auto&& field) {
  field("enabled", q.enabled, Need::optional);
  field("startHour", q.start_hour, Need::optional);
  field("endHour", q.end_hour, Need::optional);
};

constexpr auto kGameSettingsFields = [](auto& g, auto&& field) {
  field("channel", g.channel, Need::optional);
  field("autoUpdate", g.auto_update, Need::optional);
  field("installDir", g.install_dir, Need::optional, kFolderText);
};

// In declaration order: settings_field_id is the position here.
constexpr auto kSettingsFields = [](auto& s, auto&& field) {
  field("schemaVersion", s.schema_version, Need::optional);
  field("installId", s.install_id, Need::optional);
  field("consent", s.consent, Need::optional);
  field("checkOnOpen", s.check_on_open, Need::optional);
  field("backgroundDownload", s.background_download, Need::optional);
  field("tray", s.tray, Need::optional);
  field("startWithWindows", s.start_with_windows, Need::optional);
  field("updateWhenClosed", s.update_when_closed, Need::optional);
  field("bandwidthLimit", s.bandwidth_limit, Need::optional);
  field("pauseOnMetered", s.pause_on_metered, Need::optional);
  field("quietHours", s.quiet_hours, Need::optional);
  field("libraryDir", s.library_dir, Need::optional, kFolderText);
  field("language", s.language, Need::optional);
  field("theme", s.theme, Need::optional);
  field("offlineMode", s.offline_mode, Need::optional);
  field("logLevel", s.log_level, Need::optional);
  field("cleanPreviousAfterLaunch", s.clean_previous_after_launch, Need::optional);
  field("launcherChannel", s.launcher_channel, Need::optional);
  field("games", s.games, Need::optional);
  field("baseUrl", s.base_url, Need::optional);
  field("notifications", s.notifications, Need::optional);
  field("tourSeen", s.tour_seen, Need::optional);
};

}  // namespace

// The index is the position of the key's call in kSettingsFields: "schemaVersion" gives 0 and
// "tourSeen" gives 21, matching kSettingsFieldCount of 22.
std::optional<std::size_t> settings_field_id(std::string_view key) {
  return json::field_index<Settings>(kSettingsFields, key);
}

json::JStatus read_json(json::Reader& r, Consent& c) {
  return json::read_fields(r, "struct Consent", c, kConsentFields);
}

json::JStatus read_json(json::Reader& r, QuietHours& q) {
  return json::read_fields(r, "struct QuietHours", q, kQuietHoursFields);
}

json::JStatus read_json(json::Reader& r, GameSettings& g) {
  return json::read_fields(r, "struct GameSettings", g, kGameSettingsFields);
}

// Keys absent from the document leave the target's members untouched; load_settings relies on this
// by reading into a default record.
json::JStatus read_json(json::Reader& r, Settings& s) {
  return json::read_fields(r, "struct Settings", s, kSettingsFields);
}

void write_json(json::Writer& w, const Consent& c) { json::write_fields(w, c, kConsentFields); }

void write_json(json::Writer& w, const QuietHours& q) {
  json::write_fields(w, q, kQuietHoursFields);
}

void write_json(json::Writer& w, const GameSettings& g) {
  json::write_fields(w, g, kGameSettingsFields);
}

void write_json(json::Writer& w, const Settings& s) { json::write_fields(w, s, kSettingsFields); }

json::JResult<std::map<std::string, GameSettings>> game_settings_map_from_value(
    const json::Value& value) {
  return json::from_value<std::map<std::string, GameSettings>>(value);
}

json::JResult<QuietHours> quiet_hours_from_value(const json::Value& value) {
  return json::from_value<QuietHours>(value);
}

json::JResult<Consent> consent_from_value(const json::Value& value) {
  return json::from_value<Consent>(value);
}

Settings load_settings(const std::filesystem::path& data_dir, const platform::Env& env,
                       RecordNotes* notes) {
  // The lambda lets every failure return early, while the install-id check below still runs on
  // whichever record comes out.
  Settings result = [&] {
    // One larger than any real record is as invalid as one that does not parse.
    auto text = read_record_file(data_dir / "settings.json", kRecordMaxBytes, notes);
    // A missing, unreadable or oversized file yields defaults without parsing.
    if (!text) return default_settings(env);
    std::string_view doc = *text;
    if (doc.starts_with(kByteOrderMark)) doc.remove_prefix(kByteOrderMark.size());
    // Parsing starts from full defaults, so a file without installId keeps the fresh id generated
    // here, and absent keys keep their defaults.
    Settings s = default_settings(env);
    json::Reader r(doc);
    // On a failed read or finish, s may be half filled, so a new default record is returned rather
    // than s.
    if (!r.read(s) || !r.finish()) return default_settings(env);
    return s;
  }();
  // Only the length is checked, not the digits: an "installId" of "" or of 31 characters is
  // replaced, while 32 characters of any kind are kept.
  if (result.install_id.size() != 32) result.install_id = new_install_id();
  return result;
}

}  // namespace vlt::core
