/*
 * Checks the glob matcher behind preserve sets and build_preserve_set, which compiles two lists of
 * globs into one set and leaves out any glob that fails to compile. Matching ignores case, also
 * beyond ASCII, and treats a backslash in pattern or path as a slash.
 */
#include "core/ops/preserve.hpp"

#include <gtest/gtest.h>

namespace vlt::core {
namespace {

TEST(GlobTest, MatchTable) {
  struct Case {
    const char* glob;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"Ironmarch/Saved/**", "ironmarch\\saved\\profile\\slot1.sav", true},
      {"Ironmarch/Saved/**", "Ironmarch/Saved/x", true},
      {"Ironmarch/Saved/**", "Ironmarch/Saved", false},
      {"Ironmarch\\Saved\\*", "ironmarch/saved/a/b", true},  // "*" spans folders
      {"saves/*.sav", "saves/deep/one.sav", true},
      {"saves/*.sav", "saves/one.save", false},
      {"**/config.ini", "config.ini", true},
      {"**/config.ini", "a/b/config.ini", true},
      {"**/config.ini", "a/b/xconfig.ini", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"**", "anything/at/all", true},
      {"x**", "x/y", true},
      {"file?.txt", "file1.txt", true},
      {"a?b", "a/b", true},  // "?" matches the separator
      {"file?.txt", "file.txt", false},
      {"slot[0-9].sav", "slot7.sav", true},
      {"slot[0-9].sav", "slotx.sav", false},
      {"slot[!0-9].sav", "slotx.sav", true},
      {"slot[!0-9].sav", "slot7.sav", false},
      {"[A-C]x", "bx", true},  // classes ignore case too
      {"[]]x", "]x", true},    // a leading "]" is a member
      {"[a-]x", "-x", true},
      {"{Saved,Config}/**", "config/user.ini", true},
      {"{Saved,Config}/**", "logs/x", false},
      {"{a,b{c,d}}.txt", "bd.txt", true},
      {"{,pre}fix", "fix", true},
      {"{**/a,b}", "x/y/a", true},
      {"cfg,old", "cfg,old", true},  // a comma outside braces is itself
      {"stray}", "stray}", true},
      {"Ä*", "äpfel", true},  // case beyond ASCII
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.glob);
    ASSERT_TRUE(g) << c.glob;
    EXPECT_EQ(g->matches(c.path), c.match) << c.glob << " vs " << c.path;
  }
}

TEST(GlobTest, TextsThatDoNotParse) {
  // Each is an unclosed class or brace, or a range running backwards.
  for (const char* bad : {"Saved/[abc", "[", "[!]", "a{b,c", "{", "[z-a]"})
    EXPECT_FALSE(Glob::compile(bad)) << bad;
}

TEST(GlobTest, PathologicalPatternStaysLinear) {
  // Against 5000 'a' with no 'b', a matcher that tried every split among the stars would not end
  // in usable time; the test expects a plain false.
  auto g = Glob::compile("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->matches(std::string(5000, 'a')));
}

TEST(PreserveSetTest, BrokenGlobsAreLeftOutTheRestCount) {
  const auto set = build_preserve_set({"Ironmarch/Saved/**", "Saved/[abc"}, {"*.cfg"});
  // Two globs count: the first list's valid one and "*.cfg"; "Saved/[abc" is left out.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.matches("ironmarch\\saved\\profile\\slot1.sav"));
  EXPECT_TRUE(set.matches("bin/user.CFG"));
  EXPECT_FALSE(set.matches("bin/game"));
  EXPECT_FALSE(build_preserve_set({}, {}).matches("anything"));
  // A glob left out matches nothing, not even its own text.
  EXPECT_FALSE(build_preserve_set({"["}, {}).matches("["));
}

}  // namespace
}  // namespace vlt::core
