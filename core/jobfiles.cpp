#include "core/jobfiles.hpp"

#include <fmt/format.h>

#include "core/platform/fs.hpp"
#include "core/text.hpp"

namespace vlt::core {

bool is_valid_journal_backup(std::string_view backup) {
  if (backup == kRepairBackup) return true;
  constexpr std::string_view kPrefix = "backup/";
  if (!backup.starts_with(kPrefix) || backup.size() == kPrefix.size()) return false;
  for (char c : backup.substr(kPrefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

json::JStatus read_json(json::Reader& r, JobState& s) {
  return r.read_record("struct JobState", {json::req("gameId", s.game_id),
                                           json::req("channel", s.channel),
                                           json::req("targetBuild", s.target_build),
                                           json::req("targetVersion", s.target_version),
                                           json::req("startedAt", s.started_at),
                                           json::req("phase", s.phase),
                                           json::req("downloadTotal", s.download_total)});
}

json::JStatus read_json(json::Reader& r, JournalOp& op) {
  return r.read_record("struct JournalOp",
                       {json::req("path", op.path), json::req("hadOld", op.had_old)});
}

json::JStatus read_json(json::Reader& r, Journal& j) {
  auto backup = json::custom("backup", true, [&j](json::Reader& r) -> json::JStatus {
    if (auto ok = r.read(j.backup); !ok) return ok;
    if (!is_valid_journal_backup(j.backup))
      return std::unexpected(r.error(fmt::format(
          "invalid value: string {}, expected \"repair-backup\" or \"backup/\" followed by digits",
          quote_text(j.backup))));
    return {};
  });
  return r.read_record("struct Journal",
                       {json::req("fromBuild", j.from_build), json::req("toBuild", j.to_build),
                        std::move(backup), json::req("ops", j.ops),
                        json::req("removed", j.removed)});
}

void write_json(json::Writer& w, const JobState& s) {
  w.begin_object();
  w.field("gameId", s.game_id);
  w.field("channel", s.channel);
  w.field("targetBuild", s.target_build);
  w.field("targetVersion", s.target_version);
  w.field("startedAt", s.started_at);
  w.field("phase", s.phase);
  w.field("downloadTotal", s.download_total);
  w.end_object();
}

void write_json(json::Writer& w, const JournalOp& op) {
  w.begin_object();
  w.field("path", op.path);
  w.field("hadOld", op.had_old);
  w.end_object();
}

void write_json(json::Writer& w, const Journal& j) {
  w.begin_object();
  w.field("fromBuild", j.from_build);
  w.field("toBuild", j.to_build);
  w.field("backup", j.backup);
  w.field("ops", j.ops);
  w.field("removed", j.removed);
  w.end_object();
}

std::string job_state_to_json(const JobState& state) { return json::to_json(state, true); }

std::string journal_to_json(const Journal& journal) { return json::to_json(journal, true); }

std::optional<JobState> read_job_state(const std::filesystem::path& game_dir) {
  auto text = platform::read_file(game_dir / ".vlt" / "job.json");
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
