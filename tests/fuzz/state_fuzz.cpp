// state.json: the loader over a file in a scratch folder (never fails), and
// the writer's bytes read back.

#include "core/state.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace vlt::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vlt::fuzz::install_log_check();
  const std::string_view bytes = vlt::fuzz::as_text(data, size);
  const auto path = vlt::fuzz::scratch_dir() / "state" / "state.json";
  vlt::fuzz::write_file(path, bytes);

  // The loader returns a record for every input and never an error, so both writers below must
  // reproduce whatever it settled on.
  const LauncherState state = load_launcher_state(path);
  for (const bool pretty : {false, true}) {
    auto again = json::parse_document<LauncherState>(json::to_json(state, pretty));
    VLT_FUZZ_CHECK(again.has_value() && *again == state);
  }
  // Only for well-formed JSON: the value-based and text-based readers must agree, and whenever the
  // strict text reader accepts, the loader must have kept exactly that record.
  if (auto value = json::parse(bytes)) {
    auto from_value = json::from_value<LauncherState>(*value);
    auto from_text = json::parse_document<LauncherState>(bytes);
    if (from_value && from_text) VLT_FUZZ_CHECK(*from_value == *from_text);
    if (from_text) VLT_FUZZ_CHECK(*from_text == state);
  }
  return 0;
}
