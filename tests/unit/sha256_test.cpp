/*
 * Tests the SHA-256 helpers: one-shot and incremental hashing of strings, hashing of files, checks
 * on digest text, and the byte-held Digest type that only accepts valid digest text.
 */
#include "core/crypto/sha256.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

TEST(Sha256Test, KnownVectors) {
  // Known digests of the empty string, "abc" and a 56-byte message.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256Test, IncrementalEqualsOneShotAndResets) {
  Sha256 h;
  h.update("ab");
  // An empty update between pieces must leave the state unchanged.
  h.update("");
  h.update("c");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
  // finish_hex resets the hasher, so hashing "abc" again yields the same digest and nothing
  // carried over from before.
  h.update("abc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
}

TEST(Sha256Test, FilesEmptyAndLargerThanTheBuffer) {
  test::TempDir dir;
  test::write_text(dir / "empty", "");
  EXPECT_EQ(*sha256_file_hex(dir / "empty"), sha256_hex(""));
  // 3 MiB plus 17 bytes, so a file read in any power-of-two chunk of up to 1 MiB ends on a partial
  // chunk.
  std::string big((3u << 20) + 17, '\0');
  // i*131 repeats every 256 bytes; adding i>>13 shifts that pattern every 8192 bytes, so chunks of
  // the file differ from each other.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 13));
  test::write_text(dir / "big", big);
  EXPECT_EQ(*sha256_file_hex(dir / "big"), sha256_hex(big));
}

TEST(Sha256Test, MissingFileGivesTheRawError) {
  test::TempDir dir;
  auto r = sha256_file_hex(dir / "absent");
  ASSERT_FALSE(r);
  // The errno from opening the file is kept as the error code.
  EXPECT_EQ(r.error().code, ENOENT);
}

TEST(Sha256Test, DigestText) {
  EXPECT_TRUE(is_digest_text(sha256_hex("x")));
  // Only exactly 64 lowercase hex characters count as digest text.
  EXPECT_FALSE(is_digest_text(std::string(63, 'a')));
  EXPECT_FALSE(is_digest_text(std::string(64, 'A')));
  EXPECT_FALSE(is_digest_text(std::string(64, 'g')));
}

TEST(Sha256Test, DigestsHeldAsBytesKeepTheirTextAndRefuseAnyOther) {
  const std::string abc = sha256_hex("abc");
  const Digest d(abc);
  EXPECT_TRUE(d.valid());
  EXPECT_EQ(d.hex(), abc);
  EXPECT_EQ(d, sha256_digest("abc"));
  EXPECT_NE(d, sha256_digest("abd"));
  Sha256 h;
  h.update("abc");
  EXPECT_EQ(h.finish(), d);

  const std::string upper = [&] {
    std::string s = abc;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // Texts that are rejected: empty, 63 chars, 65 chars, uppercase hex, non-hex letters, and a
  // trailing space.
  for (const std::string& text : {std::string(), abc.substr(1), abc + "0", upper,
                                  std::string(64, 'g'), abc.substr(0, 63) + " "}) {
    SCOPED_TRACE(text);
    const Digest bad(text);
    EXPECT_FALSE(bad.valid());
    // An invalid digest gives empty text and compares unequal to any valid digest.
    EXPECT_EQ(bad.hex(), "");
    EXPECT_NE(bad, Digest(std::string(64, '0')));
  }
}

}  // namespace
}  // namespace vlt::core
