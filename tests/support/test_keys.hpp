#pragma once
// Ed25519 key pairs made at run time, for tests and the fixture publisher:
// signature documents, key documents and trusted-key entries.

#include <array>
#include <string>
#include <string_view>

#include "core/crypto/signature.hpp"

namespace vlt::test {

class TestKey {
 public:
  TestKey(std::string key_id, core::KeyRole role);
  // The pair made from a seed of 32 `seed_byte` bytes: the same key in every
  // run, for inputs that are stored (fuzz corpora).
  TestKey(std::string key_id, core::KeyRole role, unsigned char seed_byte);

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
  std::string key_id_;
  core::KeyRole role_;
  std::array<unsigned char, 32> public_key_{};
  std::array<unsigned char, 64> secret_key_{};
};

// Padded standard base64 of the bytes.
std::string base64(std::string_view bytes);

}  // namespace vlt::test
