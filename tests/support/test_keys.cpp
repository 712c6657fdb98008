/*
 * Implements the publishing side's signing key, which tests use under the TestKey name: an Ed25519
 * key pair from libsodium, either random or derived from a seed of one repeated byte, together
 * with its key id and role. sign() makes a detached 64-byte signature and wraps it in a JSON
 * object holding the algorithm, the key id and the base64 signature. key_document() writes the id,
 * the role and the base64 public key, and trusted() packs the id, public key and role into a
 * core::TrustedKey.
 */
#include "tests/support/test_keys.hpp"

#include <sodium.h>

#include <array>
#include <stdexcept>

#include "core/json/json.hpp"

namespace vlt::test {

TestKey::TestKey(std::string key_id, core::KeyRole role) : key_id_(std::move(key_id)), role_(role) {
  // sodium_init may be called many times; only a negative result means failure.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
}

TestKey::TestKey(std::string key_id, core::KeyRole role, unsigned char seed_byte)
    : key_id_(std::move(key_id)), role_(role) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
  // Every seed byte is seed_byte, so the same byte always yields the same key pair, across runs as
  // well.
  seed.fill(seed_byte);
  crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
}

core::TrustedKey TestKey::trusted() const { return core::TrustedKey{key_id_, public_key_, role_}; }

std::array<unsigned char, 64> TestKey::sign_raw(std::string_view data) const {
  std::array<unsigned char, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), secret_key_.data());
  return sig;
}

std::string TestKey::sign(std::string_view data) const {
  const auto sig = sign_raw(data);
  core::json::Writer w;
  w.begin_object();
  w.field("alg", "ed25519");
  w.field("keyId", key_id_);
  w.field("sig", base64(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size())));
  w.end_object();
  return w.take();
}

std::string TestKey::key_document() const {
  core::json::Writer w(true);
  w.begin_object();
  w.field("keyId", key_id_);
  // Any role other than dev is written as release.
  w.field("role", role_ == core::KeyRole::dev ? "dev" : "release");
  w.field("publicKey", base64(std::string_view(reinterpret_cast<const char*>(public_key_.data()),
                                               public_key_.size())));
  w.end_object();
  return w.take();
}

std::string base64(std::string_view bytes) {
  // The encoded length counts a terminating NUL: 64 signature bytes give 88 characters plus one,
  // 89, trimmed back to 88 below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace vlt::test
