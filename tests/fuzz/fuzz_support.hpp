#pragma once
// What the fuzz targets share: fixed signing keys (so that a signed input reaches
// the reader behind the signature check), a private scratch folder for the
// readers that take a path, a log sink that checks every line, and a check that
// aborts, so that the fuzzer keeps the input that broke a property.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/signature.hpp"
#include "tests/support/test_keys.hpp"

namespace vlt::fuzz {

[[noreturn]] void check_failed(const char* what, const char* file, int line);

#define VLT_FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::vlt::fuzz::check_failed(#cond, __FILE__, __LINE__))

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes into at most `max_parts` parts (the last part keeps
// any further NUL bytes). JSON text holds no raw NUL, so it separates documents.
std::vector<std::string_view> split_at_nul(std::string_view input, std::size_t max_parts);

// Key pairs made from fixed seeds, so that stored inputs stay valid.
const test::TestKey& release_key();  // "release-fuzz"
const test::TestKey& dev_key();      // "dev-fuzz"
// The dev key, then the release key.
const std::vector<core::TrustedKey>& trusted_keys();

// A folder under the system's temporary folder, made on first use and removed
// when the process exits normally.
const std::filesystem::path& scratch_dir();
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Installs, once, a log sink that takes every level and checks that each
// formatted line is a single line.
void install_log_check();

}  // namespace vlt::fuzz
