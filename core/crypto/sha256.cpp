/*
 * Implements SHA-256 hashing over OpenSSL's EVP interface, along with the Digest value type.
 * Sha256 hashes streamed data and resets after finish, which sha256_fd uses to hash a descriptor
 * in 1 MiB reads. sha256_digest hashes one buffer in a single call. Digests become text only
 * through to_hex, and text becomes a valid Digest only when it is exactly 64 lower-case hex
 * digits.
 */
#include "core/crypto/sha256.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <ostream>

namespace vlt::core {

// A failure to allocate or set up the context is reported as std::bad_alloc, so a constructed
// Sha256 always holds a ready context.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
    throw std::bad_alloc();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_, data.data(), data.size());
}

namespace {

// Upper-case hex digits get -1, so text such as "AB..." is not a digest.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Digest::Digest(std::string_view text) {
  if (text.size() != 2 * bytes_.size()) return;
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    const int high = hex_value(text[2 * i]), low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      // Zeroing the bytes keeps every invalid digest equal to every other under the defaulted
      // comparison.
      bytes_ = {};
      return;
    }
    bytes_[i] = static_cast<unsigned char>(high << 4 | low);
  }
  valid_ = true;
}

std::string Digest::hex() const { return valid_ ? to_hex(bytes_.data(), bytes_.size()) : ""; }

std::ostream& operator<<(std::ostream& out, const Digest& digest) {
  return out << (digest.valid() ? digest.hex() : "(no digest)");
}

Digest Sha256::finish() {
  Digest::Bytes md;
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md.data(), &len);
  // Re-initialising lets the same object hash the next stream without being constructed again.
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  return Digest(md);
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

Digest sha256_digest(std::string_view data) {
  Digest::Bytes md;
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  return Digest(md);
}

std::string sha256_hex(std::string_view data) { return sha256_digest(data).hex(); }

platform::IoResult<std::string> sha256_file_hex(const std::filesystem::path& path) {
  auto fd = platform::open_cloexec(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return sha256_fd_hex(fd->get());
}

platform::IoResult<std::string> sha256_fd_hex(int fd) {
  auto digest = sha256_fd(fd);
  if (!digest) return std::unexpected(digest.error());
  return digest->hex();
}

platform::IoResult<Digest> sha256_fd(int fd) {
  constexpr std::size_t kBuffer = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kBuffer);
  Sha256 hash;
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kBuffer);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_io_error());
    }
    // A read of zero bytes ends the stream, so an empty file gives the digest of no data.
    if (n == 0) break;
    hash.update(std::string_view(buf.get(), static_cast<std::size_t>(n)));
  }
  return hash.finish();
}

bool is_digest_text(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace vlt::core
