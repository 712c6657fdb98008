#pragma once
// SHA-256 digests as 64 lower-case hexadecimal digits: the one form in which
// digests are stored and compared.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/platform/io.hpp"

namespace vlt::core {

// Incremental SHA-256 (for hashing while data streams past).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest as hex; resets the state for reuse.
  std::string finish_hex();

 private:
  EVP_MD_CTX* ctx_;
};

std::string sha256_hex(std::string_view data);
std::string to_hex(const unsigned char* data, std::size_t size);
// Reads the file with a 1 MiB buffer. The raw I/O error is returned unconverted.
[[nodiscard]] platform::IoResult<std::string> sha256_file_hex(const std::filesystem::path& path);
// The same for a file already open, read from its current position.
[[nodiscard]] platform::IoResult<std::string> sha256_fd_hex(int fd);
// True for exactly 64 characters of 0-9 and a-f.
bool is_digest_text(std::string_view s);

}  // namespace vlt::core
