/*
 * Reads and writes a game's installed.json record and pairs it with the installed build's
 * manifest.json. One field table per record drives both json::read_fields and json::write_fields,
 * so a single list sets the keys, their written order and which keys must be present. Reading goes
 * from the game folder to its `.vlt` through find_vlt_dir, then to installed.json, then to
 * manifest.json. A missing game folder, `.vlt` or installed.json gives an empty result, and every
 * other failure is passed up. Both files are read through a size limit, so an oversized file
 * becomes a format error and is never read without bound.
 */
#include "core/installed.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>

#include "core/durable.hpp"
#include "core/layout.hpp"
#include "core/net/fetch.hpp"
#include "core/ops/game_dir.hpp"
#include "core/platform/fs.hpp"

namespace vlt::core {

namespace {

using json::Need;

// Each table lists every JSON key with its member and whether the key is required. read_fields and
// write_fields both walk the same table, so adding a line here changes the parser and the writer
// together.
constexpr auto kPreviousFields = [](auto& p, auto&& field) {
  field("buildId", p.build_id, Need::required);
  field("channel", p.channel, Need::required);
  field("version", p.version, Need::required);
};

// Only "previous", "firstLaunchOk" and "lastVerifiedAt" may be absent from the text. Every other
// key missing makes the read fail.
constexpr auto kInstalledFields = [](auto& s, auto&& field) {
  field("schemaVersion", s.schema_version, Need::required);
  field("gameId", s.game_id, Need::required);
  field("channel", s.channel, Need::required);
  field("buildId", s.build_id, Need::required);
  field("version", s.version, Need::required);
  field("installedAt", s.installed_at, Need::required);
  field("networkCompatId", s.network_compat_id, Need::required);
  field("previous", s.previous, Need::optional);
  field("firstLaunchOk", s.first_launch_ok, Need::optional);
  field("lastVerifiedAt", s.last_verified_at, Need::optional);
};

}  // namespace

json::JStatus read_json(json::Reader& r, PreviousInfo& p) {
  return json::read_fields(r, "struct PreviousInfo", p, kPreviousFields);
}

json::JStatus read_json(json::Reader& r, InstalledState& s) {
  return json::read_fields(r, "struct InstalledState", s, kInstalledFields);
}

void write_json(json::Writer& w, const PreviousInfo& p) {
  json::write_fields(w, p, kPreviousFields);
}

void write_json(json::Writer& w, const InstalledState& s) {
  json::write_fields(w, s, kInstalledFields);
}

namespace {

// A record read up to `limit`: one larger is refused as one that does not parse.
Result<std::string> bounded_record(platform::IoResult<std::string> text, std::uint64_t limit,
                                   std::string_view label) {
  // EFBIG from the platform read marks a record over `limit`, and it becomes badFormat, for
  // example "installed.json: larger than N bytes". Any other read error keeps its system kind
  // under the context "io".
  if (!text && text.error().code == EFBIG)
    return fail(ErrorKind::badFormat, fmt::format("{}: larger than {} bytes", label, limit));
  if (!text) return fail_io(text.error(), "io");
  return std::move(*text);
}

}  // namespace

Result<std::string> read_vlt_record(const platform::Dir& dir, std::string_view name,
                                    std::uint64_t limit, std::string_view label) {
  return bounded_record(dir.read_file(name, limit), limit, label);
}

Result<std::optional<InstalledState>> read_installed_record(const platform::Dir& vlt) {
  // Any failed stat, not only a missing file, counts as nothing installed.
  if (!vlt.stat(kInstalledName)) return std::nullopt;
  auto state_text = read_vlt_record(vlt, kInstalledName, kRecordMaxBytes, "installed.json");
  if (!state_text) return std::unexpected(std::move(state_text.error()));
  // A parse fault is reported with the reader's message and its line and column, prefixed
  // "installed.json: ".
  auto state = json::parse_document<InstalledState>(*state_text);
  if (!state)
    return fail(ErrorKind::badFormat, fmt::format("installed.json: {}", state.error().to_string()));
  return std::move(*state);
}

Result<std::optional<InstalledBuild>> read_installed_state(const platform::Dir& vlt) {
  auto state = read_installed_record(vlt);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return std::nullopt;
  // manifest.json is opened only once installed.json exists. A missing manifest at that point is
  // an io error, not "nothing installed".
  auto file = vlt.open_file(kManifestName, O_RDONLY);
  if (!file) return fail_io(file.error(), "io");
  auto manifest = read_installed_manifest(file->get());
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return InstalledBuild{std::move(**state), std::move(*manifest)};
}

Result<Manifest> read_installed_manifest(int fd) {
  // No build's manifest is larger than the largest one fetched.
  auto manifest_text =
      bounded_record(platform::read_all(fd, kManifestMaxBytes), kManifestMaxBytes, "manifest");
  if (!manifest_text) return std::unexpected(std::move(manifest_text.error()));
  auto manifest = parse_manifest(*manifest_text);
  // parse_manifest's own error is passed on unchanged, so callers see badFormat or schemaTooNew as
  // it chose.
  if (!manifest) return fail(manifest.error());
  return std::move(*manifest);
}

Result<std::optional<InstalledBuild>> read_installed_state(const std::filesystem::path& game_dir) {
  auto game = platform::Dir::open(game_dir);
  // Any failure to open the game folder reads as nothing installed. The writer below treats the
  // same case as an error.
  if (!game) return std::nullopt;
  auto vlt = find_vlt_dir(*game);
  // An error from find_vlt_dir is passed up, while a `.vlt` that is absent is nothing installed.
  if (!vlt) return std::unexpected(vlt.error());
  if (!*vlt) return std::nullopt;
  return read_installed_state(**vlt);
}

Status write_installed_state(const platform::Dir& vlt, const InstalledState& state) {
  // Written pretty, with the same key table the reader uses, so a written record always reads
  // back.
  return write_file_atomic(vlt, kInstalledName, json::to_json(state, true));
}

Status write_installed_state(const std::filesystem::path& game_dir, const InstalledState& state) {
  auto game = open_game_dir(game_dir);
  if (!game) return std::unexpected(game.error());
  auto vlt = find_vlt_dir(*game);
  if (!vlt) return std::unexpected(vlt.error());
  // The writer never creates `.vlt`. A missing one is reported as ENOENT with the context "write
  // state".
  if (!*vlt) return fail_io(platform::io_error_from_errno(ENOENT), "write state");
  return write_installed_state(**vlt, state);
}

}  // namespace vlt::core
