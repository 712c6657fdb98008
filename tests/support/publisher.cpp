#include "tests/support/publisher.hpp"

#include <zstd.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::test {
namespace {

namespace fs = std::filesystem;
using core::json::Writer;

std::string compress(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::vector<std::pair<std::string, std::string>> gather_files(const BuildRecipe& recipe) {
  std::vector<std::pair<std::string, std::string>> files;
  if (recipe.folder) {
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(*recipe.folder))
      if (e.is_regular_file())
        paths.push_back(fs::relative(e.path(), *recipe.folder).generic_string());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) files.emplace_back(p, read_text(*recipe.folder / p));
  }
  files.insert(files.end(), recipe.files.begin(), recipe.files.end());
  return files;
}

}  // namespace

std::string PublishedChunk::service_path() const {
  return "chunks/" + hash.substr(0, 2) + "/" + hash + ".zst";
}

Publisher::Publisher(fs::path root)
    : root_(std::move(root)),
      release_("release-2026a", core::KeyRole::release),
      dev_("dev-2026a", core::KeyRole::dev) {
  fs::create_directories(root_);
}

Publisher::Publisher(fs::path root, TestKey release, TestKey dev)
    : root_(std::move(root)), release_(std::move(release)), dev_(std::move(dev)) {
  fs::create_directories(root_);
}

std::vector<core::TrustedKey> Publisher::trusted_keys() const {
  return {dev_.trusted(), release_.trusted()};
}

void Publisher::put(std::string_view service_path, std::string_view bytes) {
  write_text(root_ / service_path, bytes);
}

PublishedBuild Publisher::publish_build(const BuildRecipe& recipe) {
  if (recipe.chunk_size == 0) throw std::invalid_argument("chunk size 0");
  PublishedBuild b;
  b.game_id = recipe.game_id;
  b.channel = recipe.channel;
  b.build_id = recipe.build_id;
  b.version = recipe.version.empty() ? "1.0." + std::to_string(recipe.build_id) : recipe.version;
  b.released_at = recipe.released_at;
  b.manifest_path = recipe.manifest_path.empty()
                        ? "games/" + recipe.game_id + "/" + recipe.channel + "/" +
                              std::to_string(recipe.build_id) + "/manifest.json"
                        : recipe.manifest_path;
  b.files = gather_files(recipe);
  if (b.files.empty()) throw std::invalid_argument("a build needs files");

  struct FileOut {
    std::string path;
    std::uint64_t size;
    std::string sha256;
    std::vector<PublishedChunk> chunks;
  };
  std::vector<FileOut> entries;
  std::set<std::string> seen;
  for (const auto& [path, content] : b.files) {
    b.install_size += content.size();
    FileOut entry{path, content.size(), core::sha256_hex(content), {}};
    for (std::size_t at = 0; at < content.size(); at += recipe.chunk_size) {
      const std::string_view piece = std::string_view(content).substr(at, recipe.chunk_size);
      PublishedChunk chunk{core::sha256_hex(piece), piece.size(), 0};
      const fs::path file = root_ / chunk.service_path();
      // A chunk already in the tree is shared, as the service shares it.
      const std::string compressed = fs::exists(file) ? read_text(file) : compress(piece);
      if (!fs::exists(file)) write_text(file, compressed);
      chunk.compressed_size = compressed.size();
      entry.chunks.push_back(chunk);
      if (seen.insert(chunk.hash).second) {
        b.download_size += chunk.compressed_size;
        b.chunks.push_back(std::move(chunk));
      }
    }
    entries.push_back(std::move(entry));
  }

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
  w.field("releaseNotes", std::vector<std::string>{"Build " + std::to_string(recipe.build_id)});
  w.field("networkCompatId", recipe.network_compat_id);
  w.field("distribution", "vlt");
  w.field("preserve", recipe.preserve);
  w.end_object();
  b.manifest_bytes = w.take();
  b.manifest_sha256 = core::sha256_hex(b.manifest_bytes);

  const core::KeyRole role =
      recipe.sign_with.value_or(recipe.channel == "dev" ? core::KeyRole::dev : core::KeyRole::release);
  b.signature_bytes = (role == core::KeyRole::dev ? dev_ : release_).sign(b.manifest_bytes);
  put(b.manifest_path, b.manifest_bytes);
  put(b.manifest_path + ".sig", b.signature_bytes);
  return b;
}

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

GameRecipe game_offering(const PublishedBuild& build) {
  GameRecipe g;
  g.id = build.game_id;
  g.default_channel = build.channel;
  g.channels[build.channel].latest = build;
  return g;
}

BuildRecipe small_recipe(std::uint64_t build, std::vector<std::pair<std::string, std::string>> files,
                         std::string channel) {
  BuildRecipe recipe;
  recipe.game_id = "irm";
  recipe.channel = std::move(channel);
  recipe.build_id = build;
  recipe.files = std::move(files);
  recipe.chunk_size = 8;
  return recipe;
}

}  // namespace vlt::test
