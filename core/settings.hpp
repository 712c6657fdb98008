#pragma once
// The user's settings (settings.json in the data folder): the record, its
// defaults and the install id.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/durable.hpp"
#include "core/errors.hpp"
#include "core/json/json.hpp"
#include "core/platform/env.hpp"

namespace vlt::core {

struct Consent {
  std::uint32_t accepted_version = 0;  // 0: not accepted
  std::optional<std::string> accepted_at;
  bool analytics = false;
  bool crash_reports = false;

  bool operator==(const Consent&) const = default;
};

struct QuietHours {
  bool enabled = false;
  // Local hours; never range-checked, any 8-bit value is kept as read.
  std::uint8_t start_hour = 23;
  std::uint8_t end_hour = 7;

  bool operator==(const QuietHours&) const = default;
};

// A stored per-game entry. The defaults fill keys missing from an entry; a
// game without an entry gets its values from game_settings_for instead.
struct GameSettings {
  std::string channel = "stable";
  bool auto_update = true;
  std::string install_dir;  // empty: the library folder joined with the game id

  bool operator==(const GameSettings&) const = default;
};

GameSettings default_game_settings();

// Members are in the order of the file's keys. A value-initialised record has
// every fixed default but an empty install id and library folder; use
// default_settings for a complete one.
struct Settings {
  std::uint32_t schema_version = 1;
  std::string install_id;
  Consent consent;
  bool check_on_open = true;
  bool background_download = true;
  bool tray = false;
  bool start_with_windows = false;
  bool update_when_closed = false;
  std::uint64_t bandwidth_limit = 0;  // bytes per second; 0: no limit
  bool pause_on_metered = true;
  QuietHours quiet_hours;
  std::string library_dir;
  std::string language = "en";
  std::string theme = "dark";
  bool offline_mode = false;
  std::string log_level = "info";
  bool clean_previous_after_launch = true;
  std::string launcher_channel = "stable";
  std::map<std::string, GameSettings> games;  // ordered by the bytes of the id
  std::string base_url;                       // empty: the built-in service address
  bool notifications = true;
  bool tour_seen = false;

  bool operator==(const Settings&) const = default;
};

// 16 bytes of the system's cryptographic randomness as 32 lower-case hex
// digits. A failing generator ends the process: an id must never be guessable.
std::string new_install_id();

// Every default, a new install id and the default library folder read from
// the environment.
Settings default_settings(const platform::Env& env = platform::process_env());

Settings clone_settings(const Settings& settings);

// The keys of settings.json in the order of the record.
inline constexpr std::size_t kSettingsFieldCount = 22;
// The index (0 to 21) of the Settings field a key names, compared exactly; nothing for a key
// to be skipped.
std::optional<std::size_t> settings_field_id(std::string_view key);

// Strict readers: object or array form, unknown keys skipped, missing keys at
// their defaults (for Settings: the values already in the target).
[[nodiscard]] json::JStatus read_json(json::Reader& r, Consent& c);
[[nodiscard]] json::JStatus read_json(json::Reader& r, QuietHours& q);
[[nodiscard]] json::JStatus read_json(json::Reader& r, GameSettings& g);
[[nodiscard]] json::JStatus read_json(json::Reader& r, Settings& s);

// Every key in declaration order, acceptedAt as null when absent, games sorted.
void write_json(json::Writer& w, const Consent& c);
void write_json(json::Writer& w, const QuietHours& q);
void write_json(json::Writer& w, const GameSettings& g);
void write_json(json::Writer& w, const Settings& s);

// Readers of the parts the user interface sends inside a settings object;
// the first error is returned, nothing falls back to defaults.
[[nodiscard]] json::JResult<std::map<std::string, GameSettings>> game_settings_map_from_value(
    const json::Value& value);
[[nodiscard]] json::JResult<QuietHours> quiet_hours_from_value(const json::Value& value);
[[nodiscard]] json::JResult<Consent> consent_from_value(const json::Value& value);

// settings.json in the data folder, or the defaults when it is missing,
// unreadable or invalid in any part (one bad value resets every setting). An
// install id that is not 32 bytes long is replaced. Never writes, never
// waits on what stands at the name (read_record_file; its note goes to `notes`).
Settings load_settings(const std::filesystem::path& data_dir,
                       const platform::Env& env = platform::process_env(),
                       RecordNotes* notes = nullptr);

}  // namespace vlt::core
