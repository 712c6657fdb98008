#pragma once
// What the snapshot shows of each installed build's manifest (its release
// notes and the runtimes it needs), kept in memory and read again only when
// manifest.json changed: a large game's manifest takes a good part of a
// second to parse, and the snapshot is built every few seconds and after
// every change, on the window thread.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/formats/manifest.hpp"
#include "core/platform/dir.hpp"

namespace vlt::app {

struct ManifestSummary {
  std::vector<std::string> release_notes;
  core::Requires requires_;

  bool operator==(const ManifestSummary&) const = default;
};

class ManifestSummaries {
 public:
  // `wall_clock_ns`: the time of day in nanoseconds, as file time stamps
  // count it; the system's by default (tests pass their own).
  explicit ManifestSummaries(std::function<std::int64_t()> wall_clock_ns = {});

  // The summary of manifest.json in the game's opened `.vlt`, or nothing
  // when the file cannot be read or does not parse (as read_installed_state
  // would fail). Never serves a summary of a file that changed since it was
  // read.
  std::optional<ManifestSummary> read(const std::string& game_id, const core::platform::Dir& vlt);

  // How many times a manifest was read and parsed (for tests).
  std::uint64_t reads() const;

 private:
  // What tells one state of the file from another: it is replaced by a
  // rename (a new inode) and any write in place changes its change time.
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Entry {
    Identity identity;
    // A file changed within the time stamps' resolution of its reading
    // could change again with the same time stamps: such an entry is read
    // again until a reading begins well after its last change.
    bool settled = false;
    std::optional<ManifestSummary> summary;
  };

  static Identity identity_of(const struct stat& st);

  std::function<std::int64_t()> wall_clock_ns_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t reads_ = 0;
};

}  // namespace vlt::app
