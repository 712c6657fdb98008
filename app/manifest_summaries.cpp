#include "app/manifest_summaries.hpp"

#include <fcntl.h>
#include <time.h>

#include <utility>

#include "core/installed.hpp"
#include "core/layout.hpp"

namespace vlt::app {
namespace {

// Longer than the coarsest time stamps of a file system a game may live on
// (two seconds on FAT) and than the lag of the kernel's coarse clock.
constexpr std::int64_t kSettleNs = 3'000'000'000;

std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t wall_clock_ns_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

}  // namespace

ManifestSummaries::ManifestSummaries(std::function<std::int64_t()> wall_clock_ns)
    : wall_clock_ns_(wall_clock_ns ? std::move(wall_clock_ns)
                                   : std::function<std::int64_t()>(wall_clock_ns_now)) {}

ManifestSummaries::Identity ManifestSummaries::identity_of(const struct stat& st) {
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::int64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

std::optional<ManifestSummary> ManifestSummaries::read(const std::string& game_id,
                                                       const core::platform::Dir& vlt) {
  auto file = vlt.open_file(core::kManifestName, O_RDONLY);
  struct stat before {};
  if (!file || ::fstat(file->get(), &before) != 0) {
    std::lock_guard lock(mutex_);
    entries_.erase(game_id);
    return std::nullopt;
  }
  const Identity identity = identity_of(before);
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(game_id);
        it != entries_.end() && it->second.settled && it->second.identity == identity)
      return it->second.summary;
  }

  // Read from the file whose identity was taken, without any lock held.
  const std::int64_t began = wall_clock_ns_();
  std::optional<ManifestSummary> summary;
  bool lasting = true;  // a file that does not parse stays so; a failed read may not
  if (auto manifest = core::read_installed_manifest(file->get()); manifest)
    summary = ManifestSummary{std::move(manifest->release_notes), std::move(manifest->requires_)};
  else
    lasting = manifest.error().kind() == core::ErrorKind::badFormat ||
              manifest.error().kind() == core::ErrorKind::schemaTooNew;
  struct stat after {};
  const bool unchanged = ::fstat(file->get(), &after) == 0 && identity_of(after) == identity;

  std::lock_guard lock(mutex_);
  ++reads_;
  if (unchanged && lasting)
    entries_.insert_or_assign(game_id,
                              Entry{identity, began - identity.ctime_ns >= kSettleNs, summary});
  else
    entries_.erase(game_id);  // written while being read, or not read: read again next time
  return summary;
}

std::uint64_t ManifestSummaries::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace vlt::app
