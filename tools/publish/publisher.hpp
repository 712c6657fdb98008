#pragma once
// The publishing side: turns files into an update-service tree: zstd chunks at
// "chunks/{}/{}.zst", signed build manifests and a signed catalogue. The
// command-line tool (vlt-publish) and the tests' fixture publisher share it.
// Failures (unreadable files, a bad recipe) throw std::runtime_error; the
// tool reports them, tests let them fail the test.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto/signature.hpp"
#include "tools/publish/signing_key.hpp"

namespace vlt::publish {

struct BuildRecipe {
  std::string game_id;
  std::string channel = "stable";
  std::uint64_t build_id = 1;
  std::string version;  // empty: "1.0.{build_id}"
  // The build's files: every regular file under `folder` (paths relative to
  // it, "/"-separated, sorted), then `files` in order. A folder holding a
  // symbolic link is refused, every link named, before anything is written.
  std::optional<std::filesystem::path> folder;
  std::vector<std::pair<std::string, std::string>> files;
  std::string launch_exe;  // empty: the first file
  std::vector<std::string> launch_args;
  std::uint64_t chunk_size = 1 << 20;
  std::optional<std::string> min_launcher_version;
  std::vector<std::string> preserve;
  std::string network_compat_id;
  std::string released_at = "2030-01-01T00:00:00Z";
  // Nothing: one line "Build {build_id}".
  std::optional<std::vector<std::string>> release_notes;
  // Nothing: the dev key for the channel "dev", the release key otherwise.
  std::optional<core::KeyRole> sign_with;
  // Where the manifest goes; empty: "games/{game}/{channel}/{build}/manifest.json".
  std::string manifest_path;
  // Keep each file's contents in PublishedBuild::files (tests compare them);
  // without, files of any size stream through one chunk at a time and the
  // list holds the paths only.
  bool keep_contents = true;
  // Read the manifest back as the launcher does and refuse to write one it
  // would refuse (tests publish broken builds on purpose, so off by default).
  bool check = false;
};

struct PublishedChunk {
  std::string hash;
  std::uint64_t size = 0;             // uncompressed
  std::uint64_t compressed_size = 0;  // as served
  std::string service_path() const;   // "chunks/{}/{}.zst"
};

struct PublishedBuild {
  std::string game_id;
  std::string channel;
  std::uint64_t build_id = 0;
  std::string version;
  std::string released_at;
  std::string manifest_path;  // on the service
  std::string manifest_bytes;
  std::string signature_bytes;
  std::string manifest_sha256;
  std::uint64_t install_size = 0;
  std::uint64_t download_size = 0;
  // The build's files as published (path → content, empty unless the recipe
  // keeps contents), in manifest order.
  std::vector<std::pair<std::string, std::string>> files;
  // Every distinct chunk of the build, in first-use order.
  std::vector<PublishedChunk> chunks;
};

struct ChannelRecipe {
  PublishedBuild latest;
  std::uint64_t min_build = 0;
  std::vector<std::uint64_t> withdrawn;
};

struct GameRecipe {
  std::string id;
  std::string display_name;  // empty: the id
  std::string access = "public";
  std::string default_channel;
  std::map<std::string, ChannelRecipe> channels;
  std::optional<std::string> news_feed_url;
  std::vector<std::string> preserve;
  std::int32_t order = 0;
};

struct CatalogRecipe {
  std::uint64_t sequence = 1;
  std::string generated_at = "2030-01-01T00:00:00Z";
  std::optional<std::string> min_version;
  std::vector<GameRecipe> games;
  core::KeyRole sign_with = core::KeyRole::release;
};

struct PublishedCatalog {
  std::string bytes;
  std::string signature_bytes;
};

class Publisher {
 public:
  // The service tree goes under `root` (created when missing).
  explicit Publisher(std::filesystem::path root);
  // Signs with the given keys (those the launcher trusts).
  Publisher(std::filesystem::path root, SigningKey release, SigningKey dev);

  const std::filesystem::path& root() const { return root_; }
  const SigningKey& release_key() const { return release_; }
  const SigningKey& dev_key() const { return dev_; }
  // The keys a launcher under test trusts: dev, then release, as compiled in.
  std::vector<core::TrustedKey> trusted_keys() const;

  // Writes the build's new chunks (a chunk already in the tree is shared),
  // its manifest and the manifest's signature document.
  PublishedBuild publish_build(const BuildRecipe& recipe);

  // Writes catalog.json and catalog.json.sig.
  PublishedCatalog publish_catalog(const CatalogRecipe& recipe);

  // Writes catalog.json and catalog.json.sig from a catalogue source: a JSON
  // object with the catalogue's "games" (and optionally "launcher") in the
  // catalogue's own form, except that each channel names the published
  // manifest of its latest build as "manifest" (a path in the tree) and may
  // give "minBuild" and "withdrawn"; the rest of the channel's fields come
  // from that manifest. The result is read back as the launcher reads it
  // before anything is written.
  PublishedCatalog publish_catalog_source(std::string_view source, std::uint64_t sequence,
                                          std::string_view generated_at, core::KeyRole sign_with);

  // Writes a file into the tree as it stands (a broken signature, a page
  // in place of a chunk, …).
  void put(std::string_view service_path, std::string_view bytes);

 private:
  std::filesystem::path root_;
  SigningKey release_;
  SigningKey dev_;
};

// Whole files, creating missing parent folders when writing.
void write_file_bytes(const std::filesystem::path& path, std::string_view bytes);
std::string read_file_bytes(const std::filesystem::path& path);

// The catalogue's one-channel entry for a build: a GameRecipe whose
// `channel` offers `build`.
GameRecipe game_offering(const PublishedBuild& build);

}  // namespace vlt::publish
