/*
 * Looks up a compiled-in page file by path with a binary search, which needs the table sorted by
 * path, and expands its brotli bytes into a string of the recorded size.
 */
#include "app/shell/page_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace vlt::app::shell {

const EmbeddedFile* find_page_file(std::string_view path) {
  auto files = embedded_page_files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

core::Result<std::string> decompress_page_file(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(file.brotli.size(),
                                        reinterpret_cast<const std::uint8_t*>(file.brotli.data()),
                                        &size, reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream that fails to decode, or that decodes to a size other than the recorded one, is
  // reported as corrupt under the file's path.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) {
    return core::fail(core::ErrorKind::corrupt, std::string(file.path));
  }
  return out;
}

}  // namespace vlt::app::shell
