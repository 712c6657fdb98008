/*
 * Reads Ed25519 key and signature documents and checks detached signatures with libsodium.
 * read_trusted_key turns a public-key JSON document into a TrustedKey, and load_trusted_keys does
 * this for the dev and release documents built into the program, skipping any that fail.
 * verify_signature parses the signature JSON, picks the trusted key by id and demands the role the
 * caller asks for. Only then does it check the signature over the raw data bytes, and every
 * failure is reported as tampered.
 */
#include "core/crypto/signature.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "core/log/log.hpp"
#include "core/text.hpp"

namespace vlt::embedded {
extern const std::string_view dev_key_document;
extern const std::string_view release_key_document;
}  // namespace vlt::embedded

namespace vlt::core {
namespace {

// sodium_init runs once, on first use; if it fails, every later check fails instead of running.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict padded standard base64. The buffer is sized from the input so that
// text decoding to the wrong number of bytes still decodes and can be told apart.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  // The buffer allows three bytes per four characters plus three spare. An 88-character signature
  // gets room for 69 bytes, so text that decodes to 65 or 66 bytes still fits and is caught by the
  // length checks.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::unexpected<CoreError> tampered(std::string text) {
  return fail(ErrorKind::tampered, std::move(text));
}

}  // namespace

std::string_view role_name(KeyRole role) { return role == KeyRole::dev ? "Dev" : "Release"; }

json::JStatus read_json(json::Reader& r, KeyRole& v) {
  auto name = r.read_variant_name();
  if (!name) return std::unexpected(name.error());
  if (*name == "release") {
    v = KeyRole::release;
  } else if (*name == "dev") {
    v = KeyRole::dev;
  } else {
    return std::unexpected(r.error(
        fmt::format("unknown variant `{}`, expected `release` or `dev`", escape_control(*name))));
  }
  return {};
}

json::JStatus read_json(json::Reader& r, SigFile& v) {
  return r.read_record("struct SigFile", {json::req("alg", v.alg), json::req("keyId", v.key_id),
                                          json::req("sig", v.sig)});
}

json::JStatus read_json(json::Reader& r, PublicKeyFile& v) {
  return r.read_record("struct PublicKeyFile",
                       {json::req("keyId", v.key_id), json::req("role", v.role),
                        json::req("publicKey", v.public_key)});
}

Status verify_signature(std::span<const TrustedKey> keys, std::string_view data,
                        std::string_view signature_document, KeyRole required) {
  auto doc = json::parse_document<SigFile>(signature_document);
  if (!doc) return tampered("signature file unreadable");
  // The values below come from the network: escaped before they enter a message.
  if (doc->alg != "ed25519")
    return tampered(fmt::format("unsupported signature algorithm {}", escape_control(doc->alg)));
  const TrustedKey* key = nullptr;
  // The first key with a matching id is used; a later key with the same id is never tried.
  for (const auto& k : keys)
    if (k.key_id == doc->key_id) {
      key = &k;
      break;
    }
  if (key == nullptr)
    return tampered(fmt::format("signed by unknown key {}", escape_control(doc->key_id)));
  if (key->role != required)
    return tampered(fmt::format("key {} is a {} key; {} needed", escape_control(key->key_id),
                                role_name(key->role), role_name(required)));
  const auto sig = decode_base64(doc->sig);
  if (!sig) return tampered("signature encoding");
  // Checked before verifying because crypto_sign_verify_detached reads exactly crypto_sign_BYTES
  // bytes of signature.
  if (sig->size() != crypto_sign_BYTES) return tampered("signature length");
  if (!sodium_ready() ||
      crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size(), key->public_key.data()) != 0)
    return tampered("signature does not match the data");
  return {};
}

Result<TrustedKey> read_trusted_key(std::string_view document) {
  auto doc = json::parse_document<PublicKeyFile>(document);
  if (!doc) return fail(ErrorKind::badFormat, "public key json: " + doc.error().to_string());
  const auto key = decode_base64(doc->public_key);
  if (!key) return fail(ErrorKind::badFormat, "public key");
  if (key->size() != crypto_sign_PUBLICKEYBYTES)
    return fail(ErrorKind::badFormat, "public key length");
  // Besides having the right length, the key must decode to a valid Ed25519 curve point.
  if (!sodium_ready() || crypto_core_ed25519_is_valid_point(key->data()) != 1)
    return fail(ErrorKind::badFormat, "public key");
  TrustedKey out;
  out.key_id = std::move(doc->key_id);
  out.role = doc->role;
  std::copy(key->begin(), key->end(), out.public_key.begin());
  return out;
}

std::vector<TrustedKey> load_trusted_keys(std::span<const std::string_view> documents) {
  std::vector<TrustedKey> keys;
  for (const auto document : documents) {
    auto key = read_trusted_key(document);
    if (!key) {
      // A bad built-in key is logged and left out, so the list can be shorter than the documents,
      // or even empty.
      log::error("vlt_launcher::state", "bad compiled-in key: {}", key.error().message());
      continue;
    }
    keys.push_back(std::move(*key));
  }
  return keys;
}

std::vector<TrustedKey> load_trusted_keys() {
  // Dev comes first, then release; because verify_signature takes the first id match, this order
  // decides which key wins if both share an id.
  const std::string_view documents[] = {embedded::dev_key_document, embedded::release_key_document};
  return load_trusted_keys(documents);
}

}  // namespace vlt::core
