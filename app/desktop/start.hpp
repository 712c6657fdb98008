#pragma once
// The headless steps of the launcher's start: the flags, the loads before
// logging, the cached catalogue, the lines logged once logging runs.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "core/crypto/signature.hpp"
#include "core/formats/catalog.hpp"
#include "core/platform/env.hpp"

namespace vlt::app {

// Exit code of a start that cannot set up its log or its configuration.
inline constexpr int kFatalStartExitCode = 101;

// Each flag is matched exactly, case and all, against whole arguments,
// the first (the program path) included.
struct LaunchFlags {
  bool background_update = false;  // the headless update run; wins over the other
  bool minimized = false;
};
LaunchFlags parse_launch_flags(std::span<const std::string> args);

// What a person at a terminal asks for, before anything else happens.
enum class TerminalAsk { none, help, version };
TerminalAsk terminal_ask(std::span<const std::string> args);
// The usage text of --help.
std::string launcher_usage();
// The arguments after the program path that look like flags the launcher
// does not take (they are named on the error stream and ignored).
std::vector<std::string> unknown_flags(std::span<const std::string> args);

// catalog-cache.json and its .sig from the data folder, verified with the
// sequence floor 0; nothing when either is missing or anything fails. Neither
// read waits on what stands at the name (core::read_record_file).
std::optional<core::Catalog> load_cached_catalog(const std::filesystem::path& data_dir,
                                                 std::span<const core::TrustedKey> keys,
                                                 core::RecordNotes* notes = nullptr);

// What the launcher trusts: the program's compiled-in keys and roots, or a
// test program's own service's, handed in through the API (never through a
// setting or the environment).
struct LauncherTrust {
  std::vector<core::TrustedKey> keys;
  // PEM certificates trusted besides the compiled-in roots.
  std::string extra_root_certificates;
  // The minisign key launcher updates are signed with; empty: the compiled-in one.
  std::string updater_public_key;
};
LauncherTrust compiled_in_trust();

// The data folder (made with its parents; a failure is ignored), the
// settings, the state, the Fetcher, the keys and the cached catalogue, as one
// App. Nothing of this is logged: logging does not run yet. A record left
// unread because something other than a regular file stands at its name is
// named in `notes`, for log_start_up.
std::shared_ptr<App> load_app(const core::platform::Env& env, LauncherTrust trust,
                              core::RecordNotes* notes = nullptr);

// The start-up line, a warning for each of the start's record notes, then
// the warning when the Fetcher fell back from the resolved service address to
// the built-in one.
void log_start_up(App& app, const core::platform::Env& env = core::platform::process_env(),
                  const core::RecordNotes& notes = {});

}  // namespace vlt::app
