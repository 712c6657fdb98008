// The publishing tool run as a publisher runs it: a folder of game files and a
// catalogue source become a signed tree, served over HTTPS, that the install
// engine installs from.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

#include "core/client/catalog_fetch.hpp"
#include "core/client/update.hpp"
#include "core/engine/progress.hpp"
#include "core/formats/catalog.hpp"
#include "core/formats/manifest.hpp"
#include "core/installed.hpp"
#include "core/json/json.hpp"
#include "core/net/client_info.hpp"
#include "tests/support/fake_timer.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_service.hpp"
#include "tools/publish/signing_key.hpp"

namespace vlt::test {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTool = VLT_PUBLISH_TOOL;

// An Ed25519 private key in PEM form, as `openssl genpkey` writes it.
void write_pem_key(const fs::path& path) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                     &EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "we"), &std::fclose);
  ASSERT_TRUE(file);
  ASSERT_EQ(PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
}

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  return out;
}

constexpr const char* kCatalogSource = R"({
  "games": [{
    "id": "irm", "displayName": "Ironmarch", "tagline": "Hold the iron roads.",
    "description": "Rail junctions.", "access": "public", "defaultChannel": "stable",
    "channels": {"stable": {"manifest": "games/irm/stable/3/manifest.json", "withdrawn": [1]}},
    "newsFeedUrl": "news/irm.json", "links": {"website": "https://veltrane.example/"},
    "systemRequirements": ["Linux"], "preserve": ["Saved/**"], "order": 4
  }],
  "launcher": {"feedPath": "launcher/{channel}/latest.json"}
})";

struct PublishToolTest : ::testing::Test {
  PublishToolTest() {
    write_pem_key(dir / "release.key");
    write_text(dir / "game/Bin/game", pattern(300'000));
    write_text(dir / "game/Data/level.pak", "level one");
    write_text(dir / "game/Data/empty.dat", "");
    write_text(dir / "catalog-source.json", kCatalogSource);
  }

  ProcessResult tool(std::vector<std::string> args) {
    const auto tree = (dir / "tree").string();
    const auto key = (dir / "release.key").string();
    args.insert(args.begin() + 1, {"--tree", tree, "--key", key, "--key-id", "pub-2027"});
    return run_process(kTool, args);
  }
  ProcessResult publish_build(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"build",
                                  "--game",
                                  "irm",
                                  "--build",
                                  "3",
                                  "--version",
                                  "2.0.0",
                                  "--launch",
                                  "Bin/game",
                                  "--arg",
                                  "--windowed",
                                  "--note",
                                  "Faster roads",
                                  "--note",
                                  "New junction",
                                  "--chunk-size",
                                  "65536",
                                  "--released-at",
                                  "2030-02-01T00:00:00Z"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back((dir / "game").string());
    return tool(args);
  }

  TempDir dir;
};

TEST_F(PublishToolTest, PublishedTreeInstallsThroughTheEngine) {
  const auto built = publish_build();
  ASSERT_EQ(built.exit_code, 0) << built.output;
  const auto listed = tool({"catalog", "--sequence", "5", (dir / "catalog-source.json").string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.output;

  auto key =
      publish::SigningKey::from_pem_file(dir / "release.key", "pub-2027", core::KeyRole::release);
  ASSERT_TRUE(key) << key.error();
  TestService service;
  service.serve_folder(dir / "tree");
  auto timer = std::make_shared<FakeNetTimer>();
  auto fetcher = core::build_http_client(service.net_config(), timer);
  ASSERT_TRUE(fetcher);
  const auto client = core::make_client_info(*fetcher, {key->trusted()}, "0123abcd", "Linux 6.1.0");

  auto fetched = core::fetch_catalog(client, 0, core::CancellationToken{});
  ASSERT_THAT(fetched, Succeeded());
  const core::Catalog& catalog = fetched->catalog;
  EXPECT_EQ(catalog.sequence, 5u);
  ASSERT_EQ(catalog.games.size(), 1u);
  const core::GameEntry& game = catalog.games[0];
  EXPECT_EQ(game.display_name, "Ironmarch");
  EXPECT_EQ(game.links.at("website"), "https://veltrane.example/");
  EXPECT_EQ(game.order, 4);
  const core::ChannelInfo& stable = game.channels.at("stable");
  EXPECT_EQ(stable.latest_build, 3u);
  EXPECT_EQ(stable.version, "2.0.0");
  EXPECT_EQ(stable.withdrawn, std::vector<std::uint64_t>{1});
  EXPECT_EQ(stable.install_size_bytes, 300'009u);
  EXPECT_EQ(stable.released_at, "2030-02-01T00:00:00Z");
  EXPECT_EQ(catalog.launcher.feed_path, "launcher/{channel}/latest.json");

  auto manifest = core::parse_manifest(read_text(dir / "tree" / stable.latest_manifest));
  ASSERT_THAT(manifest, Succeeded());
  EXPECT_EQ(manifest->launch.exe, "Bin/game");
  EXPECT_EQ(manifest->launch.args, std::vector<std::string>{"--windowed"});
  EXPECT_EQ(manifest->release_notes, (std::vector<std::string>{"Faster roads", "New junction"}));
  ASSERT_EQ(manifest->files.size(), 3u);
  EXPECT_EQ(manifest->files[0].path, "Bin/game");
  EXPECT_EQ(manifest->files[0].chunks.size(), 5u);  // 300 000 bytes in 64 KiB chunks

  core::LauncherState state;
  core::JobOptions options = core::default_job_options();
  options.metered_mode = core::MeteredMode::never;
  const fs::path game_dir = dir / "games/irm";
  auto installed =
      core::update_game(client, *fetcher, catalog, state, "irm", "stable", game_dir, options, false,
                        core::CancellationToken{}, core::silent_progress_sink());
  ASSERT_THAT(installed, Succeeded());
  EXPECT_EQ(installed->plan, core::UpdatePlan::install(3));
  EXPECT_EQ(read_text(game_dir / "Bin/game"), pattern(300'000));
  EXPECT_EQ(read_text(game_dir / "Data/level.pak"), "level one");
  EXPECT_EQ(read_text(game_dir / "Data/empty.dat"), "");
  auto record = core::read_installed_state(game_dir);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->state.build_id, 3u);
}

TEST_F(PublishToolTest, RefusesWhatTheLauncherWouldRefuse) {
  ASSERT_EQ(publish_build().exit_code, 0);
  write_text(dir / "other-game.json",
             R"({"games":[{"id":"scrapwell","displayName":"S","defaultChannel":"stable",)"
             R"("channels":{"stable":{"manifest":"games/irm/stable/3/manifest.json"}}}]})");
  write_text(dir / "outside.json",
             R"({"games":[{"id":"irm","displayName":"I","defaultChannel":"stable",)"
             R"("channels":{"stable":{"manifest":"../release.key"}}}]})");
  write_text(dir / "not-a-key.pem",
             "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"launch file not in the build",
       {"build", "--game", "irm", "--build", "4", "--launch", "Bin/missing",
        (dir / "game").string()},
       1,
       "launch"},
      {"manifest of another game",
       {"catalog", (dir / "other-game.json").string()},
       1,
       "is a manifest of irm channel stable"},
      {"manifest path outside the tree",
       {"catalog", (dir / "outside.json").string()},
       1,
       "leaves the tree"},
      {"game id that leaves the tree",
       {"build", "--game", "../irm", "--build", "4", (dir / "game").string()},
       1,
       "bad game id"},
      {"chunk size of nothing",
       {"build", "--game", "irm", "--build", "4", "--chunk-size", "0", (dir / "game").string()},
       1,
       "--chunk-size"},
      {"unknown option",
       {"build", "--colour", "red", (dir / "game").string()},
       2,
       "unknown option --colour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = tool(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
  EXPECT_FALSE(fs::exists(dir / "tree/games/irm/stable/4/manifest.json"));
  EXPECT_FALSE(fs::exists(dir / "tree/catalog.json"));

  const auto bad_key = run_process(
      kTool, {"build", "--tree", (dir / "tree").string(), "--key", (dir / "not-a-key.pem").string(),
              "--key-id", "k", "--game", "irm", "--build", "4", (dir / "game").string()});
  EXPECT_EQ(bad_key.exit_code, 1);
  EXPECT_NE(bad_key.output.find("is not an Ed25519 private key"), std::string::npos)
      << bad_key.output;
}

// A build carries regular files only: a folder holding a symbolic link of any
// kind is refused before a chunk is written, each link named, whatever the
// links point at on the publishing machine.
TEST_F(PublishToolTest, RefusesAFolderHoldingSymbolicLinks) {
  write_text(dir / "outside/font.ttf", "glyphs");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, fs::path>> links;  // path in the folder → target
  };
  const std::vector<Case> cases = {
      {"absolute link to a file outside", {{"Data/font.ttf", dir / "outside/font.ttf"}}},
      {"relative link to a file beside", {{"Data/copy.pak", "level.pak"}}},
      {"dangling link", {{"Data/gone.pak", "missing.pak"}}},
      {"link to a folder", {{"Bin/data", "../Data"}}},
      {"several links", {{"Data/copy.pak", "level.pak"}, {"Bin/data", "../Data"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / "linked";
    fs::remove_all(folder);
    fs::remove_all(dir / "tree");
    fs::copy(dir / "game", folder, fs::copy_options::recursive);
    for (const auto& [path, target] : c.links) fs::create_symlink(target, folder / path);

    const auto r =
        tool({"build", "--game", "irm", "--build", "4", "--chunk-size", "4096", folder.string()});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    for (const auto& [path, target] : c.links)
      EXPECT_NE(r.output.find('"' + path + '"'), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("symbolic link"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("cp -rL"), std::string::npos) << r.output;
    std::size_t written = 0;
    if (fs::exists(dir / "tree"))
      for (const auto& e : fs::recursive_directory_iterator(dir / "tree"))
        written += e.is_directory() ? 0 : 1;
    EXPECT_EQ(written, 0u);
  }
}

// The demo's catalogue source and news stay readable by the launcher as the
// formats change.
TEST_F(PublishToolTest, DemoCatalogueSourcePublishes) {
  const fs::path source = fs::path(VLT_SOURCE_DIR) / "demo";
  const std::vector<std::pair<std::string, std::string>> builds = {
      {"irm", "alpha"}, {"scrapwell", "stable"}, {"fathomline", "stable"}};
  for (const auto& [game, channel] : builds) {
    const auto r = tool({"build", "--game", game, "--channel", channel, "--build", "1", "--launch",
                         "Bin/game", (dir / "game").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  const auto listed = tool({"catalog", (source / "catalog.json").string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.output;

  auto key =
      publish::SigningKey::from_pem_file(dir / "release.key", "pub-2027", core::KeyRole::release);
  ASSERT_TRUE(key);
  const std::vector<core::TrustedKey> keys{key->trusted()};
  auto catalog = core::parse_signed_catalog(read_text(dir / "tree/catalog.json"),
                                            read_text(dir / "tree/catalog.json.sig"), keys, 0);
  ASSERT_THAT(catalog, Succeeded());
  ASSERT_EQ(catalog->games.size(), 3u);
  for (const core::GameEntry& game : catalog->games) {
    SCOPED_TRACE(game.id);
    EXPECT_EQ(game.channels.at(game.default_channel).latest_build, 1u);
    ASSERT_TRUE(game.news_feed_url);
    auto news = core::json::parse(read_text(source / *game.news_feed_url));
    ASSERT_TRUE(news);
    const core::json::Value* items = news->find("items");
    ASSERT_TRUE(items && items->as_array() && !items->as_array()->empty());
  }
  EXPECT_TRUE(catalog->games[0].pc_requirements);
}

}  // namespace
}  // namespace vlt::test
