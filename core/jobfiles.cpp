/*
 * Serializes job.json and journal.json through shared field tables and reads them back. Reading
 * job.json is forgiving: every failure, whether a missing folder, an unreadable file, an oversized
 * file or bad JSON, gives an empty result, so a damaged record simply means there is no job to
 * resume. Parsing journal.json reports faults as badFormat, and the journal's "backup" value is
 * checked while it is parsed, so a Journal that parses names only an accepted backup folder.
 */
#include "core/jobfiles.hpp"

#include <fmt/format.h>

#include "core/layout.hpp"
#include "core/ops/game_dir.hpp"
#include "core/platform/fs.hpp"
#include "core/text.hpp"

namespace vlt::core {

// Accepts exactly "repair-backup", or "backup/" followed by one or more ASCII digits. "backup/12"
// and "backup/007" pass, while "backup/", "backup/1a" and "backup/../x" fail.
bool is_valid_journal_backup(std::string_view backup) {
  if (backup == kRepairBackup) return true;
  constexpr std::string_view kPrefix = "backup/";
  if (!backup.starts_with(kPrefix) || backup.size() == kPrefix.size()) return false;
  for (char c : backup.substr(kPrefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

using json::Need;

constexpr auto kJobStateFields = [](auto& s, auto&& field) {
  field("gameId", s.game_id, Need::required);
  field("channel", s.channel, Need::required);
  field("targetBuild", s.target_build, Need::required);
  field("targetVersion", s.target_version, Need::required);
  field("startedAt", s.started_at, Need::required);
  field("phase", s.phase, Need::required);
  field("downloadTotal", s.download_total, Need::required);
};

constexpr auto kJournalOpFields = [](auto& op, auto&& field) {
  field("path", op.path, Need::required);
  field("hadOld", op.had_old, Need::required);
};

// Returns an empty string for an accepted value, and a message otherwise. The journal table
// attaches this check to "backup", so a rejected value stops the read with that message.
std::string backup_problem(const std::string& backup) {
  if (is_valid_journal_backup(backup)) return {};
  return fmt::format(
      "invalid value: string {}, expected \"repair-backup\" or \"backup/\" followed by digits",
      quote_text(backup));
}

// Every journal key is required. An empty "ops" or "removed" array is allowed, but the key itself
// must be present.
constexpr auto kJournalFields = [](auto& j, auto&& field) {
  field("fromBuild", j.from_build, Need::required);
  field("toBuild", j.to_build, Need::required);
  field("backup", j.backup, Need::required, backup_problem);
  field("ops", j.ops, Need::required);
  field("removed", j.removed, Need::required);
};

}  // namespace

json::JStatus read_json(json::Reader& r, JobState& s) {
  return json::read_fields(r, "struct JobState", s, kJobStateFields);
}

json::JStatus read_json(json::Reader& r, JournalOp& op) {
  return json::read_fields(r, "struct JournalOp", op, kJournalOpFields);
}

json::JStatus read_json(json::Reader& r, Journal& j) {
  return json::read_fields(r, "struct Journal", j, kJournalFields);
}

void write_json(json::Writer& w, const JobState& s) { json::write_fields(w, s, kJobStateFields); }

void write_json(json::Writer& w, const JournalOp& op) {
  json::write_fields(w, op, kJournalOpFields);
}

void write_json(json::Writer& w, const Journal& j) { json::write_fields(w, j, kJournalFields); }

std::string job_state_to_json(const JobState& state) { return json::to_json(state, true); }

std::string journal_to_json(const Journal& journal) { return json::to_json(journal, true); }

// Both an error and an absent game folder from find_game_folder give an empty result.
std::optional<JobState> read_job_state(const std::filesystem::path& game_dir) {
  auto game = find_game_folder(game_dir);
  if (!game || !*game) return std::nullopt;
  return read_job_state((*game)->vlt);
}

std::optional<JobState> read_job_state(const platform::Dir& vlt) {
  // One larger than any real record is as invalid as one that does not parse.
  auto text = vlt.read_file(kJobStateName, kRecordMaxBytes);
  // A read failure and a file over kRecordMaxBytes both give an empty result, the same as a record
  // that does not parse.
  if (!text) return std::nullopt;
  auto parsed = json::parse_document<JobState>(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Result<Journal> parse_journal(std::string_view text) {
  auto parsed = json::parse_document<Journal>(text);
  if (!parsed)
    return fail(ErrorKind::badFormat, fmt::format("journal: {}", parsed.error().to_string()));
  return std::move(*parsed);
}

}  // namespace vlt::core
