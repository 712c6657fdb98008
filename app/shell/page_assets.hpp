#pragma once
// The page files compiled into the program: each brotli-compressed, keyed by
// its path from the page origin ("/index.html", "/assets/index-….js"), sorted
// by path. The table is generated at build time from ui/dist.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace vlt::app::shell {

struct EmbeddedFile {
  std::string_view path;
  std::string_view mime;
  std::string_view brotli;  // compressed bytes
  std::size_t size;         // bytes once decompressed
};

// Generated: every page file, sorted by path.
std::span<const EmbeddedFile> embedded_page_files();

// nullptr when no file has that path.
const EmbeddedFile* find_page_file(std::string_view path);

core::Result<std::string> decompress_page_file(const EmbeddedFile& file);

}  // namespace vlt::app::shell
