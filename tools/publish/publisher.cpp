/*
 * Builds an update-service tree on disk. publish_build cuts each file of a build into fixed-size
 * pieces, stores each distinct piece once as a zstd-compressed chunk named by its SHA-256, then
 * writes a JSON manifest listing files and chunks, followed by its signature. publish_catalog
 * writes catalog.json and its signature from a recipe. publish_catalog_source does the same from a
 * hand-written source whose channels it completes from the manifests they name, and it reads the
 * signed result back before writing. Every file enters the tree through write_into_tree, chunks
 * before the manifest that lists them, and each document before its signature.
 */
#include "tools/publish/publisher.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/crypto/sha256.hpp"
#include "core/formats/catalog.hpp"
#include "core/formats/manifest.hpp"
#include "core/json/json.hpp"

namespace vlt::publish {
namespace {

namespace fs = std::filesystem;
using core::json::Writer;

// The output buffer starts at zstd's worst-case bound for the input, is compressed into at level
// 3, then shrinks to the real size. Any zstd error throws with its name.
std::string compress(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// The regular files under a folder, "/"-separated relative paths, sorted. A
// manifest has no links, and what a link gives depends on the publishing
// machine (a file outside, a duplicate, nothing at all): a folder holding any
// is refused, every link named, before anything is written.
std::vector<std::string> folder_files(const fs::path& folder) {
  std::vector<std::string> paths;
  std::vector<std::string> links;
  // The iterator does not descend into linked folders, and is_symlink tests the entry itself, so a
  // link to a folder is reported as a link. Entries that are neither links nor regular files, such
  // as folders and pipes, are passed over.
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    // For example, FOLDER "out" holding "out/bin/game" yields "bin/game", with "/" separators on
    // every platform.
    const std::string rel = e.path().lexically_relative(folder).generic_string();
    if (e.is_symlink())
      links.push_back(rel);
    else if (e.is_regular_file())
      paths.push_back(rel);
  }
  if (!links.empty()) {
    std::sort(links.begin(), links.end());
    std::string named;
    for (const std::string& link : links) {
      std::error_code ec;
      // A link whose target cannot be read is shown with "?", so the message still names every
      // link.
      const fs::path target = fs::read_symlink(folder / link, ec);
      named += fmt::format("\n  \"{}\" -> \"{}\"", link, ec ? "?" : target.string());
    }
    throw std::runtime_error(fmt::format(
        "{} holds {} symbolic link(s), which a build cannot carry:{}\npublish a copy with the "
        "links resolved instead, for example: cp -rL {} COPY",
        folder.string(), links.size(), named, folder.string()));
  }
  // Sorting makes the manifest's file order, and with it the default launch file, independent of
  // directory listing order.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Written beside the target and renamed over it: a server never hands out a
// half-written file, and a publish cut short leaves no damaged chunk that a
// later publish would take as present.
void write_into_tree(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  fs::path temp = path;
  // Adding the process id keeps two publishing processes that write the same path from sharing one
  // temporary file.
  temp += ".part-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // close flushes the stream before its state is tested, so a failure in the final write is
    // caught before the rename.
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(temp, ec);
      throw std::runtime_error("cannot write " + path.string());
    }
  }
  std::error_code ec;
  // The rename replaces an existing target in one step. On failure the temporary file is removed,
  // so no ".part-" file is left behind.
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace

// Writes in place with no temporary name, creating any missing parent folders. A bare file name
// goes into the current directory.
void write_file_bytes(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Chunks fan out by the first two hex characters of their hash: a hash starting "ab12" lives at
// "chunks/ab/ab12….zst". add_piece tests this same path to decide whether a chunk is already
// present.
std::string PublishedChunk::service_path() const {
  return "chunks/" + hash.substr(0, 2) + "/" + hash + ".zst";
}

// Creates the tree root and any missing parents, so even a Publisher that writes nothing leaves
// the folder behind.
Publisher::Publisher(fs::path root)
    : root_(std::move(root)),
      release_("release-2026a", core::KeyRole::release),
      dev_("dev-2026a", core::KeyRole::dev) {
  fs::create_directories(root_);
}

Publisher::Publisher(fs::path root, SigningKey release, SigningKey dev)
    : root_(std::move(root)), release_(std::move(release)), dev_(std::move(dev)) {
  fs::create_directories(root_);
}

// Dev key first, then release.
std::vector<core::TrustedKey> Publisher::trusted_keys() const {
  return {dev_.trusted(), release_.trusted()};
}

// service_path is relative to the tree root, as the service serves it.
void Publisher::put(std::string_view service_path, std::string_view bytes) {
  write_into_tree(root_ / service_path, bytes);
}

PublishedBuild Publisher::publish_build(const BuildRecipe& recipe) {
  // The piece loops below advance by chunk_size, so zero is refused up front.
  if (recipe.chunk_size == 0) throw std::invalid_argument("chunk size 0");
  PublishedBuild b;
  b.game_id = recipe.game_id;
  b.channel = recipe.channel;
  b.build_id = recipe.build_id;
  b.version = recipe.version.empty() ? "1.0." + std::to_string(recipe.build_id) : recipe.version;
  b.released_at = recipe.released_at;
  // For example, game "demo", channel "stable" and build 7 give
  // "games/demo/stable/7/manifest.json".
  b.manifest_path = recipe.manifest_path.empty()
                        ? "games/" + recipe.game_id + "/" + recipe.channel + "/" +
                              std::to_string(recipe.build_id) + "/manifest.json"
                        : recipe.manifest_path;
  std::vector<std::string> from_folder;
  if (recipe.folder) from_folder = folder_files(*recipe.folder);
  // Folder files and recipe.files combine. Only when both are empty is the build refused.
  if (from_folder.empty() && recipe.files.empty())
    throw std::invalid_argument("a build needs files");

  struct FileOut {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
    std::vector<PublishedChunk> chunks;
  };
  std::vector<FileOut> entries;
  // Hashes already counted in this build, so shared chunks enter b.chunks and the download size
  // once.
  std::set<std::string> seen;
  // One piece of a file: a new chunk goes into the tree, a chunk already
  // there is shared, as the service shares it.
  auto add_piece = [&](FileOut& entry, std::string_view piece) {
    PublishedChunk chunk{core::sha256_hex(piece), piece.size(), 0};
    const fs::path file = root_ / chunk.service_path();
    // An existing chunk is neither recompressed nor rewritten, and its compressed size is taken
    // from disk. This relies on write_into_tree never leaving a partial file under a chunk's final
    // name.
    if (fs::exists(file)) {
      chunk.compressed_size = fs::file_size(file);
    } else {
      const std::string compressed = compress(piece);
      write_into_tree(file, compressed);
      chunk.compressed_size = compressed.size();
    }
    // Every piece is listed in its file's entry, repeats included, so the file can be rebuilt in
    // order from its chunk list.
    entry.chunks.push_back(chunk);
    // Two identical 1 MiB files with 1 MiB chunks add 2 MiB to install_size, but only one chunk's
    // compressed size to download_size.
    if (seen.insert(chunk.hash).second) {
      b.download_size += chunk.compressed_size;
      b.chunks.push_back(std::move(chunk));
    }
  };
  auto add_content = [&](const std::string& path, std::string content) {
    FileOut entry{path, content.size(), core::sha256_hex(content), {}};
    // With 10 bytes and chunk size 4, pieces start at 0, 4 and 8 and hold 4, 4 and 2 bytes. Empty
    // content gets no chunks.
    for (std::size_t at = 0; at < content.size(); at += recipe.chunk_size)
      add_piece(entry, std::string_view(content).substr(at, recipe.chunk_size));
    b.install_size += entry.size;
    entries.push_back(std::move(entry));
    b.files.emplace_back(path, recipe.keep_contents ? std::move(content) : std::string());
  };
  // A file of any size passes through memory one chunk at a time.
  auto add_streamed = [&](const std::string& path, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    FileOut entry{path, 0, {}, {}};
    core::Sha256 hash;
    // A single buffer is reused for every read. The view passed to add_piece points into it, so
    // each piece must be fully handled before the next read overwrites it.
    std::string piece(recipe.chunk_size, '\0');
    while (in) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      // A short final read sets eof and fail but still yields its bytes, which are handled before
      // the loop ends. A file that is an exact multiple of the chunk size ends on a read of 0
      // bytes, e.g. 8 bytes with chunk size 4 take three reads.
      if (got == 0) break;
      const std::string_view view(piece.data(), got);
      hash.update(view);
      add_piece(entry, view);
      entry.size += got;
    }
    // bad() separates a real read error from the normal end, since the final short read sets eof
    // and fail either way.
    if (in.bad()) throw std::runtime_error("cannot read " + file.string());
    entry.sha256 = hash.finish_hex();
    b.install_size += entry.size;
    entries.push_back(std::move(entry));
    b.files.emplace_back(path, std::string());
  };
  // Folder files in sorted order come first, then recipe.files in their own order. This order is
  // the manifest's file order.
  for (const auto& path : from_folder) {
    if (recipe.keep_contents)
      add_content(path, read_file_bytes(*recipe.folder / path));
    else
      add_streamed(path, *recipe.folder / path);
  }
  for (const auto& [path, content] : recipe.files) add_content(path, content);

  Writer w(true);
  w.begin_object();
  w.field("schemaVersion", 1);
  w.field("gameId", recipe.game_id);
  w.field("channel", recipe.channel);
  w.field("buildId", recipe.build_id);
  w.field("version", b.version);
  w.field("releasedAt", recipe.released_at);
  if (recipe.min_launcher_version) w.field("minLauncherVersion", *recipe.min_launcher_version);
  w.key("launch");
  w.begin_object();
  // Without an explicit launch file, the first file listed is used: the first sorted folder path,
  // or the first recipe file when there is no folder.
  w.field("exe", recipe.launch_exe.empty() ? b.files.front().first : recipe.launch_exe);
  w.field("args", recipe.launch_args);
  w.end_object();
  w.field("installSizeBytes", b.install_size);
  w.field("downloadSizeBytes", b.download_size);
  w.key("files");
  w.begin_array();
  for (const FileOut& f : entries) {
    w.begin_object();
    w.field("path", f.path);
    w.field("size", f.size);
    w.field("sha256", f.sha256);
    w.key("chunks");
    w.begin_array();
    for (const PublishedChunk& c : f.chunks) {
      w.begin_object();
      w.field("h", c.hash);
      w.field("s", c.size);
      w.field("z", c.compressed_size);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.field("releaseNotes", recipe.release_notes.value_or(std::vector<std::string>{
                              "Build " + std::to_string(recipe.build_id)}));
  w.field("networkCompatId", recipe.network_compat_id);
  w.field("distribution", "vlt");
  w.field("preserve", recipe.preserve);
  w.end_object();
  b.manifest_bytes = w.take();
  // The digest covers exactly the bytes that are signed and written, and complete_channel later
  // hashes the same file bytes into the catalogue.
  b.manifest_sha256 = core::sha256_hex(b.manifest_bytes);
  // The check runs before signing, so a manifest that fails to parse or validate is neither signed
  // nor written.
  if (recipe.check) {
    auto m = core::parse_manifest(b.manifest_bytes);
    if (!m) throw std::runtime_error(m.error().message());
    if (auto ok = core::validate_manifest(*m); !ok) throw std::runtime_error(ok.error().message());
  }

  // An explicit role wins. Otherwise only a channel named exactly "dev" is signed with the dev
  // key.
  const core::KeyRole role = recipe.sign_with.value_or(
      recipe.channel == "dev" ? core::KeyRole::dev : core::KeyRole::release);
  b.signature_bytes = (role == core::KeyRole::dev ? dev_ : release_).sign(b.manifest_bytes);
  // All chunks are already in the tree at this point, so the manifest never names a missing chunk.
  // The signature follows the manifest it covers.
  put(b.manifest_path, b.manifest_bytes);
  put(b.manifest_path + ".sig", b.signature_bytes);
  return b;
}

// Unlike publish_catalog_source, this writes the catalogue without reading it back first.
PublishedCatalog Publisher::publish_catalog(const CatalogRecipe& recipe) {
  Writer w(true);
  w.begin_object();
  w.field("schemaVersion", 1);
  w.field("sequence", recipe.sequence);
  w.field("generatedAt", recipe.generated_at);
  w.key("games");
  w.begin_array();
  for (const GameRecipe& g : recipe.games) {
    w.begin_object();
    w.field("id", g.id);
    // An empty display name falls back to the game id.
    w.field("displayName", g.display_name.empty() ? g.id : g.display_name);
    w.field("access", g.access);
    w.field("defaultChannel", g.default_channel);
    w.key("channels");
    w.begin_object();
    for (const auto& [name, c] : g.channels) {
      w.key(name);
      w.begin_object();
      w.field("latestBuild", c.latest.build_id);
      w.field("latestManifest", c.latest.manifest_path);
      w.field("latestManifestSha256", c.latest.manifest_sha256);
      w.field("version", c.latest.version);
      w.field("minBuild", c.min_build);
      w.field("withdrawn", c.withdrawn);
      w.field("downloadSizeBytes", c.latest.download_size);
      w.field("installSizeBytes", c.latest.install_size);
      w.field("releasedAt", c.latest.released_at);
      w.end_object();
    }
    w.end_object();
    if (g.news_feed_url) w.field("newsFeedUrl", *g.news_feed_url);
    w.field("preserve", g.preserve);
    w.field("order", g.order);
    w.end_object();
  }
  w.end_array();
  w.key("launcher");
  w.begin_object();
  w.field("feedPath", "launcher/stable/latest.json");
  if (recipe.min_version) w.field("minVersion", *recipe.min_version);
  w.end_object();
  w.end_object();

  PublishedCatalog c;
  c.bytes = w.take();
  c.signature_bytes = (recipe.sign_with == core::KeyRole::dev ? dev_ : release_).sign(c.bytes);
  put("catalog.json", c.bytes);
  put("catalog.json.sig", c.signature_bytes);
  return c;
}

namespace {

using core::json::Value;

// Prefixes every source error so the message says the catalogue source is at fault.
[[noreturn]] void refuse(const std::string& what) {
  throw std::runtime_error("catalogue source: " + what);
}

// A channel of the source, completed from the manifest it names.
Value complete_channel(const fs::path& root, const std::string& game_id, const std::string& channel,
                       const Value& source) {
  const auto* fields = source.as_object();
  if (!fields) refuse(fmt::format("{} channel {} is not an object", game_id, channel));
  const Value* manifest = source.find("manifest");
  if (!manifest || !manifest->as_string())
    refuse(fmt::format("{} channel {} names no \"manifest\"", game_id, channel));
  const std::string& path = *manifest->as_string();
  const fs::path rel(path);
  // Refuses absolute paths and any ".." component, such as "../x/manifest.json" or
  // "games/../../x", so manifests are read only from under the tree root.
  if (rel.is_absolute() ||
      std::any_of(rel.begin(), rel.end(), [](const fs::path& p) { return p == ".."; }))
    refuse(
        fmt::format("{} channel {}: the manifest path {} leaves the tree", game_id, channel, path));
  const std::string bytes = read_file_bytes(root / rel);
  auto m = core::parse_manifest(bytes);
  if (!m) refuse(fmt::format("{}: {}", path, m.error().message()));
  // A channel may name only a manifest of its own game and channel.
  if (m->game_id != game_id || m->channel != channel)
    refuse(fmt::format("{} is a manifest of {} channel {}, not of {} channel {}", path, m->game_id,
                       m->channel, game_id, channel));

  Value::Object out;
  // Source fields are copied except "manifest", then the manifest's fields are set after them,
  // overriding any source values under those keys. minBuild and withdrawn keep source values and
  // are only defaulted to 0 and an empty list.
  for (const auto& [key, value] : *fields)
    if (key != "manifest") out[key] = value;
  out["latestBuild"] = m->build_id;
  out["latestManifest"] = path;
  out["latestManifestSha256"] = core::sha256_hex(bytes);
  out["version"] = m->version;
  out["downloadSizeBytes"] = m->download_size_bytes;
  out["installSizeBytes"] = m->install_size_bytes;
  out["releasedAt"] = m->released_at;
  if (!out.contains("minBuild")) out["minBuild"] = std::uint64_t{0};
  if (!out.contains("withdrawn")) out["withdrawn"] = Value::Array{};
  return out;
}

}  // namespace

PublishedCatalog Publisher::publish_catalog_source(std::string_view source, std::uint64_t sequence,
                                                   std::string_view generated_at,
                                                   core::KeyRole sign_with) {
  auto parsed = core::json::parse(source);
  if (!parsed) refuse(parsed.error().to_string());
  auto* top = parsed->as_object();
  if (!top) refuse("not an object");
  auto games = top->find("games");
  if (games == top->end() || !games->second.as_array()) refuse("no \"games\" list");
  // Channels are replaced in place inside the parsed source, so unknown game and top-level fields
  // pass through unchanged. schemaVersion, sequence and generatedAt are set afterwards and
  // override the source.
  for (Value& game : *games->second.as_array()) {
    auto* g = game.as_object();
    const Value* id = g ? game.find("id") : nullptr;
    if (!id || !id->as_string()) refuse("a game without an \"id\"");
    auto channels = g->find("channels");
    if (channels == g->end() || !channels->second.as_object())
      refuse(fmt::format("{} has no \"channels\" object", *id->as_string()));
    for (auto& [name, channel] : *channels->second.as_object())
      channel = complete_channel(root_, *id->as_string(), name, channel);
  }
  (*top)["schemaVersion"] = 1;
  (*top)["sequence"] = sequence;
  (*top)["generatedAt"] = std::string(generated_at);

  PublishedCatalog c;
  c.bytes = core::json::to_json(*parsed, true);
  const SigningKey& key = sign_with == core::KeyRole::dev ? dev_ : release_;
  c.signature_bytes = key.sign(c.bytes);
  // The catalogue is read back trusting only the key that signed it. A failure refuses before
  // anything is written, so an existing catalog.json and its signature stay as they were.
  const std::vector<core::TrustedKey> keys{key.trusted()};
  if (auto read = core::parse_signed_catalog(c.bytes, c.signature_bytes, keys, 0); !read)
    refuse(read.error().message());
  put("catalog.json", c.bytes);
  put("catalog.json.sig", c.signature_bytes);
  return c;
}

// A one-channel offering whose default channel is the build's channel. display_name stays empty,
// so publish_catalog falls back to the id.
GameRecipe game_offering(const PublishedBuild& build) {
  GameRecipe g;
  g.id = build.game_id;
  g.default_channel = build.channel;
  g.channels[build.channel].latest = build;
  return g;
}

}  // namespace vlt::publish
