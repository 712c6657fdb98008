#pragma once
// Detached Ed25519 signatures over the exact bytes of the catalogue and the
// build manifests, and the list of trusted public keys compiled into the program.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/json.hpp"

namespace vlt::core {

enum class KeyRole : std::uint8_t { release, dev };

// "Release" or "Dev", as messages print a role.
std::string_view role_name(KeyRole role);

// The signature document that travels next to the signed file (".sig").
struct SigFile {
  std::string alg;
  std::string key_id;
  std::string sig;  // 64 bytes, padded standard base64
  bool operator==(const SigFile&) const = default;
};

// A compiled-in key document.
struct PublicKeyFile {
  std::string key_id;
  KeyRole role = KeyRole::release;
  std::string public_key;  // 32 bytes, padded standard base64
  bool operator==(const PublicKeyFile&) const = default;
};

struct TrustedKey {
  std::string key_id;
  std::array<unsigned char, 32> public_key{};  // decoded and checked as a curve point
  KeyRole role = KeyRole::release;
  bool operator==(const TrustedKey&) const = default;
};

[[nodiscard]] json::JStatus read_json(json::Reader& r, KeyRole& v);
[[nodiscard]] json::JStatus read_json(json::Reader& r, SigFile& v);
[[nodiscard]] json::JStatus read_json(json::Reader& r, PublicKeyFile& v);

// Checks the signature document against the data bytes exactly as received.
// Every failure is kind tampered; the text names the first failing test.
[[nodiscard]] Status verify_signature(std::span<const TrustedKey> keys, std::string_view data,
                                      std::string_view signature_document, KeyRole required);

// One key document read, decoded and checked (badFormat on any fault).
[[nodiscard]] Result<TrustedKey> read_trusted_key(std::string_view document);

// The keys of the given documents, in order; a bad document is logged
// ("bad compiled-in key: …") and left out.
std::vector<TrustedKey> load_trusted_keys(std::span<const std::string_view> documents);
// The keys compiled into the program: the dev document, then the release document.
std::vector<TrustedKey> load_trusted_keys();

}  // namespace vlt::core
