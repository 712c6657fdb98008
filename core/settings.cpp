#include "core/settings.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/crypto/sha256.hpp"
#include "core/folders.hpp"
#include "core/platform/fs.hpp"

namespace vlt::core {
namespace {

constexpr std::string_view kSaveContext = "settings";

constexpr std::array<std::string_view, kSettingsFieldCount> kSettingsKeys = {
    "schemaVersion",    "installId",
    "consent",          "checkOnOpen",
    "backgroundDownload", "tray",
    "startWithWindows", "updateWhenClosed",
    "bandwidthLimit",   "pauseOnMetered",
    "quietHours",       "libraryDir",
    "language",         "theme",
    "offlineMode",      "logLevel",
    "cleanPreviousAfterLaunch", "launcherChannel",
    "games",            "baseUrl",
    "notifications",    "tourSeen",
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// One mutex per saved file, for the life of the process.
std::mutex& save_mutex_for(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> registry;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[key.lexically_normal().native()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Holds an exclusive advisory lock on a file until destroyed (closing the
// descriptor releases it).
platform::IoResult<platform::Fd> lock_file(const std::filesystem::path& path) {
  auto fd = platform::open_cloexec(path, O_RDWR | O_CREAT, 0644);
  if (!fd) return fd;
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(platform::last_io_error());
  }
  return fd;
}

}  // namespace

GameSettings default_game_settings() { return GameSettings{}; }

std::string new_install_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return to_hex(bytes, sizeof bytes);
}

Settings default_settings(const platform::Env& env) {
  Settings s;
  s.install_id = new_install_id();
  s.library_dir = path_to_text(local_app_data_dir(env) / "Veltrane" / "Games");
  return s;
}

Settings clone_settings(const Settings& settings) { return settings; }

std::optional<std::size_t> settings_field_id(std::string_view key) {
  for (std::size_t i = 0; i < kSettingsKeys.size(); ++i)
    if (kSettingsKeys[i] == key) return i;
  return std::nullopt;
}

json::JStatus read_json(json::Reader& r, Consent& c) {
  return r.read_record("struct Consent", {json::opt("acceptedVersion", c.accepted_version),
                                          json::opt("acceptedAt", c.accepted_at),
                                          json::opt("analytics", c.analytics),
                                          json::opt("crashReports", c.crash_reports)});
}

json::JStatus read_json(json::Reader& r, QuietHours& q) {
  return r.read_record("struct QuietHours", {json::opt("enabled", q.enabled),
                                             json::opt("startHour", q.start_hour),
                                             json::opt("endHour", q.end_hour)});
}

json::JStatus read_json(json::Reader& r, GameSettings& g) {
  return r.read_record("struct GameSettings", {json::opt("channel", g.channel),
                                               json::opt("autoUpdate", g.auto_update),
                                               json::opt("installDir", g.install_dir)});
}

namespace {

// The field table in declaration order, so that position i is the field that
// settings_field_id gives for kSettingsKeys[i].
std::vector<json::Field> settings_fields(Settings& s) {
  const auto& k = kSettingsKeys;
  return {
      json::opt(k[0], s.schema_version),
      json::opt(k[1], s.install_id),
      json::opt(k[2], s.consent),
      json::opt(k[3], s.check_on_open),
      json::opt(k[4], s.background_download),
      json::opt(k[5], s.tray),
      json::opt(k[6], s.start_with_windows),
      json::opt(k[7], s.update_when_closed),
      json::opt(k[8], s.bandwidth_limit),
      json::opt(k[9], s.pause_on_metered),
      json::opt(k[10], s.quiet_hours),
      json::opt(k[11], s.library_dir),
      json::opt(k[12], s.language),
      json::opt(k[13], s.theme),
      json::opt(k[14], s.offline_mode),
      json::opt(k[15], s.log_level),
      json::opt(k[16], s.clean_previous_after_launch),
      json::opt(k[17], s.launcher_channel),
      json::opt(k[18], s.games),
      json::opt(k[19], s.base_url),
      json::opt(k[20], s.notifications),
      json::opt(k[21], s.tour_seen),
  };
}

}  // namespace

json::JStatus read_json(json::Reader& r, Settings& s) {
  return r.read_record("struct Settings", settings_fields(s));
}

void write_json(json::Writer& w, const Consent& c) {
  w.begin_object();
  w.field("acceptedVersion", c.accepted_version);
  w.field("acceptedAt", c.accepted_at);
  w.field("analytics", c.analytics);
  w.field("crashReports", c.crash_reports);
  w.end_object();
}

void write_json(json::Writer& w, const QuietHours& q) {
  w.begin_object();
  w.field("enabled", q.enabled);
  w.field("startHour", q.start_hour);
  w.field("endHour", q.end_hour);
  w.end_object();
}

void write_json(json::Writer& w, const GameSettings& g) {
  w.begin_object();
  w.field("channel", g.channel);
  w.field("autoUpdate", g.auto_update);
  w.field("installDir", g.install_dir);
  w.end_object();
}

void write_json(json::Writer& w, const Settings& s) {
  const auto& k = kSettingsKeys;
  w.begin_object();
  w.field(k[0], s.schema_version);
  w.field(k[1], s.install_id);
  w.field(k[2], s.consent);
  w.field(k[3], s.check_on_open);
  w.field(k[4], s.background_download);
  w.field(k[5], s.tray);
  w.field(k[6], s.start_with_windows);
  w.field(k[7], s.update_when_closed);
  w.field(k[8], s.bandwidth_limit);
  w.field(k[9], s.pause_on_metered);
  w.field(k[10], s.quiet_hours);
  w.field(k[11], s.library_dir);
  w.field(k[12], s.language);
  w.field(k[13], s.theme);
  w.field(k[14], s.offline_mode);
  w.field(k[15], s.log_level);
  w.field(k[16], s.clean_previous_after_launch);
  w.field(k[17], s.launcher_channel);
  w.field(k[18], s.games);
  w.field(k[19], s.base_url);
  w.field(k[20], s.notifications);
  w.field(k[21], s.tour_seen);
  w.end_object();
}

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

Settings load_settings(const std::filesystem::path& data_dir, const platform::Env& env) {
  Settings result = [&] {
    auto text = platform::read_file(data_dir / "settings.json");
    if (!text) return default_settings(env);
    std::string_view doc = *text;
    if (doc.starts_with(kByteOrderMark)) doc.remove_prefix(kByteOrderMark.size());
    Settings s = default_settings(env);
    json::Reader r(doc);
    if (!r.read(s) || !r.finish()) return default_settings(env);
    return s;
  }();
  if (result.install_id.size() != 32) result.install_id = new_install_id();
  return result;
}

Status update_text_atomic(
    const std::filesystem::path& path,
    const std::function<std::string(std::optional<std::string> current)>& make) {
  auto io_fail = [](const platform::IoError& e) { return fail(map_io_error(e, kSaveContext)); };
  if (path.has_parent_path()) {
    if (auto r = platform::make_dirs(path.parent_path()); !r) return io_fail(r.error());
  }
  std::filesystem::path tmp = path, lock_path = path;
  tmp.replace_extension("tmp");
  lock_path.replace_extension("lock");

  std::lock_guard in_process(save_mutex_for(path));
  auto lock = lock_file(lock_path);
  if (!lock) return io_fail(lock.error());
  std::optional<std::string> current;
  if (auto text = platform::read_file(path)) current = std::move(*text);
  const std::string bytes = make(std::move(current));
  {
    auto fd = platform::create_file(tmp);
    if (!fd) return io_fail(fd.error());
    if (auto r = platform::write_all(fd->get(), bytes); !r) return io_fail(r.error());
    // Without the flush a crash soon after the rename can leave an empty file,
    // which would silently reset consent, the install id and the library folder.
    if (auto r = platform::flush_fd(fd->get()); !r) return io_fail(r.error());
  }
  if (auto r = platform::rename_path(tmp, path); !r) return io_fail(r.error());
  return {};
}

Status save_text_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return update_text_atomic(path, [&](std::optional<std::string>) { return std::string(bytes); });
}

}  // namespace vlt::core
