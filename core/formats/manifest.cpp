/*
 * Reads build manifests into Manifest and its nested records, checks the schema in parse_manifest,
 * and leaves to validate_manifest the layout rules that reading alone does not enforce.
 * parse_manifest accepts malformed digests, unsafe paths and mismatched sizes, which only
 * validate_manifest rejects, so a manifest needs both steps before its paths and digests can be
 * relied on.
 */
#include "core/formats/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "core/crypto/sha256.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace vlt::core {

using json::opt;
using json::req;

// Any string is accepted here; whether it forms a valid digest is tested later through valid().
json::JStatus read_json(json::Reader& r, Digest& v) {
  std::string text;
  if (auto ok = r.read(text); !ok) return ok;
  v = Digest(text);
  return {};
}

void write_json(json::Writer& w, const Digest& v) { w.write(v.hex()); }

json::JStatus read_json(json::Reader& r, Launch& v) {
  return r.read_record("struct Launch", {req("exe", v.exe), opt("args", v.args)});
}

json::JStatus read_json(json::Reader& r, ChunkRef& v) {
  return r.read_record("struct ChunkRef", {req("h", v.h), req("s", v.s), req("z", v.z)});
}

json::JStatus read_json(json::Reader& r, FileEntry& v) {
  return r.read_record(
      "struct FileEntry",
      {req("path", v.path), req("size", v.size), req("sha256", v.sha256), opt("flags", v.flags),
       req("chunks", v.chunks), opt("deltaFrom", v.delta_from)});
}

json::JStatus read_json(json::Reader& r, Redist& v) {
  return r.read_record("struct Redist", {req("id", v.id), req("name", v.name),
                                         req("installer", v.installer), opt("args", v.args)});
}

json::JStatus read_json(json::Reader& r, Requires& v) {
  return r.read_record("struct Requires",
                       {opt("redistributables", v.redistributables), opt("minOs", v.min_os),
                        opt("systemRequirements", v.system_requirements)});
}

json::JStatus read_json(json::Reader& r, Manifest& v) {
  return r.read_record(
      "struct Manifest",
      {req("schemaVersion", v.schema_version), req("gameId", v.game_id), req("channel", v.channel),
       req("buildId", v.build_id), req("version", v.version), req("releasedAt", v.released_at),
       opt("minLauncherVersion", v.min_launcher_version), req("launch", v.launch),
       req("installSizeBytes", v.install_size_bytes),
       req("downloadSizeBytes", v.download_size_bytes), req("files", v.files),
       opt("requires", v.requires_), opt("releaseNotesUrl", v.release_notes_url),
       opt("releaseNotes", v.release_notes), opt("networkCompatId", v.network_compat_id),
       opt("distribution", v.distribution), opt("preserve", v.preserve)});
}

// No signature, path or digest check here; only the JSON shape and schema 1.
Result<Manifest> parse_manifest(std::string_view bytes) {
  auto m = json::parse_document<Manifest>(bytes);
  if (!m) return fail(ErrorKind::badFormat, "manifest: " + m.error().to_string());
  if (m->schema_version != 1) return fail(CoreError::schema_too_new(m->schema_version));
  return std::move(*m);
}

namespace {

bool is_channel_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

namespace {
// The longest name of one folder or file that Linux file systems hold.
constexpr std::size_t kMaxNameBytes = 255;
}  // namespace

Status validate_manifest(const Manifest& manifest) {
  // Holds lowercased paths, so "Data/A.bin" and "data/a.bin" count as duplicates; the second loop
  // reuses the complete set.
  std::unordered_set<std::string> seen;
  seen.reserve(manifest.files.size());
  for (const auto& file : manifest.files) {
    if (auto ok = check_relative_path(file.path); !ok) return ok;
    // The path passed the rules above, so it holds no control characters;
    // escaping keeps the message one clean line regardless.
    const std::string shown = escape_control(file.path);
    if (!seen.insert(ascii_lower(file.path)).second)
      return fail(ErrorKind::badFormat, fmt::format("duplicate path {}", shown));
    // A name no file system holds would fail only at staging, after the
    // whole download.
    for (std::size_t start = 0; start <= file.path.size();) {
      // Splits at each '/' including the final name: for "ab/cd" the segments are [0,2) and [3,5),
      // then start becomes 6 and the loop ends.
      const std::size_t slash = std::min(file.path.find('/', start), file.path.size());
      if (slash - start > kMaxNameBytes)
        return fail(ErrorKind::badFormat,
                    fmt::format("a name in {} is longer than {} bytes", shown, kMaxNameBytes));
      start = slash + 1;
    }
    // Checked sum: sizes from the network must not wrap around to a match.
    std::uint64_t sum = 0;
    bool wrapped = false;
    for (const auto& chunk : file.chunks)
      if (__builtin_add_overflow(sum, chunk.s, &sum)) {
        wrapped = true;
        break;
      }
    if (wrapped || sum != file.size)
      return fail(ErrorKind::badFormat, fmt::format("chunk sizes do not add up for {}", shown));
    // The whole-file digest and every chunk digest must all be valid.
    bool digests_ok = file.sha256.valid();
    for (const auto& chunk : file.chunks) digests_ok = digests_ok && chunk.h.valid();
    if (!digests_ok) return fail(ErrorKind::badFormat, fmt::format("bad hash in {}", shown));
  }
  // A file whose path is also a folder of another file cannot be laid out.
  for (const auto& file : manifest.files) {
    // Runs after every path is in seen, so list order does not matter: "data" and "data/x.bin"
    // fail either way, reported as "data is both a file and a folder".
    const std::string lower = ascii_lower(file.path);
    for (std::size_t slash = lower.find('/'); slash != std::string::npos;
         slash = lower.find('/', slash + 1))
      if (seen.contains(lower.substr(0, slash)))
        return fail(ErrorKind::badFormat, fmt::format("{} is both a file and a folder",
                                                      escape_control(file.path.substr(0, slash))));
  }
  // The exe must pass the same path rules and match a listed file ignoring ASCII case.
  if (auto ok = check_relative_path(manifest.launch.exe); !ok) return ok;
  bool exe_listed = false;
  for (const auto& file : manifest.files)
    if (ascii_iequals(file.path, manifest.launch.exe)) {
      exe_listed = true;
      break;
    }
  if (!exe_listed) return fail(ErrorKind::badFormat, "launch exe is not in the file list");
  // Channel names follow the game id character rule.
  for (char c : manifest.channel)
    if (!is_channel_char(c)) return fail(ErrorKind::badFormat, "bad channel");
  return {};
}

}  // namespace vlt::core
