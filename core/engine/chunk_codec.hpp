#pragma once
// What the download and the assembly share about one chunk: the limits on its
// declared sizes, its name in messages, and the one-shot check of its bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/formats/manifest.hpp"

struct ZSTD_DCtx_s;

namespace vlt::core {

// The largest uncompressed chunk we hold in memory. Manifests are limited to
// 32 MiB, so even the largest games use chunks of a few MiB; this leaves wide
// room while keeping the worst case of a full set of parallel downloads (each
// holding a body and its decompressed copy) under a gigabyte.
inline constexpr std::uint64_t kMaxChunkBytes = 64ull << 20;
// The largest compressed size: what zstd may need for kMaxChunkBytes of input
// that does not compress.
std::uint64_t max_compressed_chunk_bytes();

// The first 12 characters of the hash.
std::string short_hash(const Digest& hash);

// Refuses a reference whose hash is not a digest or whose declared sizes are
// beyond the limits above, before anything is fetched or allocated:
// badFormat "chunk {} declares {} bytes, more than {}" (or "bad chunk hash").
[[nodiscard]] Status check_chunk_ref(const ChunkRef& chunk);

// A reusable decompression context and chunk buffer; one per thread.
class ChunkDecoder {
 public:
  ChunkDecoder();
  ~ChunkDecoder();
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;

  // A buffer of `size` bytes (contents unspecified), valid until the next
  // call. An allocation that cannot be made is kind `other`, never a crash.
  [[nodiscard]] Result<char*> buffer(const ChunkRef& chunk);

  // One zstd frame decompressed into `chunk.s` bytes. Errors, all of kind
  // corrupt: "chunk {} does not decompress: {}" (also when the frame holds
  // more than `s` bytes), "chunk {} has the wrong size". Kind `other` when
  // memory runs out. The view lasts until the next call.
  [[nodiscard]] Result<std::string_view> decompress(std::string_view frame, const ChunkRef& chunk);

 private:
  ZSTD_DCtx_s* ctx_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

// corrupt "chunk {} hash mismatch" unless the bytes have the chunk's digest.
[[nodiscard]] Status check_chunk_hash(std::string_view bytes, const ChunkRef& chunk);

}  // namespace vlt::core
