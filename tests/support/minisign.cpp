/*
 * Makes an Ed25519 key pair with libsodium and writes minisign-form public keys and signatures.
 * The data is hashed with BLAKE2b (generichash at its largest size) and that hash is signed. A
 * second, global signature covers the first signature followed by the trusted comment.
 */
#include "tests/support/minisign.hpp"

#include <sodium.h>

#include "tests/support/test_keys.hpp"

namespace vlt::test {
namespace {

std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

MinisignKey::MinisignKey() {
  // sodium_init must succeed before any other libsodium call; without it no key can be made, so it
  // aborts.
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  // The 8-byte key id is random and goes into the public key and every signature, so a verifier
  // can match them.
  randombytes_buf(key_id_.data(), key_id_.size());
}

std::string MinisignKey::public_key() const {
  std::string raw = "Ed";
  raw.append(as_text(key_id_.data(), key_id_.size()));
  raw.append(as_text(public_key_.data(), public_key_.size()));
  return base64(raw);
}

std::string MinisignKey::sign(std::string_view data, std::string_view trusted_comment) const {
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size(), nullptr, 0);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, hash, sizeof hash, secret_key_.data());
  // "ED" marks the pre-hashed signature form, unlike the "Ed" that leads the public key.
  std::string line = "ED";
  line.append(as_text(key_id_.data(), key_id_.size()));
  line.append(as_text(signature, sizeof signature));

  // The global signature binds the trusted comment to this exact signature.
  std::string global_input(as_text(signature, sizeof signature));
  global_input.append(trusted_comment);
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), secret_key_.data());
  return "untrusted comment: signature from minisign secret key\n" + base64(line) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         base64(as_text(global, sizeof global)) + "\n";
}

}  // namespace vlt::test
