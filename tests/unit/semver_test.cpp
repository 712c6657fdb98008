/*
 * Checks the semantic-version parser, its ordering and the minimum-version gate. parse_semver must
 * accept only a strict major.minor.patch with optional dot-separated pre-release and build parts,
 * compare_semver must order every pair as the ascending list does, and check_min_launcher_version
 * compares a running version against an optional minimum and says why it refuses.
 */
#include "core/client/semver.hpp"

#include <gtest/gtest.h>

namespace vlt::core {
namespace {

TEST(SemVerTest, StrictSyntax) {
  for (const char* good : {"0.1.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                           "1.0.0-x.7.z.92", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
                           "1.0.0+21AF26D3---117B344092BD", "1.0.0+001", "1.0.0-x-y"})
    EXPECT_TRUE(parse_semver(good).has_value()) << good;
  // Rejected: missing or extra numeric parts, a leading v or blanks, leading zeros in numbers or
  // numeric pre-release ids, empty or doubled identifiers, characters outside letters, digits and
  // hyphen, a second plus, non-ASCII text, and a major one past the largest 64-bit unsigned value.
  for (const char* bad : {"0.1", "v0.1.3", " 0.1.3", "0.1.3 ", "01.1.3", "0.01.3", "0.1.03",
                          "0.1.3-", "0.1.3+", "0.1.3-01", "0.1.3-a..b", "0.1.3-a_b", "0.1.3+a+b",
                          "0.1.3.4", "", "a.b.c", "18446744073709551616.0.0", "1.0.0-é"})
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
}

// Build metadata breaks ties here: 1.0.0 ranks below 1.0.0+1, and numeric build ids order by
// value, so +2 precedes +10, with numeric ids ranking before alphanumeric ones.
TEST(SemVerTest, PrecedenceIncludingTheBuildTieBreak) {
  const std::vector<std::string> ascending = {"0.9.99",
                                              "1.0.0-0",
                                              "1.0.0-9",
                                              "1.0.0-10",
                                              "1.0.0-alpha",
                                              "1.0.0-alpha.1",
                                              "1.0.0-alpha.beta",
                                              "1.0.0-beta",
                                              "1.0.0-beta.2",
                                              "1.0.0-beta.11",
                                              "1.0.0-rc.1",
                                              "1.0.0",
                                              "1.0.0+1",
                                              "1.0.0+2",
                                              "1.0.0+10",
                                              "1.0.0+a",
                                              "1.0.1",
                                              "1.1.0",
                                              "2.0.0",
                                              "18446744073709551615.0.0"};
  // Every ordered pair is compared, each version with itself included, so the expected result is
  // just the order of the two indexes: i <=> j gives less, equal or greater.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const auto a = parse_semver(ascending[i]), b = parse_semver(ascending[j]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(compare_semver(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(MinLauncherVersionTest, RunningVersionAgainstTheMinimum) {
  struct Case {
    std::optional<std::string> minimum;
    std::optional<CoreError> error;
  };
  // The running version is 0.1.3. No minimum passes, and so does any minimum at or below it
  // (0.1.3-beta ranks below 0.1.3). A higher minimum fails with launcherTooOld carrying the
  // minimum's text, and an unparsable one fails with badFormat.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"0.1.3", std::nullopt},
      {"0.1.2", std::nullopt},
      {"0.1.3-beta", std::nullopt},
      {"0.0.99", std::nullopt},
      {"0.1.4", CoreError(ErrorKind::launcherTooOld, "0.1.4")},
      {"0.2.0-alpha", CoreError(ErrorKind::launcherTooOld, "0.2.0-alpha")},
      {"1.0.0", CoreError(ErrorKind::launcherTooOld, "1.0.0")},
      // The build metadata breaks the tie last: 0.1.3 ranks below 0.1.3+b.
      {"0.1.3+b", CoreError(ErrorKind::launcherTooOld, "0.1.3+b")},
      {"0.1", CoreError(ErrorKind::badFormat, "bad version 0.1")},
      {"v0.1.3", CoreError(ErrorKind::badFormat, "bad version v0.1.3")},
      {"", CoreError(ErrorKind::badFormat, "bad version ")},
  };
  for (const auto& c : cases) {
    auto r = check_min_launcher_version(c.minimum, "0.1.3");
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.minimum.value_or("(none)");
    } else {
      ASSERT_FALSE(r.has_value()) << *c.minimum;
      EXPECT_EQ(r.error(), *c.error);
    }
  }
  // A running version that does not parse also fails with badFormat, and the expected text names
  // the minimum, 0.1.0.
  EXPECT_EQ(check_min_launcher_version("0.1.0", "0.1").error(),
            CoreError(ErrorKind::badFormat, "bad version 0.1.0"));
}

}  // namespace
}  // namespace vlt::core
