/*
 * Implements the Ed25519 keys with libsodium: a key pair is drawn at random, derived from a
 * 32-byte seed, or derived from the raw seed of an OpenSSL-parsed PEM private key. Each
 * constructor calls sodium_init before using libsodium. sign_raw makes a detached 64-byte
 * signature, which sign wraps in a compact JSON document with the signature in base64.
 * key_document writes the public half as pretty JSON.
 */
#include "tools/publish/signing_key.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "core/json/json.hpp"

namespace vlt::publish {
namespace {

void init_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
}

}  // namespace

SigningKey::SigningKey(std::string key_id, core::KeyRole role)
    : key_id_(std::move(key_id)), role_(role) {
  init_sodium();
  // Random pair, so every key made this way differs from run to run.
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
}

SigningKey::SigningKey(std::string key_id, core::KeyRole role,
                       const std::array<unsigned char, 32>& seed)
    : key_id_(std::move(key_id)), role_(role) {
  init_sodium();
  crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
}

SigningKey::SigningKey(std::string key_id, core::KeyRole role, unsigned char seed_byte)
    : SigningKey(std::move(key_id), role, [seed_byte] {
        // crypto_sign_SEEDBYTES is 32; filling it with one byte value gives the same pair in every
        // run.
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
        seed.fill(seed_byte);
        return seed;
      }()) {}

std::expected<SigningKey, std::string> SigningKey::from_pem_file(const std::filesystem::path& path,
                                                                 std::string key_id,
                                                                 core::KeyRole role) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return std::unexpected("cannot open the key file " + path.string());
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  // Only Ed25519 keys pass; any other key type in a valid PEM file is refused here.
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519)
    return std::unexpected(path.string() + " is not an Ed25519 private key in PEM form");
  std::array<unsigned char, 32> seed{};
  std::size_t size = seed.size();
  // An Ed25519 raw private key is the 32-byte seed, so anything but exactly 32 bytes is refused.
  if (EVP_PKEY_get_raw_private_key(pkey.get(), seed.data(), &size) != 1 || size != seed.size())
    return std::unexpected("cannot read the private key of " + path.string());
  SigningKey key(std::move(key_id), role, seed);
  // The pair is already derived, so the local seed copy is wiped; the secret key stays in the
  // object.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

core::TrustedKey SigningKey::trusted() const {
  return core::TrustedKey{key_id_, public_key_, role_};
}

std::array<unsigned char, 64> SigningKey::sign_raw(std::string_view data) const {
  std::array<unsigned char, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), secret_key_.data());
  return sig;
}

std::string SigningKey::sign(std::string_view data) const {
  const auto sig = sign_raw(data);
  core::json::Writer w;
  w.begin_object();
  w.field("alg", "ed25519");
  w.field("keyId", key_id_);
  // A 64-byte signature encodes to 88 base64 characters.
  w.field("sig", base64(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size())));
  w.end_object();
  return w.take();
}

std::string SigningKey::key_document() const {
  core::json::Writer w(true);
  w.begin_object();
  w.field("keyId", key_id_);
  // Any role other than dev is written as "release".
  w.field("role", role_ == core::KeyRole::dev ? "dev" : "release");
  w.field("publicKey", base64(std::string_view(reinterpret_cast<const char*>(public_key_.data()),
                                               public_key_.size())));
  w.end_object();
  return w.take();
}

std::string base64(std::string_view bytes) {
  // The encoded length counts a terminating NUL: 3 bytes give 4 characters plus the NUL, so 5, cut
  // back to 4 below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace vlt::publish
