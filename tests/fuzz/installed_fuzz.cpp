// installed.json with its manifest.json: the reader over a game folder's `.vlt`
// in a scratch folder, and the writer's bytes read back. Input: installed.json,
// then a NUL byte and manifest.json (absent: a small valid manifest).

#include "core/installed.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace vlt::core;

namespace {

constexpr std::string_view kManifest =
    R"({"schemaVersion":1,"gameId":"g","channel":"stable","buildId":1,"version":"1",)"
    R"("releasedAt":"t","launch":{"exe":"a.exe"},"installSizeBytes":0,"downloadSizeBytes":0,)"
    R"("files":[]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vlt::fuzz::install_log_check();
  const auto parts = vlt::fuzz::split_at_nul(vlt::fuzz::as_text(data, size), 2);
  const std::string_view state_text = parts[0];
  const std::string_view manifest_text = parts.size() > 1 ? parts[1] : kManifest;
  const auto game_dir = vlt::fuzz::scratch_dir() / "installed";
  vlt::fuzz::write_file(game_dir / ".vlt" / "installed.json", state_text);
  vlt::fuzz::write_file(game_dir / ".vlt" / "manifest.json", manifest_text);

  const auto installed = read_installed_state(game_dir);
  const auto state = json::parse_document<InstalledState>(state_text);
  const auto manifest = parse_manifest(manifest_text);
  if (!installed) {
    VLT_FUZZ_CHECK(!state || !manifest);
    (void)installed.error().message();
    return 0;
  }
  VLT_FUZZ_CHECK(installed->has_value());  // the file is there
  VLT_FUZZ_CHECK(state.has_value() && manifest.has_value());
  const auto& build = **installed;
  VLT_FUZZ_CHECK(build.state == *state);
  VLT_FUZZ_CHECK(build.manifest == *manifest);
  for (const bool pretty : {false, true}) {
    const auto again = json::parse_document<InstalledState>(json::to_json(build.state, pretty));
    VLT_FUZZ_CHECK(again.has_value() && *again == build.state);
  }
  return 0;
}
