#include "tests/support/publisher.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include "core/crypto/sha256.hpp"
#include "core/formats/manifest.hpp"
#include "core/net/fetch.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_service.hpp"

namespace vlt::test {
namespace {

std::string decompress(const std::string& z, std::size_t size) {
  std::string out(size, '\0');
  const size_t n = ZSTD_decompress(out.data(), out.size(), z.data(), z.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

TEST(PublisherTest, BuildsAServiceTreeThatTheLauncherAccepts) {
  TempDir dir;
  write_text(dir / "src/bin/game.exe", std::string(10'000, 'x') + "tail");
  write_text(dir / "src/data/empty.dat", "");
  write_text(dir / "src/data/copy.bin", std::string(4096, 'x'));
  Publisher pub(dir / "service");

  BuildRecipe recipe;
  recipe.game_id = "irm";
  recipe.channel = "alpha";
  recipe.build_id = 7;
  recipe.folder = dir / "src";
  recipe.launch_exe = "bin/game.exe";
  recipe.chunk_size = 4096;
  recipe.min_launcher_version = "0.1.0";
  const PublishedBuild b = pub.publish_build(recipe);

  auto m = core::parse_manifest(b.manifest_bytes);
  ASSERT_THAT(m, test::Succeeded());
  ASSERT_TRUE(core::validate_manifest(*m).has_value());
  EXPECT_EQ(m->game_id, "irm");
  EXPECT_EQ(m->channel, "alpha");
  EXPECT_EQ(m->build_id, 7u);
  EXPECT_EQ(m->min_launcher_version, "0.1.0");
  ASSERT_EQ(m->files.size(), 3u);
  EXPECT_EQ(m->files[0].path, "bin/game.exe");
  EXPECT_EQ(m->files[0].chunks.size(), 3u);
  EXPECT_TRUE(m->files[2].chunks.empty());
  EXPECT_EQ(m->install_size_bytes, 10'004u + 4096u);
  // The first two chunks of game.exe and the whole of copy.bin are one chunk.
  EXPECT_EQ(m->files[0].chunks[1].h, m->files[0].chunks[0].h);
  EXPECT_EQ(m->files[1].chunks[0].h, m->files[0].chunks[0].h);
  EXPECT_EQ(b.chunks.size(), 2u);
  EXPECT_EQ(m->download_size_bytes, b.download_size);
  EXPECT_EQ(core::sha256_hex(read_text(dir / "service" / b.manifest_path)), b.manifest_sha256);
  EXPECT_TRUE(core::verify_signature(pub.trusted_keys(), b.manifest_bytes, b.signature_bytes,
                                     core::KeyRole::release)
                  .has_value());

  for (const auto& f : m->files) {
    std::string whole;
    for (const auto& c : f.chunks) {
      const std::string z =
          read_text(dir / "service/chunks" / c.h.hex().substr(0, 2) / (c.h.hex() + ".zst"));
      EXPECT_EQ(z.size(), c.z);
      const std::string piece = decompress(z, c.s);
      EXPECT_EQ(core::sha256_hex(piece), c.h);
      whole += piece;
    }
    EXPECT_EQ(core::sha256_hex(whole), f.sha256) << f.path;
  }

  // A dev build is signed with the dev key.
  recipe.channel = "dev";
  const PublishedBuild d = pub.publish_build(recipe);
  EXPECT_TRUE(core::verify_signature(pub.trusted_keys(), d.manifest_bytes, d.signature_bytes,
                                     core::KeyRole::dev)
                  .has_value());
}

TEST(PublisherTest, TheTreeIsServedOverTheTestService) {
  TempDir dir;
  Publisher pub(dir / "service");
  BuildRecipe recipe;
  recipe.game_id = "g";
  recipe.files = {{"a.txt", "hello"}};
  const PublishedBuild b = pub.publish_build(recipe);
  TestService service;
  service.serve_folder(pub.root());
  auto f = core::build_http_client(service.net_config());
  ASSERT_TRUE(f.has_value());
  core::FetchRequest r;
  r.fetcher = *f;
  r.path = b.chunks[0].service_path();
  r.max_bytes = b.chunks[0].compressed_size + core::kChunkSlackBytes;
  auto body = core::fetch_bytes(r);
  ASSERT_THAT(body, test::Succeeded());
  EXPECT_EQ(decompress(*body, 5), "hello");
}

}  // namespace
}  // namespace vlt::test
