#pragma once
// What the launcher keeps inside a game folder: the `.vlt` folder and every
// record and folder in it, named in one place.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/crypto/sha256.hpp"

namespace vlt::core {

inline constexpr std::string_view kVltDirName = ".vlt";

// Names inside `.vlt`.
inline constexpr std::string_view kInstalledName = "installed.json";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kSignatureName = "manifest.json.sig";
inline constexpr std::string_view kPreviousManifestName = "previous-manifest.json";
inline constexpr std::string_view kJobStateName = "job.json";
inline constexpr std::string_view kJobManifestName = "job-manifest.json";
inline constexpr std::string_view kJobSignatureName = "job-manifest.json.sig";
// The new manifest while a job plans, before it becomes the job's copy.
inline constexpr std::string_view kJobManifestNextName = "job-manifest.json.next";
inline constexpr std::string_view kJournalName = "journal.json";
inline constexpr std::string_view kJournalRecordsName = "journal-records";
inline constexpr std::string_view kCacheName = "cache";
inline constexpr std::string_view kStagingName = "staging";
inline constexpr std::string_view kBackupName = "backup";
inline constexpr std::string_view kLockName = "lock";
// Held for a moment by a verify's stamp or a clean-up; a starting job waits it out.
inline constexpr std::string_view kBriefLockName = "brief.lock";

// The largest installed.json, job.json, settings.json or state.json read (a
// real one is a few KiB at most): a larger one is refused before it is read,
// so that a damaged or planted file cannot stall whoever reads the records
// (the snapshot, the start).
inline constexpr std::uint64_t kRecordMaxBytes = 1u << 20;
// The largest journal.json read. A commit journals one op per file of the new
// manifest and one line per removed file of the old, each shorter than the
// file's entry in its manifest, so no journal of two manifests within their
// 32 MiB limit comes near it (one of 100,000 files is some 15 MiB).
inline constexpr std::uint64_t kJournalMaxBytes = 64u << 20;

// The name of a chunk's file in a cache folder: "{hash}.zst".
std::string chunk_cache_name(const Digest& hash);

// The paths of one game folder's `.vlt`.
struct GameLayout {
  explicit GameLayout(std::filesystem::path game_dir);

  std::filesystem::path game;
  std::filesystem::path vlt;

  std::filesystem::path in_vlt(std::string_view name) const { return vlt / name; }
  std::filesystem::path installed() const { return in_vlt(kInstalledName); }
  std::filesystem::path manifest() const { return in_vlt(kManifestName); }
  std::filesystem::path signature() const { return in_vlt(kSignatureName); }
  std::filesystem::path previous_manifest() const { return in_vlt(kPreviousManifestName); }
  std::filesystem::path job_state() const { return in_vlt(kJobStateName); }
  std::filesystem::path job_manifest() const { return in_vlt(kJobManifestName); }
  std::filesystem::path job_signature() const { return in_vlt(kJobSignatureName); }
  std::filesystem::path journal() const { return in_vlt(kJournalName); }
  std::filesystem::path journal_records() const { return in_vlt(kJournalRecordsName); }
  std::filesystem::path cache() const { return in_vlt(kCacheName); }
  std::filesystem::path staging() const { return in_vlt(kStagingName); }
  // The folder of every kept build's backup, and a backup folder named by its
  // path relative to `.vlt` ("backup/41", "repair-backup").
  std::filesystem::path backups() const { return in_vlt(kBackupName); }
  std::filesystem::path backup(std::string_view relative) const {
    return vlt / std::filesystem::path(relative);
  }
  std::filesystem::path lock() const { return in_vlt(kLockName); }
};

}  // namespace vlt::core
