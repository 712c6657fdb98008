// The detached signature document and its check. Input: the signature document,
// then a NUL byte and the signed data (absent: a fixed text).

#include "core/crypto/signature.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace vlt::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vlt::fuzz::install_log_check();
  const auto parts = vlt::fuzz::split_at_nul(vlt::fuzz::as_text(data, size), 2);
  const std::string_view document = parts[0];
  const std::string_view signed_data =
      parts.size() > 1 ? parts[1] : std::string_view("catalogue bytes");

  const auto& keys = vlt::fuzz::trusted_keys();
  const auto as_release = verify_signature(keys, signed_data, document, KeyRole::release);
  const auto as_dev = verify_signature(keys, signed_data, document, KeyRole::dev);
  // One document names one key, and a key has one role.
  VLT_FUZZ_CHECK(!(as_release && as_dev));
  for (const auto* result : {&as_release, &as_dev})
    if (!*result) VLT_FUZZ_CHECK(result->error().kind() == ErrorKind::tampered);

  // A document that passes is exactly what the key's holder would have made:
  // Ed25519 signatures are deterministic, and the reader is strict.
  if (as_release) {
    auto doc = json::parse_document<SigFile>(document);
    VLT_FUZZ_CHECK(doc.has_value());
    auto expected = json::parse_document<SigFile>(vlt::fuzz::release_key().sign(signed_data));
    VLT_FUZZ_CHECK(expected.has_value() && *doc == *expected);
  }
  // With no keys nothing passes.
  VLT_FUZZ_CHECK(!verify_signature({}, signed_data, document, KeyRole::release));
  return 0;
}
