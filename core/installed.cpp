#include "core/installed.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/ops/atomic.hpp"
#include "core/platform/fs.hpp"

namespace vlt::core {

json::JStatus read_json(json::Reader& r, PreviousInfo& p) {
  return r.read_record("struct PreviousInfo", {json::req("buildId", p.build_id),
                                               json::req("channel", p.channel),
                                               json::req("version", p.version)});
}

json::JStatus read_json(json::Reader& r, InstalledState& s) {
  return r.read_record("struct InstalledState",
                       {json::req("schemaVersion", s.schema_version), json::req("gameId", s.game_id),
                        json::req("channel", s.channel), json::req("buildId", s.build_id),
                        json::req("version", s.version), json::req("installedAt", s.installed_at),
                        json::req("networkCompatId", s.network_compat_id),
                        json::opt("previous", s.previous),
                        json::opt("firstLaunchOk", s.first_launch_ok),
                        json::opt("lastVerifiedAt", s.last_verified_at)});
}

void write_json(json::Writer& w, const PreviousInfo& p) {
  w.begin_object();
  w.field("buildId", p.build_id);
  w.field("channel", p.channel);
  w.field("version", p.version);
  w.end_object();
}

void write_json(json::Writer& w, const InstalledState& s) {
  w.begin_object();
  w.field("schemaVersion", s.schema_version);
  w.field("gameId", s.game_id);
  w.field("channel", s.channel);
  w.field("buildId", s.build_id);
  w.field("version", s.version);
  w.field("installedAt", s.installed_at);
  w.field("networkCompatId", s.network_compat_id);
  w.field("previous", s.previous);
  w.field("firstLaunchOk", s.first_launch_ok);
  w.field("lastVerifiedAt", s.last_verified_at);
  w.end_object();
}

Result<std::optional<InstalledBuild>> read_installed_state(const std::filesystem::path& game_dir) {
  const auto vlt = game_dir / ".vlt";
  const auto state_path = vlt / "installed.json";
  struct stat st;
  if (::stat(state_path.c_str(), &st) != 0) return std::nullopt;

  auto state_text = platform::read_file(state_path);
  if (!state_text) return fail(map_io_error(state_text.error(), "io"));
  auto state = json::parse_document<InstalledState>(*state_text);
  if (!state)
    return fail(ErrorKind::badFormat, fmt::format("installed.json: {}", state.error().to_string()));

  auto manifest_text = platform::read_file(vlt / "manifest.json");
  if (!manifest_text) return fail(map_io_error(manifest_text.error(), "io"));
  auto manifest = parse_manifest(*manifest_text);
  if (!manifest) return fail(manifest.error());
  return InstalledBuild{std::move(*state), std::move(*manifest)};
}

Status write_installed_state(const std::filesystem::path& game_dir, const InstalledState& state) {
  return write_file_atomic(game_dir / ".vlt" / "installed.json", json::to_json(state, true));
}

}  // namespace vlt::core
