#pragma once
// Semantic versions (2.0.0 syntax, read strictly) and their order.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace vlt::core {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers
};

// Three numeric parts without leading zeros, then an optional "-pre-release"
// and "+build"; no leading "v", no blanks.
std::optional<SemVer> parse_semver(std::string_view text);

// Major, minor and patch numerically; then the pre-release (none ranks above
// any); then the build metadata as the last tie-break.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

// The launcher-version gate of the catalogue and the build manifests. No
// minimum: success. Otherwise both texts must be semantic versions (badFormat
// "bad version {minimum}") and the running one must not be lower
// (launcherTooOld carrying the minimum).
[[nodiscard]] Status check_min_launcher_version(std::optional<std::string_view> minimum,
                                                std::string_view running);

}  // namespace vlt::core
