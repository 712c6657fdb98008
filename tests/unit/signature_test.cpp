/*
 * Tests verify_signature and load_trusted_keys. Signature documents are built from test keys, one
 * per role, and checked against the error text of each check in the order the verifier runs them:
 * parse, algorithm, key lookup, role, encoding, length, then the signature itself. Key loading is
 * checked for logging each bad key document and leaving it out, while keeping the order of the
 * good ones.
 */
#include "core/crypto/signature.hpp"

#include <gtest/gtest.h>

#include "core/log/log.hpp"
#include "tests/support/test_keys.hpp"

namespace vlt::core {
namespace {

using test::base64;
using test::TestKey;

// Builds the three-field object so each test can vary one field alone.
std::string sig_doc(std::string_view alg, std::string_view key_id, std::string_view sig) {
  json::Writer w;
  w.begin_object();
  w.field("alg", alg);
  w.field("keyId", key_id);
  w.field("sig", sig);
  w.end_object();
  return w.take();
}

// Copies all 64 bytes, then truncates or pads with 'x' to n. For example, n=63 drops the last byte
// and n=65 appends one 'x'.
std::string bytes_of(const std::array<unsigned char, 64>& sig, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(sig.data()), sig.size());
  s.resize(n, 'x');
  return s;
}

class SignatureTest : public ::testing::Test {
 protected:
  TestKey dev{"dev-2026a", KeyRole::dev};
  TestKey release{"release-2026a", KeyRole::release};
  std::vector<TrustedKey> keys{dev.trusted(), release.trusted()};
  std::string data = "{\"sequence\":7}\n";

  // Returns "ok" or the error's text, and requires every failure to be of the tampered kind.
  std::string verify(std::string_view bytes, std::string_view doc, KeyRole role) {
    auto r = verify_signature(keys, bytes, doc, role);
    if (r) return "ok";
    EXPECT_EQ(r.error().kind(), ErrorKind::tampered);
    return r.error().text();
  }
};

TEST_F(SignatureTest, EachFailureInOrder) {
  const auto raw = release.sign_raw(data);
  // 64 bytes encode to 88 base64 characters, the last two being '=' padding. The 86-character
  // prefix below is this text with its padding removed.
  const std::string good = base64(bytes_of(raw, 64));
  struct Case {
    std::string doc;
    std::string bytes;
    KeyRole role;
    std::string text;
  };
  // Algorithm and key id are matched case-sensitively. Control characters in an unknown id are
  // escaped in the message. A missing sig field, or trailing text after the object, makes the file
  // unreadable. Encodings of 63 or 65 bytes decode fine but fail the length check, and so does an
  // empty sig, which decodes to zero bytes.
  const std::vector<Case> cases = {
      {release.sign(data), data, KeyRole::release, "ok"},
      {"", data, KeyRole::release, "signature file unreadable"},
      {"{\"alg\":\"ed25519\",\"keyId\":\"release-2026a\"}", data, KeyRole::release,
       "signature file unreadable"},
      {sig_doc("ed25519", "release-2026a", good) + "x", data, KeyRole::release,
       "signature file unreadable"},
      // The algorithm is checked before the key is looked up.
      {sig_doc("Ed25519", "nobody", good), data, KeyRole::release,
       "unsupported signature algorithm Ed25519"},
      {sig_doc("ed25519", "Release-2026a", good), data, KeyRole::release,
       "signed by unknown key Release-2026a"},
      {sig_doc("ed25519", "evil\n\x1b[2J", good), data, KeyRole::release,
       "signed by unknown key evil\\n\\u{1b}[2J"},
      // A valid dev signature is still refused where the release role is needed.
      {dev.sign(data), data, KeyRole::release, "key dev-2026a is a Dev key; Release needed"},
      {release.sign(data), data, KeyRole::dev, "key release-2026a is a Release key; Dev needed"},
      {sig_doc("ed25519", "release-2026a", good.substr(0, 86)), data, KeyRole::release,
       "signature encoding"},
      {sig_doc("ed25519", "release-2026a", "!" + good.substr(1)), data, KeyRole::release,
       "signature encoding"},
      {sig_doc("ed25519", "release-2026a", good + "===="), data, KeyRole::release,
       "signature encoding"},
      {sig_doc("ed25519", "release-2026a", base64(bytes_of(raw, 63))), data, KeyRole::release,
       "signature length"},
      {sig_doc("ed25519", "release-2026a", base64(bytes_of(raw, 65))), data, KeyRole::release,
       "signature length"},
      {sig_doc("ed25519", "release-2026a", ""), data, KeyRole::release, "signature length"},
      {release.sign(data), data.substr(0, data.size() - 1), KeyRole::release,
       "signature does not match the data"},
      {release.sign(data), data + "\n", KeyRole::release, "signature does not match the data"},
      {release.sign(data), "{\"sequence\":8}\n", KeyRole::release,
       "signature does not match the data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(verify(c.bytes, c.doc, c.role), c.text);
  }
}

// Fields may come in any order with extra fields and leading whitespace, or as a three-element
// array in alg, keyId, sig order.
TEST_F(SignatureTest, DocumentFormsAndKeyOrder) {
  const std::string sig = base64(bytes_of(release.sign_raw(data), 64));
  EXPECT_EQ(verify(data,
                   "\n {\"x\":[1,{}],\"sig\":\"" + sig +
                       "\",\"keyId\":\"release-2026a\",\"alg\":\"ed25519\"}",
                   KeyRole::release),
            "ok");
  EXPECT_EQ(verify(data, "[\"ed25519\",\"release-2026a\",\"" + sig + "\"]", KeyRole::release),
            "ok");
  // The first entry with the id is the one used.
  TestKey impostor{"release-2026a", KeyRole::release};
  // A different key with the same id placed first is the one matched, so a genuine release
  // signature fails verification.
  keys.insert(keys.begin(), impostor.trusted());
  EXPECT_EQ(verify(data, release.sign(data), KeyRole::release),
            "signature does not match the data");
  keys.clear();
  EXPECT_EQ(verify(data, release.sign(data), KeyRole::release),
            "signed by unknown key release-2026a");
}

// Each bad key document is logged at error level and skipped, while the good ones keep their
// order. A role written as an object passes parsing here, since the error is about the public
// key's length. A public key made entirely of zero bytes is rejected as a bad public key.
TEST(TrustedKeysTest, BadDocumentsAreLoggedAndLeftOut) {
  const TestKey dev{"dev-x", KeyRole::dev};
  const TestKey release{"release-x", KeyRole::release};
  const std::string zero_point =
      "{\"keyId\":\"z\",\"role\":\"dev\",\"publicKey\":\"" + base64(std::string(32, '\0')) + "\"}";
  struct Case {
    std::string doc;
    std::string logged;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {dev.key_document(), ""},
      {"{\"keyId\":\"k\",\"role\":\"admin\",\"publicKey\":\"\"}",
       "bad compiled-in key: Bad data format: public key json: unknown variant `admin`, expected "
       "`release` or `dev` at line 1 column 27"},
      {"{\"keyId\":\"k\",\"role\":{\"release\":null},\"publicKey\":\"" +
           base64(std::string(31, 'a')) + "\"}",
       "bad compiled-in key: Bad data format: public key length"},
      {"{\"keyId\":\"k\",\"role\":\"dev\",\"publicKey\":\"abc\"}",
       "bad compiled-in key: Bad data format: public key"},
      {zero_point, "bad compiled-in key: Bad data format: public key"},
      {"{\"keyId\":\"k\",\"role\":\"dev\"}",
       "bad compiled-in key: Bad data format: public key json: missing field `publicKey` at line 1 "
       "column 26"},
      {release.key_document(), ""},
  };
  // These views point into cases, which outlives them.
  std::vector<std::string_view> docs;
  std::vector<std::string> expected_logs;
  for (const auto& c : cases) {
    docs.push_back(c.doc);
    if (!c.logged.empty()) expected_logs.push_back(c.logged);
  }
  log::Capture capture;
  const auto keys = load_trusted_keys(docs);
  // One log line per bad document, in document order.
  EXPECT_EQ(capture.messages(log::Level::error, "vlt_launcher::state"), expected_logs);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], dev.trusted());
  EXPECT_EQ(keys[1], release.trusted());
}

// The compiled-in keys load without any log line: first dev, then release.
TEST(TrustedKeysTest, CompiledInKeysLoadInOrder) {
  log::Capture capture;
  const auto keys = load_trusted_keys();
  EXPECT_TRUE(capture.lines().empty());
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].key_id, "dev-2026a");
  EXPECT_EQ(keys[0].role, KeyRole::dev);
  EXPECT_EQ(keys[1].key_id, "release-2026a");
  EXPECT_EQ(keys[1].role, KeyRole::release);
}

}  // namespace
}  // namespace vlt::core
