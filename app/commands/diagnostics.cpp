// The diagnostics report the player copies into a problem report: versions,
// the main settings, each game's state and the end of the newest log, cleaned
// of the user's folder and name and of key-like and mail-like tokens.

#include "core/diagnostics.hpp"

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/engine_context.hpp"
#include "app/snapshot.hpp"
#include "core/folders.hpp"
#include "core/json/json.hpp"
#include "core/ops/probes.hpp"
#include "core/text.hpp"

namespace vlt::app {
namespace {

// The optional forms of the report: None, or Some(value), text quoted.
std::string text_form(std::string_view s) { return core::quote_text(s); }
// Renders a present value as Some(...) using the given formatter, and an absent one as None.
// text_form passed as the formatter quotes the inner text through core::quote_text.
template <typename T, typename F>
std::string optional_form(const std::optional<T>& value, F&& form) {
  return value ? fmt::format("Some({})", form(*value)) : std::string("None");
}

// Builds one newline-ended line per game with the nested optionals inlined. The job appears as
// (kind, Some(error kind)), (kind, None), or None when there is no job.
std::string game_line(const GameView& v) {
  const std::string installed = optional_form(v.installed, [](const core::InstalledState& s) {
    return fmt::format("({}, {}, {})", s.build_id, text_form(s.channel), text_form(s.version));
  });
  const std::string latest = optional_form(
      v.latest, [](const core::ChannelInfo& c) { return fmt::format("{}", c.latest_build); });
  const std::string job = optional_form(v.job, [](const JobView& j) {
    return fmt::format(
        "({}, {})", text_form(j.kind),
        optional_form(j.error, [](const core::ErrorInfo& e) { return text_form(e.kind); }));
  });
  return fmt::format(
      "{}: status {}, channel {}, installed {}, latest {}, job {}, prereq missing {}\n", v.entry.id,
      game_status_text(v.status), v.channel, installed, latest, job,
      optional_form(v.prereq_missing, text_form));
}

std::string section(std::string_view title, std::string_view body) {
  return fmt::format("\n== {}\n{}\n", title, body);
}

std::string flag(bool b) { return b ? "true" : "false"; }

// The snapshot and a copy of the settings are taken up front. The report is then formatted from
// these values.
CommandReply diagnostics(const AppHandle& h, const CommandArgs&) {
  const Snapshot snap = build_snapshot(h);
  // The settings are copied out of the locked value, so the report is formatted from that copy.
  const core::Settings settings = *h.app->settings.lock();

  std::string games;
  for (const auto& view : snap.games) games += game_line(view);
  const std::string catalog =
      fmt::format("loaded {}, error {}, last check {}", flag(snap.catalog_loaded),
                  optional_form(snap.catalog_error,
                                [](const core::ErrorInfo& e) { return text_form(e.message); }),
                  optional_form(snap.last_check_at, text_form));

  std::string report = "Veltrane launcher diagnostics\n";
  report += fmt::format("Launcher version: {}\n", snap.version);
  report += fmt::format("OS: {}\n", os_description());
  report += fmt::format(
      "Offline mode: {}  Check on open: {}  Background: {}  Metered pause: {}  Bandwidth limit: "
      "{}\n",
      flag(settings.offline_mode), flag(settings.check_on_open), flag(settings.background_download),
      flag(settings.pause_on_metered), settings.bandwidth_limit);
  // The metered state is probed at the time of the report, not taken from the settings.
  report += fmt::format("Metered now: {}\n", flag(core::is_metered_connection(*h.env)));
  report += fmt::format("Library: {}\n", settings.library_dir);
  // Shows the resolved server address from resolve_base_url, not the raw stored setting.
  report += fmt::format("Update server: {}\n", core::resolve_base_url(settings.base_url, *h.env));
  for (const auto& [id, game] : settings.games)
    report += fmt::format("Game {}: channel {} auto-update {}\n", id, game.channel,
                          flag(game.auto_update));
  report += section("Games", games);
  report += section("Catalog", catalog);
  report += section("Build", fmt::format("{} {}", snap.version, snap.build_label));
  // Holds whatever core::read_log_tail returns for the logs folder under data_dir.
  report += section("Recent log", core::read_log_tail(h.app->data_dir / "logs"));

  std::string json;
  // Redaction runs over the whole finished report, including the log tail and the folder paths.
  // The result is escaped into one JSON string, so the reply is a string value rather than an
  // object.
  core::json::append_escaped(json, core::redact_report(report, *h.env));
  return reply_json(std::move(json));
}

}  // namespace

void register_diagnostics_commands(Dispatcher& d) {
  // Registered as sync, so it runs on the calling thread and replies before handle() returns.
  d.add("diagnostics", CommandMode::sync, diagnostics);
}

}  // namespace vlt::app
