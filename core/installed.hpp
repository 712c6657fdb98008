#pragma once
// installed.json in a game's `.vlt` folder: which build of which channel is
// installed, the build kept for a rollback, and the first-launch and
// verification marks. Always read together with the installed build's manifest.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/formats/manifest.hpp"
#include "core/json/json.hpp"
#include "core/platform/dir.hpp"

namespace vlt::core {

// The build whose files are kept in the backup for a rollback.
struct PreviousInfo {
  std::uint64_t build_id = 0;
  std::string channel;
  std::string version;

  bool operator==(const PreviousInfo&) const = default;
};

struct InstalledState {
  std::uint32_t schema_version = 1;
  std::string game_id;
  std::string channel;
  std::uint64_t build_id = 0;
  std::string version;
  std::string installed_at;
  std::string network_compat_id;
  std::optional<PreviousInfo> previous;
  bool first_launch_ok = false;
  std::optional<std::string> last_verified_at;

  bool operator==(const InstalledState&) const = default;
};

[[nodiscard]] json::JStatus read_json(json::Reader& r, PreviousInfo& p);
[[nodiscard]] json::JStatus read_json(json::Reader& r, InstalledState& s);
void write_json(json::Writer& w, const PreviousInfo& p);
void write_json(json::Writer& w, const InstalledState& s);

// The record and the parsed manifest.json of the installed build.
struct InstalledBuild {
  InstalledState state;
  Manifest manifest;
};

// Nothing when installed.json cannot be seen at all (nothing installed).
// Otherwise the record with its manifest, or an error: an unreadable file
// gives the system's kind with the context "io", a malformed installed.json
// badFormat "installed.json: {}", and manifest.json is read on every call
// (missing: context "io"; malformed: parse_manifest's own error).
// The game folder is opened and its `.vlt` reached as open_game_dir and
// find_vlt_dir do (a `.vlt` that is not a real folder of the player is
// unsafePath).
[[nodiscard]] Result<std::optional<InstalledBuild>> read_installed_state(
    const std::filesystem::path& game_dir);
// The same in an opened `.vlt`.
[[nodiscard]] Result<std::optional<InstalledBuild>> read_installed_state(const platform::Dir& vlt);

// The installed build's manifest.json, read from a file opened on it, with
// the errors read_installed_state gives for it.
[[nodiscard]] Result<Manifest> read_installed_manifest(int fd);

// Reads the record `name` of `dir` whole. One larger than `limit` is refused
// unread, as a record that does not parse is: badFormat "{label}: larger than
// {limit} bytes", so that a damaged or planted file can neither stall nor
// exhaust its reader. A read failure gives the system's kind with the context
// "io".
[[nodiscard]] Result<std::string> read_vlt_record(const platform::Dir& dir, std::string_view name,
                                                  std::uint64_t limit, std::string_view label);

// installed.json alone, without the manifest: nothing when it cannot be seen,
// otherwise the record or the errors read_installed_state gives for it.
[[nodiscard]] Result<std::optional<InstalledState>> read_installed_record(const platform::Dir& vlt);

// Replaces installed.json through write_file_atomic. The `.vlt` folder must exist.
[[nodiscard]] Status write_installed_state(const std::filesystem::path& game_dir,
                                           const InstalledState& state);
[[nodiscard]] Status write_installed_state(const platform::Dir& vlt, const InstalledState& state);

}  // namespace vlt::core
