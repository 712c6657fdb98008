// System-requirement estimates: the tolerant reader a catalogue entry uses
// (never an error for a well-formed value, at most one warning), the record
// reader, and the writers of amounts and SSD needs read back.

#include "core/log/log.hpp"
#include "core/sysreq.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace vlt::core;

namespace {

void check_profile(const std::optional<Profile>& p) {
  if (!p) return;
  for (const auto* gb : {&p->ram, &p->vram, p->storage ? &p->storage->gb : nullptr}) {
    if (gb == nullptr || !*gb) continue;
    auto back = json::parse_document<Gb>(json::to_json(**gb));
    VLT_FUZZ_CHECK(back.has_value() && *back == **gb);
  }
  if (p->storage && p->storage->ssd) {
    auto back = json::parse_document<SsdNeed>(json::to_json(*p->storage->ssd));
    VLT_FUZZ_CHECK(back.has_value() && *back == *p->storage->ssd);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vlt::fuzz::install_log_check();
  const std::string_view bytes = vlt::fuzz::as_text(data, size);

  // As inside a catalogue entry: any well-formed value is accepted.
  json::Reader r(bytes);
  std::optional<PcRequirements> estimate;
  const bool read = read_pc_requirements(r, estimate).has_value() && r.finish().has_value();
  auto value = json::parse(bytes);
  VLT_FUZZ_CHECK(read == value.has_value());
  if (!value) return 0;
  VLT_FUZZ_CHECK(pc_requirements_from_value(*value) == estimate);
  if (estimate) {
    VLT_FUZZ_CHECK(estimate->schema_version == 1);
    check_profile(estimate->minimum);
    check_profile(estimate->recommended);
    check_profile(estimate->high);
  }
  // The strict record reader agrees with the one from a parsed value.
  auto from_text = json::parse_document<PcRequirements>(bytes);
  auto from_value = json::from_value<PcRequirements>(*value);
  if (from_text && from_value) VLT_FUZZ_CHECK(*from_text == *from_value);
  if (from_text && from_text->schema_version == 1) VLT_FUZZ_CHECK(estimate.has_value());
  return 0;
}
