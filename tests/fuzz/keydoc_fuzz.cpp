// Key documents: up to four documents separated by NUL bytes, read one by one
// and as the list the program loads at start.

#include "core/crypto/signature.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace vlt::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vlt::fuzz::install_log_check();
  const auto documents = vlt::fuzz::split_at_nul(vlt::fuzz::as_text(data, size), 4);

  std::vector<TrustedKey> one_by_one;
  for (const auto document : documents) {
    auto key = read_trusted_key(document);
    if (key) {
      one_by_one.push_back(*key);
      auto parsed = json::parse_document<PublicKeyFile>(document);
      VLT_FUZZ_CHECK(parsed.has_value() && parsed->key_id == key->key_id &&
                     parsed->role == key->role);
    } else {
      VLT_FUZZ_CHECK(key.error().kind() == ErrorKind::badFormat);
    }
  }
  const auto loaded = load_trusted_keys(documents);
  VLT_FUZZ_CHECK(loaded == one_by_one);

  // A loaded key verifies what its holder signs: when it is one of the fixed
  // keys, a fresh signature passes.
  for (const auto* fixed : {&vlt::fuzz::release_key(), &vlt::fuzz::dev_key()}) {
    const auto trusted = fixed->trusted();
    for (const auto& key : loaded) {
      if (key.public_key != trusted.public_key) continue;
      const std::vector<TrustedKey> keys{key};
      const std::string signature = fixed->sign("data");
      const bool id_matches = key.key_id == fixed->key_id();
      VLT_FUZZ_CHECK(verify_signature(keys, "data", signature, key.role).has_value() == id_matches);
    }
  }
  return 0;
}
