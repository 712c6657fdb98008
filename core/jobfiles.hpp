#pragma once
// The two records an install job leaves in a game's `.vlt` folder while it
// works: job.json (what is being installed, so the job can be resumed) and
// journal.json (the plan of one commit, so an interrupted commit can be undone).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/json.hpp"
#include "core/platform/dir.hpp"

namespace vlt::core {

struct JobState {
  std::string game_id;
  std::string channel;
  std::uint64_t target_build = 0;
  std::string target_version;
  std::string started_at;
  std::string phase;  // always "downloading": written once per job
  std::uint64_t download_total = 0;

  bool operator==(const JobState&) const = default;
};

struct JournalOp {
  std::string path;  // relative, "/"-separated, as in the manifest
  bool had_old = false;

  bool operator==(const JournalOp&) const = default;
};

struct Journal {
  std::uint64_t from_build = 0;
  std::uint64_t to_build = 0;
  std::string backup;  // relative to `.vlt`: "repair-backup" or "backup/{build}"
  std::vector<JournalOp> ops;
  std::vector<std::string> removed;

  bool operator==(const Journal&) const = default;
};

inline constexpr std::string_view kRepairBackup = "repair-backup";

// The only backup folders a journal may name: "repair-backup", or "backup/"
// followed by decimal digits. Anything else could send the commit's moves out
// of the game folder.
bool is_valid_journal_backup(std::string_view backup);

[[nodiscard]] json::JStatus read_json(json::Reader& r, JobState& s);
[[nodiscard]] json::JStatus read_json(json::Reader& r, JournalOp& op);
[[nodiscard]] json::JStatus read_json(json::Reader& r, Journal& j);
void write_json(json::Writer& w, const JobState& s);
void write_json(json::Writer& w, const JournalOp& op);
void write_json(json::Writer& w, const Journal& j);

// The bytes of job.json and journal.json: pretty, two-space indentation, no
// final line break.
std::string job_state_to_json(const JobState& state);
std::string journal_to_json(const Journal& journal);

// The game folder's `.vlt/job.json`, or nothing when it is missing, unreadable
// or not a valid record.
std::optional<JobState> read_job_state(const std::filesystem::path& game_dir);
// The same in an opened `.vlt`.
std::optional<JobState> read_job_state(const platform::Dir& vlt);

// Parses journal.json's bytes (no byte-order mark allowed). A fault gives
// badFormat "journal: {reader's message}".
[[nodiscard]] Result<Journal> parse_journal(std::string_view text);

}  // namespace vlt::core
