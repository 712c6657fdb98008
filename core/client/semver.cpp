/*
 * Parses semantic version text into SemVer and orders two versions, and check_min_launcher_version
 * combines the two into the launcher gate. parse_semver peels off "+build" and then "-pre" before
 * splitting the three numbers, leaving all character checks to number, split and identifier_chars.
 * compare_semver falls through to compare_identifiers, which compares numeric identifiers by value
 * through compare_digits.
 */
#include "core/client/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace vlt::core {
namespace {

// Empty text is not a number, so an empty part such as the middle of "1..3" fails here.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Rejects leading zeros such as "01" and anything above the uint64 range. Before each step n must
// satisfy n*10+d <= max, so "18446744073709551616" returns nullopt instead of wrapping.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Always yields at least one part and keeps empty parts: "" gives one empty part, and "a." gives
// "a" and "". The callers then reject the empty ones.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Digit strings compared by value without overflow: leading zeros stripped,
// then by length, then byte by byte.
std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  const auto sa = strip(a), sb = strip(b);
  if (auto c = sa.size() <=> sb.size(); c != 0) return c;
  if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
  // Reached only when the values are equal; the text with more leading zeros ranks higher, which
  // keeps the order strict.
  return a.size() <=> b.size();
}

// Identifier lists: numeric below alphanumeric, numbers by value, text by
// bytes; a list that is a prefix of the other ranks lower.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb)
      c = compare_digits(a[i], b[i]);
    else if (na != nb)
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = a[i].compare(b[i]) <=> 0;
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core_part = text;
  std::optional<std::string_view> pre, build;
  // '+' is split off first, so a dash inside the build metadata stays there: "1.2.3-rc.1+b-5"
  // gives pre ["rc","1"] and build ["b-5"].
  if (const auto plus = core_part.find('+'); plus != std::string_view::npos) {
    build = core_part.substr(plus + 1);
    core_part = core_part.substr(0, plus);
  }
  if (const auto dash = core_part.find('-'); dash != std::string_view::npos) {
    pre = core_part.substr(dash + 1);
    core_part = core_part.substr(0, dash);
  }
  const auto nums = split(core_part, '.');
  if (nums.size() != 3) return std::nullopt;
  auto major = number(nums[0]), minor = number(nums[1]), patch = number(nums[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (pre) {
    for (auto id : split(*pre, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      // Numeric identifiers have no leading zeros (and are compared by value).
      if (all_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  if (build) {
    // Build identifiers may keep leading zeros; only the character set is checked.
    for (auto id : split(*build, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      v.build.emplace_back(id);
    }
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release ranks above one with it, so 1.0.0 is above 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Build metadata breaks any remaining tie, so 1.0.0+a and 1.0.0+b do not compare equal here.
  return compare_identifiers(a.build, b.build);
}

Status check_min_launcher_version(std::optional<std::string_view> minimum,
                                  std::string_view running) {
  if (!minimum) return {};
  const auto min = parse_semver(*minimum);
  const auto run = parse_semver(running);
  // The message names the minimum even when it is the running version that failed to parse.
  if (!min || !run) return fail(ErrorKind::badFormat, fmt::format("bad version {}", *minimum));
  // Equal versions pass. For example, running 1.4.0 against a minimum of 1.4.0-rc.1 passes because
  // the release ranks higher.
  if (compare_semver(*run, *min) < 0) return fail(ErrorKind::launcherTooOld, std::string(*minimum));
  return {};
}

}  // namespace vlt::core
