#pragma once
// Ed25519 signing keys of the publishing side: signature documents over
// catalogues and manifests, and the key documents a launcher build trusts.
// A key is made at run time (tests), from a fixed seed (stored fuzz inputs) or
// read from a PEM private key file (`openssl genpkey -algorithm ed25519`).

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/crypto/signature.hpp"

namespace vlt::publish {

class SigningKey {
 public:
  // A fresh random pair.
  SigningKey(std::string key_id, core::KeyRole role);
  // The pair made from a seed of 32 `seed_byte` bytes: the same key in every
  // run, for inputs that are stored (fuzz corpora).
  SigningKey(std::string key_id, core::KeyRole role, unsigned char seed_byte);
  // The pair of an Ed25519 private key in a PEM file (PKCS #8).
  static std::expected<SigningKey, std::string> from_pem_file(const std::filesystem::path& path,
                                                              std::string key_id,
                                                              core::KeyRole role);

  const std::string& key_id() const { return key_id_; }
  core::KeyRole role() const { return role_; }
  core::TrustedKey trusted() const;

  // Raw detached signature over the bytes.
  std::array<unsigned char, 64> sign_raw(std::string_view data) const;
  // The signature document: {"alg":"ed25519","keyId":…,"sig":…}.
  std::string sign(std::string_view data) const;
  // The key document as compiled into the launcher (pretty, keyId/role/publicKey).
  std::string key_document() const;

 private:
  SigningKey(std::string key_id, core::KeyRole role, const std::array<unsigned char, 32>& seed);

  std::string key_id_;
  core::KeyRole role_;
  std::array<unsigned char, 32> public_key_{};
  std::array<unsigned char, 64> secret_key_{};
};

// Padded standard base64 of the bytes.
std::string base64(std::string_view bytes);

}  // namespace vlt::publish
