/*
 * Checks how the launcher's own state file is saved and loaded. save_json_atomic writes a fixed,
 * byte-exact layout. load_launcher_state reads it back, accepting an object or a positional array,
 * and falls back to an empty LauncherState when anything in the file is malformed, the file is
 * missing, or it is too large.
 */
#include "core/state.hpp"

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

// Members keep a fixed order that is not alphabetical, with a two-space indent and no trailing
// newline. highestSeen keys are sorted bytewise, so "Irm:stable" precedes "irm:alpha", while
// updateWhenClosed keeps the order it was given.
constexpr std::string_view kGolden = R"({
  "catalogSequence": 42,
  "highestSeen": {
    "Irm:stable": 3,
    "irm:alpha": 18446744073709551615
  },
  "lastCheckAt": "2030-01-02T03:04:05Z",
  "updateWhenClosed": [
    "irm",
    "b"
  ],
  "notified": {
    "irm": 7
  },
  "dismissed": {}
})";

TEST(LauncherStateTest, SavedBytesAreExactAndLoadBack) {
  test::TempDir dir;
  const auto path = dir / "state.json";
  LauncherState s;
  s.catalog_sequence = 42;
  // UINT64_MAX must survive the round trip as an exact integer.
  s.highest_seen[highest_seen_key("irm", "alpha")] = UINT64_MAX;
  s.highest_seen[highest_seen_key("Irm", "stable")] = 3;
  s.last_check_at = "2030-01-02T03:04:05Z";
  s.update_when_closed = {"irm", "b"};
  s.notified["irm"] = 7;
  ASSERT_TRUE(save_json_atomic(path, s));
  EXPECT_EQ(test::read_text(path), kGolden);
  EXPECT_EQ(load_launcher_state(path), s);

  // A default state writes null for lastCheckAt and empty containers everywhere else, and loads
  // back equal.
  ASSERT_TRUE(save_json_atomic(path, LauncherState{}));
  EXPECT_EQ(test::read_text(path),
            "{\n  \"catalogSequence\": 0,\n  \"highestSeen\": {},\n  \"lastCheckAt\": null,\n"
            "  \"updateWhenClosed\": [],\n  \"notified\": {},\n  \"dismissed\": {}\n}");
  EXPECT_EQ(load_launcher_state(path), LauncherState{});
}

TEST(LauncherStateTest, ReadingRules) {
  LauncherState seven;
  seven.catalog_sequence = 7;
  LauncherState notified_twice;
  notified_twice.notified["irm"] = 2;
  notified_twice.catalog_sequence = 1;
  LauncherState extra;
  extra.dismissed["g"] = 5;

  // Inside a map a repeated key keeps the last value, but a repeated top-level member rejects the
  // file. Unknown members are skipped. The array form fills members by position, so one element
  // sets catalogSequence and seven elements are one too many.
  const std::vector<std::tuple<const char*, std::string, LauncherState>> cases = {
      {"array of one", "[7]", seven},
      {"empty array", "[]", {}},
      {"empty object", " {} ", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"catalogSequence\": 7}", seven},
      {"repeated map key: last wins", R"({"notified": {"irm": 1, "irm": 2}, "catalogSequence": 1})",
       notified_twice},
      {"extra key ignored", R"({"theme": "dark", "dismissed": {"g": 5}})", extra},
      {"lastCheckAt null", R"({"lastCheckAt": null})", {}},
      // Every fault below discards the whole file.
      {"seven elements", R"([7, {}, null, [], {}, {}, 1])", {}},
      {"trailing comma", R"({"catalogSequence": 7,})", {}},
      {"second value", R"({"catalogSequence": 7} {})", {}},
      {"text after", R"({"catalogSequence": 7} x)", {}},
      {"negative sequence", R"({"catalogSequence": -1, "highestSeen": {"irm:stable": 3}})", {}},
      {"sequence twice", R"({"catalogSequence": 7, "catalogSequence": 7})", {}},
      {"updateWhenClosed null", R"({"updateWhenClosed": null})", {}},
      {"updateWhenClosed of numbers", R"({"updateWhenClosed": [1]})", {}},
      {"map value fractional", R"({"notified": {"irm": 1.0}})", {}},
      {"number", "7", {}},
      {"null", "null", {}},
      {"blank", "  \n", {}},
      {"empty", "", {}},
  };
  for (const auto& [name, content, expected] : cases) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    test::write_text(dir / "state.json", content);
    EXPECT_EQ(load_launcher_state(dir / "state.json"), expected);
  }
  test::TempDir dir;
  // A missing file gives the default state, and reading does not create the file.
  EXPECT_EQ(load_launcher_state(dir / "state.json"), LauncherState{});
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
  // A sparse file larger than memory is refused unread.
  test::write_text(dir / "state.json", R"({"catalogSequence": 7})");
  // 2ull << 40 is 2 TiB, and the file stays sparse, so the test uses almost no disk.
  std::filesystem::resize_file(dir / "state.json", 2ull << 40);
  EXPECT_EQ(load_launcher_state(dir / "state.json"), LauncherState{});
}

}  // namespace
}  // namespace vlt::core
