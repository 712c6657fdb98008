// The build manifest: reader, then the structural checks. A manifest that
// passes the checks must only name files inside the game folder.

#include "core/formats/manifest.hpp"
#include "core/paths.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace vlt::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vlt::fuzz::install_log_check();
  const std::string_view bytes = vlt::fuzz::as_text(data, size);
  auto manifest = parse_manifest(bytes);
  if (!manifest) {
    (void)manifest.error().message();
    return 0;
  }
  VLT_FUZZ_CHECK(manifest->schema_version == 1);
  auto valid = validate_manifest(*manifest);
  if (!valid) {
    (void)valid.error().message();
    return 0;
  }
  // Never touched on disk: joining is text only.
  const std::filesystem::path root = "/nonexistent/vlt-fuzz/game";
  for (const auto& file : manifest->files) {
    auto joined = safe_join(root, file.path);
    VLT_FUZZ_CHECK(joined.has_value());
    const auto rel = joined->lexically_relative(root);
    VLT_FUZZ_CHECK(!rel.empty() && *rel.begin() != "..");
    std::uint64_t sum = 0;
    for (const auto& chunk : file.chunks) sum += chunk.s;
    VLT_FUZZ_CHECK(sum == file.size);
  }
  VLT_FUZZ_CHECK(safe_join(root, manifest->launch.exe).has_value());
  return 0;
}
