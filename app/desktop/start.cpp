/*
 * Reads the command line into launch flags, a terminal request and a list of unknown flags, and
 * gathers everything the launcher needs before logging runs into one App. load_app makes the data
 * folder, then loads settings and state, builds the Fetcher from the settings, and verifies the
 * cached catalogue against the trust keys, collecting notes as it goes. log_start_up runs once
 * logging is up: it logs those same notes and compares the resolved service address with the one
 * the Fetcher took.
 */
#include "app/desktop/start.hpp"

#include <algorithm>

#include "app/desktop/app_config.hpp"
#include "core/folders.hpp"
#include "core/log/log.hpp"
#include "core/net/fetch.hpp"
#include "core/platform/fs.hpp"

namespace vlt::app {
namespace fs = std::filesystem;

LaunchFlags parse_launch_flags(std::span<const std::string> args) {
  auto has = [&](std::string_view flag) { return std::ranges::find(args, flag) != args.end(); };
  LaunchFlags flags;
  flags.background_update = has("--background-update");
  // With both flags given, e.g. {"prog", "--minimized", "--background-update"}, the result is
  // background_update true and minimized false.
  flags.minimized = !flags.background_update && has("--minimized");
  return flags;
}

TerminalAsk terminal_ask(std::span<const std::string> args) {
  auto has = [&](std::string_view flag) { return std::ranges::find(args, flag) != args.end(); };
  // --help is checked first, so when both flags are given the answer is help.
  if (has("--help")) return TerminalAsk::help;
  if (has("--version")) return TerminalAsk::version;
  return TerminalAsk::none;
}

std::string launcher_usage() {
  return fmt::format(
      "Usage: veltrane-launcher [--minimized | --background-update]\n"
      "\n"
      "The {} installs, updates and starts the publisher's games.\n"
      "\n"
      "  --minimized          start in the tray (with the tray option on)\n"
      "  --background-update  run one update pass without a window, then exit\n"
      "  --help               show this text and exit\n"
      "  --version            show the version and exit\n"
      "\n"
      "Environment:\n"
      "  VLT_LAUNCHER_DATA_DIR  the data folder (settings, state, logs); by default\n"
      "                         $XDG_DATA_HOME/Veltrane/Launcher or "
      "~/.local/share/Veltrane/Launcher\n"
      "  VLT_LAUNCHER_BASE_URL  the update service's https address, in place of the setting\n"
      "\n"
      "The log filter is the logLevel setting in settings.json of the data folder\n"
      "(\"warn\", \"info\" or \"debug\"; read at start); the logs are in its logs folder.\n",
      kProductName);
}

std::vector<std::string> unknown_flags(std::span<const std::string> args) {
  static constexpr std::string_view kKnown[] = {"--background-update", "--minimized", "--help",
                                                "--version"};
  std::vector<std::string> out;
  // Starts at 1 to skip the program path. Any argument beginning with "-" that is not an exact
  // match counts, so "--minimized=1" and a lone "-" are reported, and a repeated one is reported
  // each time.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i].starts_with("-") && std::ranges::find(kKnown, args[i]) == std::end(kKnown))
      out.push_back(args[i]);
  return out;
}

std::optional<core::Catalog> load_cached_catalog(const fs::path& data_dir,
                                                 std::span<const core::TrustedKey> keys,
                                                 core::RecordNotes* notes) {
  // Both reads are always attempted. Files larger than the service may send
  // are not read: they could not verify.
  auto bytes =
      core::read_record_file(data_dir / "catalog-cache.json", core::kCatalogMaxBytes, notes);
  auto signature =
      core::read_record_file(data_dir / "catalog-cache.json.sig", core::kSignatureMaxBytes, notes);
  if (!bytes || !signature) return std::nullopt;
  // Any failure to parse or verify is dropped here, and the launcher starts with no cached
  // catalogue.
  auto catalog = core::parse_signed_catalog(*bytes, *signature, keys, 0);
  if (!catalog) return std::nullopt;
  return std::move(*catalog);
}

LauncherTrust compiled_in_trust() { return {core::load_trusted_keys(), {}, {}}; }

std::shared_ptr<App> load_app(const core::platform::Env& env, LauncherTrust trust,
                              core::RecordNotes* notes) {
  fs::path data_dir = core::launcher_data_dir(env);
  (void)core::platform::make_dirs(data_dir);
  core::Settings settings = core::load_settings(data_dir, env, notes);
  core::LauncherState state = core::load_launcher_state(data_dir / "state.json", notes);
  // Only the extra root certificates go into the Fetcher; the keys serve the catalogue check and
  // the App.
  core::Fetcher fetcher = core::build_fetcher(settings, env, trust.extra_root_certificates);
  std::optional<core::Catalog> catalog = load_cached_catalog(data_dir, trust.keys, notes);
  // trust.keys is moved only after load_cached_catalog has read it through the span; moving it
  // earlier would verify against an empty key list.
  return std::make_shared<App>(std::move(data_dir), std::move(trust.keys), std::move(settings),
                               std::move(state), std::move(catalog), std::move(fetcher));
}

void log_start_up(App& app, const core::platform::Env& env, const core::RecordNotes& notes) {
  log::info("vlt_launcher", "launcher {} starting ({})", kAppVersion, "UNSIGNED");
  for (const std::string& note : notes) log::warn("vlt_launcher", "{}", note);
  std::string base_url;
  {
    auto settings = app.settings.lock();
    base_url = settings->base_url;
  }
  const std::string resolved = core::resolve_base_url(base_url, env);
  const std::string used = app.fetcher.lock()->config.base_url;
  // A difference means the Fetcher refused the resolved address (a plain http one) and kept
  // another.
  if (resolved != used)
    log::warn("vlt_launcher",
              "update server {} refused (plain http is not allowed in this build); using {}",
              resolved, used);
}

}  // namespace vlt::app
