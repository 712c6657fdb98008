#pragma once
// SHA-256 digests: written as 64 lower-case hexadecimal digits, held and
// compared as their 32 bytes.

#include <openssl/evp.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "core/platform/io.hpp"

namespace vlt::core {

// A digest as a manifest names a file or a chunk, held as its 32 bytes (a
// build lists hundreds of thousands). Text that is not 64 lower-case hex
// digits is held as no digest: not valid, equal to no valid one, and empty as
// text.
class Digest {
 public:
  using Bytes = std::array<unsigned char, 32>;

  Digest() = default;
  Digest(std::string_view text);  // NOLINT: digests are written as text
  Digest(const std::string& text) : Digest(std::string_view(text)) {}  // NOLINT
  Digest(const char* text) : Digest(std::string_view(text)) {}         // NOLINT
  explicit Digest(const Bytes& bytes) : bytes_(bytes), valid_(true) {}

  bool valid() const { return valid_; }
  const Bytes& bytes() const { return bytes_; }
  std::string hex() const;

  bool operator==(const Digest&) const = default;
  std::strong_ordering operator<=>(const Digest&) const = default;

 private:
  Bytes bytes_{};
  bool valid_ = false;
};

std::ostream& operator<<(std::ostream& out, const Digest& digest);

// Incremental SHA-256 (for hashing while data streams past).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest; resets the state for reuse.
  Digest finish();
  std::string finish_hex() { return finish().hex(); }

 private:
  EVP_MD_CTX* ctx_;
};

Digest sha256_digest(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string to_hex(const unsigned char* data, std::size_t size);
// Reads the file with a 1 MiB buffer. The raw I/O error is returned unconverted.
[[nodiscard]] platform::IoResult<std::string> sha256_file_hex(const std::filesystem::path& path);
// The same for a file already open, read from its current position.
[[nodiscard]] platform::IoResult<Digest> sha256_fd(int fd);
[[nodiscard]] platform::IoResult<std::string> sha256_fd_hex(int fd);
// True for exactly 64 characters of 0-9 and a-f.
bool is_digest_text(std::string_view s);

}  // namespace vlt::core

// Digests are evenly spread already: their first bytes serve as the hash.
template <>
struct std::hash<vlt::core::Digest> {
  std::size_t operator()(const vlt::core::Digest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.bytes().data(), sizeof h);
    return h;
  }
};
