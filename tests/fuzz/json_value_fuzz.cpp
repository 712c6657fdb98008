// The generic JSON reader: any text either fails with a positioned message or
// gives a value that both writers reproduce exactly.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/json/json.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace vlt::core;

namespace {

// A document that is one number must read as the C library reads it (the
// process runs in the "C" locale): the nearest double, and a fault when the
// magnitude is beyond every double.
void check_number(std::string_view text, const json::JResult<json::Value>& value) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return;
  const char c = text[begin];
  if (c != '-' && (c < '0' || c > '9')) return;
  const std::string token(text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1));
  if (!value) return;  // a malformed token; strtod is more lenient
  if (value->kind() != json::Value::Kind::floating) return;
  errno = 0;
  const double expected = std::strtod(token.c_str(), nullptr);
  VLT_FUZZ_CHECK(std::isfinite(expected));
  VLT_FUZZ_CHECK(*value->as_f64() == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vlt::fuzz::as_text(data, size);
  auto value = json::parse(text);
  check_number(text, value);

  // Skipping is what record readers do with unknown keys: it must accept every
  // value the full reader accepts.
  json::Reader skipper(text);
  const bool skipped = skipper.skip_value().has_value() && skipper.finish().has_value();
  if (value) VLT_FUZZ_CHECK(skipped);

  if (!value) {
    // The position names a place in the text: a line that exists, and at most
    // one column past the end of that line.
    const auto& e = value.error();
    VLT_FUZZ_CHECK(!e.message.empty() && e.has_position);
    VLT_FUZZ_CHECK(e.line >= 1);
    std::size_t line_start = 0;
    for (std::size_t line = 1; line < e.line; ++line) {
      line_start = text.find('\n', line_start);
      VLT_FUZZ_CHECK(line_start != std::string_view::npos);
      ++line_start;
    }
    const std::size_t line_end = std::min(text.find('\n', line_start), text.size());
    VLT_FUZZ_CHECK(e.column <= line_end - line_start + 1);
    VLT_FUZZ_CHECK(e.to_string().ends_with(" at line " + std::to_string(e.line) + " column " +
                                           std::to_string(e.column)));
    return 0;
  }
  (void)value->describe();
  for (const bool pretty : {false, true}) {
    const std::string written = json::to_json(*value, pretty);
    auto again = json::parse(written);
    VLT_FUZZ_CHECK(again.has_value());
    VLT_FUZZ_CHECK(*again == *value);
    VLT_FUZZ_CHECK(json::to_json(*again, pretty) == written);
  }
  // A parsed value read back through the value reader gives the same value.
  auto copy = json::from_value<json::Value>(*value);
  VLT_FUZZ_CHECK(copy.has_value() && *copy == *value);
  return 0;
}
