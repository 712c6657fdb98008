/*
 * Checks chunk references against size limits, decompresses zstd frames into a reusable buffer,
 * and checks a chunk's bytes against its digest. A ChunkDecoder owns one zstd context and one
 * buffer that only grows. Its decompress reads the frame's declared size before asking buffer()
 * for room, so the view it returns lasts only until the next buffer or decompress call on that
 * decoder.
 */
#include "core/engine/chunk_codec.hpp"

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <new>

#include "core/crypto/sha256.hpp"
#include "core/text.hpp"

namespace vlt::core {
namespace {

// The worst-case zstd frame for kMaxChunkBytes of input that does not compress, so any larger
// declared z cannot be a real chunk.
constexpr std::uint64_t kMaxCompressedChunkBytes = ZSTD_COMPRESSBOUND(kMaxChunkBytes);

CoreError does_not_decompress(const ChunkRef& chunk, std::string_view why) {
  return CoreError(ErrorKind::corrupt,
                   fmt::format("chunk {} does not decompress: {}", short_hash(chunk.h), why));
}

CoreError wrong_size(const ChunkRef& chunk) {
  return CoreError(ErrorKind::corrupt,
                   fmt::format("chunk {} has the wrong size", short_hash(chunk.h)));
}

}  // namespace

std::uint64_t max_compressed_chunk_bytes() { return kMaxCompressedChunkBytes; }

std::string short_hash(const Digest& hash) { return hash.hex().substr(0, 12); }

Status check_chunk_ref(const ChunkRef& chunk) {
  // The hash names a cache file; only a digest may do that.
  if (!chunk.h.valid()) return fail(ErrorKind::badFormat, "bad chunk hash");
  if (chunk.s > kMaxChunkBytes)
    return fail(ErrorKind::badFormat, fmt::format("chunk {} declares {} bytes, more than {}",
                                                  short_hash(chunk.h), chunk.s, kMaxChunkBytes));
  if (chunk.z > kMaxCompressedChunkBytes)
    return fail(ErrorKind::badFormat,
                fmt::format("chunk {} declares {} compressed bytes, more than {}",
                            short_hash(chunk.h), chunk.z, kMaxCompressedChunkBytes));
  return {};
}

ChunkDecoder::ChunkDecoder() : ctx_(ZSTD_createDCtx()) {}

ChunkDecoder::~ChunkDecoder() { ZSTD_freeDCtx(ctx_); }

Result<char*> ChunkDecoder::buffer(const ChunkRef& chunk) {
  // An oversized chunk gets check_chunk_ref's own badFormat error, so the buffer never grows past
  // kMaxChunkBytes.
  if (chunk.s > kMaxChunkBytes) return std::unexpected(check_chunk_ref(chunk).error());
  const auto size = static_cast<std::size_t>(chunk.s);
  if (size > capacity_ || !buffer_) {
    // The old buffer is freed before the new one is allocated, so at most one buffer is held at a
    // time. Capacity is zero meanwhile, so a failed allocation leaves an empty, consistent
    // decoder.
    buffer_.reset();
    capacity_ = 0;
    // A zero-byte chunk still gets one byte, so that buffer_ is non-null and the returned pointer
    // is usable.
    const std::size_t want = std::max<std::size_t>(size, 1);
    buffer_.reset(new (std::nothrow) char[want]);
    if (!buffer_)
      return fail(ErrorKind::other,
                  fmt::format("out of memory for chunk {} ({} bytes)", short_hash(chunk.h), size));
    capacity_ = want;
  }
  return buffer_.get();
}

Result<std::string_view> ChunkDecoder::decompress(std::string_view frame, const ChunkRef& chunk) {
  if (!ctx_) return fail(ErrorKind::other, "out of memory for a decompression context");
  // The frame header is read first, so that a frame declaring another size is
  // refused before anything is allocated for it.
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) {
    // Not a frame at all (an HTML page, an empty body): the library's reason.
    const std::size_t r = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    return std::unexpected(does_not_decompress(
        chunk,
        ZSTD_isError(r) ? ZSTD_getErrorName(r) : ZSTD_getErrorString(ZSTD_error_srcSize_wrong)));
  }
  // A frame that does not state its size is let through: decompressing into at most chunk.s bytes,
  // then checking n, still catches one that is too long or too short.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    // E.g. chunk.s 4096: a frame declaring 5000 does not decompress, while one declaring 3000 has
    // the wrong size.
    if (declared > chunk.s)
      return std::unexpected(
          does_not_decompress(chunk, ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall)));
    if (declared < chunk.s) return std::unexpected(wrong_size(chunk));
  }
  auto out = buffer(chunk);
  if (!out) return std::unexpected(out.error());
  const std::size_t n = ZSTD_decompressDCtx(ctx_, *out, static_cast<std::size_t>(chunk.s),
                                            frame.data(), frame.size());
  if (ZSTD_isError(n)) return std::unexpected(does_not_decompress(chunk, ZSTD_getErrorName(n)));
  if (n != chunk.s) return std::unexpected(wrong_size(chunk));
  return std::string_view(*out, n);
}

Status check_chunk_hash(std::string_view bytes, const ChunkRef& chunk) {
  if (sha256_digest(bytes) != chunk.h)
    return fail(ErrorKind::corrupt, fmt::format("chunk {} hash mismatch", short_hash(chunk.h)));
  return {};
}

}  // namespace vlt::core
