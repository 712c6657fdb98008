// The two commands that change the launcher's settings: the settings form's
// whole record, and the first-run consent with its eight choices.

#include "core/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "app/commands.hpp"
#include "app/consent.hpp"
#include "app/events.hpp"
#include "app/snapshot.hpp"
#include "core/log/log.hpp"
#include "core/timestamp.hpp"

namespace vlt::app {

// Each settings command decodes its arguments first, changes the shared settings under their lock,
// then saves the settings file, applies their effects and answers with a fresh snapshot.
// save_settings replaces the whole record with the form's but carries over the install id and the
// recorded consent acceptance. accept_consent stamps the consent version and time, copies the
// eight choices into their settings, and only then starts the background loop. Both commands are
// registered to run on a task.
core::json::JStatus read_json(core::json::Reader& r, ConsentChoices& c) {
  return r.read_record(
      "struct ConsentChoices",
      {core::json::req("checkOnOpen", c.check_on_open),
       core::json::req("backgroundDownload", c.background_download),
       core::json::req("tray", c.tray), core::json::req("startWithWindows", c.start_with_windows),
       core::json::req("updateWhenClosed", c.update_when_closed),
       core::json::req("offlineMode", c.offline_mode), core::json::req("analytics", c.analytics),
       core::json::req("crashReports", c.crash_reports)});
}

std::string consent_time_text(std::chrono::system_clock::time_point time) {
  return core::format_rfc3339_offset(time);
}

namespace {

constexpr std::string_view kTarget = "vlt_launcher::commands";
// The only accepted theme values; any other value stored by save_settings is replaced with "dark".
constexpr std::string_view kThemes[] = {"dark", "light", "system"};

CommandReply snapshot_reply(const AppHandle& h) {
  return reply_json(write_snapshot(build_snapshot(h)));
}

CommandReply save_settings(const AppHandle& h, const CommandArgs& args) {
  // Keys the form leaves out take the defaults of a fresh record.
  core::Settings decoded = core::default_settings(*h.env);
  // The form's keys are laid over the defaults, so a form with only "theme" keeps every other
  // default; a decode failure answers before the settings lock is taken.
  if (auto read = args.record_into("settings", decoded); !read) return read.error();
  // A games key longer than any game id names no game the launcher keeps:
  // refused as the game commands refuse such an id, before anything changes.
  for (const auto& [id, game] : decoded.games)
    if (auto refused = long_game_id(id)) return std::move(*refused);

  {
    auto settings = h.app->settings.lock();
    // The install id and consent acceptance are moved out before the record is overwritten and put
    // back after it, so the form can never change them; only accept_consent and its own commands
    // set them.
    std::string install_id = std::move(settings->install_id);
    const std::uint32_t accepted_version = settings->consent.accepted_version;
    std::optional<std::string> accepted_at = std::move(settings->consent.accepted_at);
    *settings = std::move(decoded);
    settings->install_id = std::move(install_id);
    settings->consent.accepted_version = accepted_version;
    settings->consent.accepted_at = std::move(accepted_at);
    // A theme such as "blue" or an empty string is not in kThemes and becomes "dark".
    if (std::ranges::find(kThemes, std::string_view(settings->theme)) == std::end(kThemes))
      settings->theme = "dark";
  }
  // Runs after the block has released the settings lock.
  save_settings_file(*h.app);
  h.hooks->apply_settings_effects(h);
  emit_state_changed(h);
  return snapshot_reply(h);
}

CommandReply accept_consent(const AppHandle& h, const CommandArgs& args) {
  auto choices = args.record<ConsentChoices>("choices");
  if (!choices) return choices.error();
  {
    auto s = h.app->settings.lock();
    // The consent version and its time are written together under one lock, so a saved record
    // never has one without the other.
    s->consent.accepted_version = kConsentVersion;
    s->consent.accepted_at = consent_time_text(std::chrono::system_clock::now());
    s->check_on_open = choices->check_on_open;
    s->background_download = choices->background_download;
    s->tray = choices->tray;
    s->start_with_windows = choices->start_with_windows;
    s->update_when_closed = choices->update_when_closed;
    s->offline_mode = choices->offline_mode;
    // Analytics and crash reports belong to the consent record; the other six choices are
    // top-level settings.
    s->consent.analytics = choices->analytics;
    s->consent.crash_reports = choices->crash_reports;
  }
  save_settings_file(*h.app);
  h.hooks->apply_settings_effects(h);
  log::info(kTarget, "first-run screen accepted (consent version {})", kConsentVersion);
  // Started only once the consent is saved and its effects are applied, so the loop first runs
  // with the player's choices.
  h.hooks->start_background_loop(h);
  return snapshot_reply(h);
}

}  // namespace

void register_settings_commands(Dispatcher& d) {
  d.add("save_settings", CommandMode::async, save_settings);
  d.add("accept_consent", CommandMode::async, accept_consent);
}

}  // namespace vlt::app
