/*
 * Checks the path rules in core/paths. check_relative_path judges a relative path from a manifest
 * and names the rule it breaks, path_text_fault and check_path_text refuse text holding a NUL or
 * bytes that are not UTF-8, and safe_join puts a checked relative path under a base folder. Each
 * refusal text starts with the path in quotes, with hard characters escaped, and ends with the
 * reason.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>

namespace vlt::core {
namespace {

// Some cases show which reason wins when a path breaks several rules. For "a/b\c:d" and "a\b?",
// the backslash is reported before the colon or the illegal character. Between "a./con" and
// "con/a./b", the segment met first decides whether the reason is a trailing dot or a device name.
TEST(CheckRelativePathTest, RulesInOrder) {
  struct Case {
    std::string path;
    std::string reason;  // empty: passes
  };
  const std::string three_byte = "\xE2\x82\xAC";  // one character, three bytes
  // The length limit counts bytes, not characters: 400 'a' pass and 401 fail, and these 134
  // characters of three bytes each make 402 bytes, so they fail too.
  std::string c134;
  for (int i = 0; i < 134; ++i) c134 += three_byte;
  const std::vector<Case> cases = {
      {std::string(400, 'a'), ""},
      {std::string(401, 'a'), "empty or too long"},
      {"", "empty or too long"},
      {c134, "empty or too long"},
      {"a/b\\c:d", "backslash"},
      {"a\\b?", "backslash"},
      {"/a", "absolute"},
      {"C:/x", "colon (drive or stream)"},
      {"a.txt:s", "colon (drive or stream)"},
      {"a\tb", "illegal character"},
      {"a\x7f", "illegal character"},
      {"a\xC2\x85", "illegal character"},  // U+0085
      {"a*b", "illegal character"},
      {"a<b", "illegal character"},
      {"a|b", "illegal character"},
      {"a\"b", "illegal character"},
      {"a//b", "empty, . or .. segment"},
      {"a/", "empty, . or .. segment"},
      {"./a", "empty, . or .. segment"},
      {"a/../b", "empty, . or .. segment"},
      {"dir/file.", "trailing dot or space"},
      {"dir /file", "trailing dot or space"},
      {"a./con", "trailing dot or space"},
      {"con/a./b", "reserved device name"},
      {"CON", "reserved device name"},
      {"con.txt", "reserved device name"},
      {"data/Aux.tar.gz", "reserved device name"},
      {"lpt9.log", "reserved device name"},
      {"com0", ""},
      {"com10", ""},
      {"console.txt", ""},
      {"con .txt", ""},
      {".VLT/x", "reserved launcher folder"},
      {".vlt", "reserved launcher folder"},
      {"x/.vlt", ""},
      {".vlt2", ""},
      {".hidden/file", ""},
      {"Spiel/Gr\xC3\xB6\xC3\x9F"
       "e.pak",
       ""},
      {"\xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0/a b.txt", ""},
      {"a'b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = check_relative_path(c.path);
    if (c.reason.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      // A failing case must carry the unsafePath kind, and only the end of its text is compared,
      // since the text begins with the quoted path.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::unsafePath);
      const std::string& text = r.error().text();
      ASSERT_GE(text.size(), c.reason.size());
      EXPECT_EQ(text.substr(text.size() - c.reason.size()), c.reason);
    }
  }
}

TEST(CheckRelativePathTest, TextQuotesThePath) {
  // The tab is written as \t, and a backslash or double quote gains a backslash of its own, while
  // the apostrophe in "it's/" is left as it is.
  EXPECT_EQ(check_relative_path("a\tb").error().text(), "\"a\\tb\": illegal character");
  EXPECT_EQ(check_relative_path("a\\b").error().text(), "\"a\\\\b\": backslash");
  EXPECT_EQ(check_relative_path("a\"b").error().text(), "\"a\\\"b\": illegal character");
  // U+200B (a format character) is written as \u{200b}; the path is otherwise fine to show.
  EXPECT_EQ(check_relative_path("a\xE2\x80\x8B/").error().text(),
            "\"a\\u{200b}/\": empty, . or .. segment");
  EXPECT_EQ(check_relative_path("it's/").error().text(), "\"it's/\": empty, . or .. segment");
  // to_error_info puts "Unsafe path in manifest: " in front of the same text.
  EXPECT_EQ(to_error_info(check_relative_path("/a").error()).message,
            "Unsafe path in manifest: \"/a\": absolute");
}

TEST(PathTextTest, ANulOrBytesThatAreNotTextAreRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string fault;  // empty: usable
  };
  const std::vector<Case> cases = {
      {"/home/p/Games", ""},
      {"", ""},
      {"relative/Jeux \xC3\xA9t\xC3\xA9", ""},
      {"/home/p/empty-lib\0/junk"s,
       R"("/home/p/empty-lib\0/junk" cannot be used as a path: it holds a NUL character)"},
      {"/home/p/lib\0"s, R"("/home/p/lib\0" cannot be used as a path: it holds a NUL character)"},
      {"\0"s, R"("\0" cannot be used as a path: it holds a NUL character)"},
      {"/home/p/\xFF", R"("/home/p/\x{ff}" cannot be used as a path: it is not UTF-8 text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Empty text is usable here, though check_relative_path refuses it. path_text_fault gives the
    // message, empty when the text is usable, and check_path_text wraps that same message in an
    // error whose kind reads "other".
    EXPECT_EQ(path_text_fault(c.text), c.fault);
    const auto checked = check_path_text(c.text);
    EXPECT_EQ(checked.has_value(), c.fault.empty());
    if (!checked) {
      EXPECT_EQ(to_error_info(checked.error()).kind, "other");
      EXPECT_EQ(to_error_info(checked.error()).message, c.fault);
    }
  }
}

TEST(SafeJoinTest, JoinsSegments) {
  EXPECT_EQ(*safe_join("/games/Example", "Bin/Game.exe"), "/games/Example/Bin/Game.exe");
  // A slash already ending the base is not doubled.
  EXPECT_EQ(*safe_join("/games/Example/", "Bin/Game.exe"), "/games/Example/Bin/Game.exe");
  EXPECT_EQ(*safe_join("rel", "a"), "rel/a");
}

TEST(SafeJoinTest, RefusesWhatTheRulesRefuse) {
  // Each of these climbs out of the base, is absolute, enters the reserved .vlt folder or is
  // empty, so safe_join refuses it with the same kind check_relative_path uses.
  for (const char* p : {"../x", "/etc/passwd", "a/../../b", ".vlt/lock", ""}) {
    auto r = safe_join("/games/Example", p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind(), ErrorKind::unsafePath);
  }
}

}  // namespace
}  // namespace vlt::core
