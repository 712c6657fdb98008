// settings.json: the loader over a file in a scratch folder, the writer's
// bytes read back, and the readers of the parts the user interface sends.

#include "core/settings.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace vlt::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vlt::fuzz::install_log_check();
  const std::string_view bytes = vlt::fuzz::as_text(data, size);
  const auto dir = vlt::fuzz::scratch_dir() / "settings";
  vlt::fuzz::write_file(dir / "settings.json", bytes);
  const platform::MapEnv env{{"HOME", "/nonexistent/vlt-fuzz-home"}};

  const Settings loaded = load_settings(dir, env);
  VLT_FUZZ_CHECK(loaded.install_id.size() == 32);
  // What is saved loads back as the same record.
  const std::string saved = json::to_json(loaded, true);
  Settings again = default_settings(env);
  json::Reader r(saved);
  VLT_FUZZ_CHECK(r.read(again).has_value() && r.finish().has_value());
  VLT_FUZZ_CHECK(again == loaded);

  // The text reader and the reader from a parsed value agree.
  Settings from_text{};
  json::Reader text_reader(bytes);
  const bool text_ok = text_reader.read(from_text).has_value() && text_reader.finish().has_value();
  if (auto value = json::parse(bytes)) {
    auto from_value = json::from_value<Settings>(*value);
    if (text_ok && from_value) VLT_FUZZ_CHECK(*from_value == from_text);
    (void)game_settings_map_from_value(*value);
    (void)quiet_hours_from_value(*value);
    (void)consent_from_value(*value);
    if (const auto* object = value->as_object())
      for (const auto& [key, member] : *object) {
        if (const auto id = settings_field_id(key)) VLT_FUZZ_CHECK(*id < kSettingsFieldCount);
        (void)game_settings_map_from_value(member);
        (void)quiet_hours_from_value(member);
        (void)consent_from_value(member);
      }
  }
  return 0;
}
