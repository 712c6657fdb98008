/*
 * Checks pc_requirements_from_value, which turns a parsed JSON value into an optional
 * PcRequirements. Bad input yields no estimate and exactly one warning, while null yields neither.
 * read() captures logs only around that call, so parser messages are not counted, and it requires
 * every captured line to be a sysreq warning.
 */
#include "core/sysreq.hpp"

#include <gtest/gtest.h>

#include "core/log/log.hpp"

namespace vlt::core {
namespace {

struct Outcome {
  std::optional<PcRequirements> estimate;
  std::vector<std::string> warnings;
};

Outcome read(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  // Capture starts after parsing, and the size check below fails if the reader logs anything other
  // than sysreq warnings.
  log::Capture capture;
  Outcome out{pc_requirements_from_value(*value), {}};
  out.warnings = capture.messages(log::Level::warn, "vlt_core::sysreq");
  EXPECT_EQ(capture.lines().size(), out.warnings.size());
  return out;
}

TEST(SysreqTest, ToleratesAndWarns) {
  const std::string gb_mismatch =
      "pcRequirements ignored: data did not match any variant of untagged enum Gb";
  struct Case {
    std::string text;
    std::string warning;  // empty: none
    bool has_estimate;
  };
  // A type or shape fault is reported instead of the version warning even under schemaVersion 2,
  // so conversion comes before the version check; a missing schemaVersion reads as 0. Gb accepts a
  // number, a two-number array or an atLeast object, so one or three elements, a string and atMost
  // all fail alike. directx and graphicsApi fill one field, members starting with $ are skipped,
  // and seven array elements are too many.
  const std::vector<Case> cases = {
      {"null", "", false},
      {R"("high")",
       "pcRequirements ignored: invalid type: string \"high\", expected struct PcRequirements",
       false},
      {"{}", "pcRequirements schemaVersion 0 not supported; ignored", false},
      {R"({"schemaVersion":2})", "pcRequirements schemaVersion 2 not supported; ignored", false},
      {R"({"schemaVersion":1.0})",
       "pcRequirements ignored: invalid type: floating point `1.0`, expected u32", false},
      {R"({"schemaVersion":null})", "pcRequirements ignored: invalid type: null, expected u32",
       false},
      // A conversion fault is reported alone, whatever the version.
      {R"({"schemaVersion":2,"high":{"os":1}})",
       "pcRequirements ignored: invalid type: integer `1`, expected a string", false},
      {R"({"schemaVersion":1,"lastUpdatedForBuild":12})",
       "pcRequirements ignored: invalid type: integer `12`, expected a string", false},
      {R"({"schemaVersion":1,"high":{"ram":[16]}})", gb_mismatch, false},
      {R"({"schemaVersion":1,"high":{"ram":"16"}})", gb_mismatch, false},
      {R"({"schemaVersion":1,"high":{"ram":[1,2,3]}})", gb_mismatch, false},
      {R"({"schemaVersion":1,"high":{"vram":{"atMost":8}}})", gb_mismatch, false},
      {R"({"schemaVersion":1,"high":{"storage":{"ssd":true}}})",
       "pcRequirements ignored: invalid type: boolean `true`, expected string or map", false},
      {R"({"schemaVersion":1,"high":{"directx":"12","graphicsApi":"12"}})",
       "pcRequirements ignored: duplicate field `graphicsApi`", false},
      {R"({"schemaVersion":1,"high":{"estimate":null}})",
       "pcRequirements ignored: invalid type: null, expected a boolean", false},
      {R"({"schemaVersion":1,"minimum":7})",
       "pcRequirements ignored: invalid type: integer `7`, expected struct Profile", false},
      {R"({"schemaVersion":1,"minimum":{"storage":"x"}})",
       "pcRequirements ignored: invalid type: string \"x\", expected struct Storage", false},
      {R"([1,null,null,null,null,null,null])",
       "pcRequirements ignored: invalid length 7, expected fewer elements in array", false},
      {R"({"schemaVersion":1,"$comment":"x","high":{"$later":{"ram":"?"},"os":null}})", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto out = read(c.text);
    EXPECT_EQ(out.estimate.has_value(), c.has_estimate);
    EXPECT_EQ(out.warnings,
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

TEST(SysreqTest, ReadsEveryForm) {
  // recommended uses the positional form: estimate first, ram sixth, vram seventh (null leaves it
  // unset), and storage last as a [gb, ssd] pair, which here gives a 1-2 range and required.
  const auto out = read(R"({
    "schemaVersion": 1, "updatedAt": "2030-01", "lastUpdatedForBuild": "12",
    "minimum": {"ram": 16, "vram": {"atLeast": 8, "note": "x"}, "directx": "DX12",
                "storage": {"gb": 7.5, "ssd": "maybe", "note": null}},
    "recommended": [true, "1440p", "os", "cpu", "gpu", [16, 32], null, [[1, 2], "required"]],
    "high": {"storage": {"ssd": {"recommended": null}}}
  })");
  ASSERT_TRUE(out.estimate);
  EXPECT_TRUE(out.warnings.empty());
  const auto& min = *out.estimate->minimum;
  EXPECT_FALSE(min.estimate);
  EXPECT_EQ(min.ram, (Gb{Gb::Form::single, 16, 0}));
  EXPECT_EQ(min.vram, (Gb{Gb::Form::at_least, 8, 0}));
  EXPECT_EQ(min.graphics_api, "DX12");
  EXPECT_EQ(min.storage->gb, (Gb{Gb::Form::single, 7.5, 0}));
  // An ssd value of "maybe" reads as unknown, and a null note leaves the note unset.
  EXPECT_EQ(min.storage->ssd, SsdNeed::unknown);
  EXPECT_FALSE(min.storage->note);
  const auto& rec = *out.estimate->recommended;
  EXPECT_TRUE(rec.estimate);
  EXPECT_EQ(rec.ram, (Gb{Gb::Form::range, 16, 32}));
  EXPECT_FALSE(rec.vram);
  EXPECT_EQ(rec.storage, (Storage{Gb{Gb::Form::range, 1, 2}, SsdNeed::required, std::nullopt}));
  // In the map form, the key of the single member names the ssd need.
  EXPECT_EQ(out.estimate->high->storage->ssd, SsdNeed::recommended);
  // Written back in the forms they were read from.
  EXPECT_EQ(json::to_json(std::vector<Gb>{*min.ram, *min.vram, *rec.ram}),
            R"([16.0,{"atLeast":8.0},[16.0,32.0]])");
  EXPECT_EQ(json::to_json(*min.storage->ssd), R"("unknown")");
}

}  // namespace
}  // namespace vlt::core
