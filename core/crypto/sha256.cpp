#include "core/crypto/sha256.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <new>

namespace vlt::core {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_, data.data(), data.size());
}

std::string Sha256::finish_hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  return to_hex(md, len);
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return to_hex(md, len);
}

platform::IoResult<std::string> sha256_file_hex(const std::filesystem::path& path) {
  auto fd = platform::open_cloexec(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return sha256_fd_hex(fd->get());
}

platform::IoResult<std::string> sha256_fd_hex(int fd) {
  constexpr std::size_t kBuffer = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kBuffer);
  Sha256 hash;
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_io_error());
    }
    if (n == 0) break;
    hash.update(std::string_view(buf.get(), static_cast<std::size_t>(n)));
  }
  return hash.finish_hex();
}

bool is_digest_text(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace vlt::core
