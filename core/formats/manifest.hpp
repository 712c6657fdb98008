#pragma once
// The build manifest: one build of one game on one channel, with every file,
// its digest and the chunks it is assembled from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/sha256.hpp"
#include "core/errors.hpp"
#include "core/json/json.hpp"

namespace vlt::core {

struct Launch {
  std::string exe;
  std::vector<std::string> args;
  bool operator==(const Launch&) const = default;
};

struct ChunkRef {
  Digest h;             // of the uncompressed contents; also the chunk's name
  std::uint64_t s = 0;  // uncompressed size
  std::uint64_t z = 0;  // compressed size as served
  bool operator==(const ChunkRef&) const = default;
};

struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  Digest sha256;
  std::vector<std::string> flags;
  std::vector<ChunkRef> chunks;
  std::optional<std::uint64_t> delta_from;
  bool operator==(const FileEntry&) const = default;
};

struct Redist {
  std::string id;
  std::string name;
  std::string installer;
  std::vector<std::string> args;
  bool operator==(const Redist&) const = default;
};

struct Requires {
  std::vector<Redist> redistributables;
  std::optional<std::string> min_os;
  std::vector<std::string> system_requirements;
  bool operator==(const Requires&) const = default;
};

struct Manifest {
  std::uint32_t schema_version = 0;
  std::string game_id;
  std::string channel;
  std::uint64_t build_id = 0;
  std::string version;
  std::string released_at;
  std::optional<std::string> min_launcher_version;
  Launch launch;
  std::uint64_t install_size_bytes = 0;
  std::uint64_t download_size_bytes = 0;
  std::vector<FileEntry> files;
  Requires requires_;  // JSON key "requires" (a C++ keyword)
  std::optional<std::string> release_notes_url;
  std::vector<std::string> release_notes;
  std::string network_compat_id;
  std::string distribution = "vlt";
  std::vector<std::string> preserve;
  bool operator==(const Manifest&) const = default;
};

// As text; text that is no digest is read as such (validate_manifest refuses it).
[[nodiscard]] json::JStatus read_json(json::Reader& r, Digest& v);
void write_json(json::Writer& w, const Digest& v);
[[nodiscard]] json::JStatus read_json(json::Reader& r, Launch& v);
[[nodiscard]] json::JStatus read_json(json::Reader& r, ChunkRef& v);
[[nodiscard]] json::JStatus read_json(json::Reader& r, FileEntry& v);
[[nodiscard]] json::JStatus read_json(json::Reader& r, Redist& v);
[[nodiscard]] json::JStatus read_json(json::Reader& r, Requires& v);
[[nodiscard]] json::JStatus read_json(json::Reader& r, Manifest& v);

// The bytes as served: badFormat "manifest: {reader message}", or schemaTooNew
// for a well-formed manifest of another format version.
[[nodiscard]] Result<Manifest> parse_manifest(std::string_view bytes);

// Structural checks, first failure wins: per file entry its path, a repeated
// path (ASCII case ignored), chunk sizes against the file size, digest form;
// then the launch executable and the channel's characters.
[[nodiscard]] Status validate_manifest(const Manifest& manifest);

}  // namespace vlt::core
