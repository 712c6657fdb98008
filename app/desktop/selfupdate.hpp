#pragma once
// The launcher's own updates: a release feed on the update service, a signed
// installer package held in memory once verified, and its installation on
// request or at exit.
//
// What the release side must publish
// ----------------------------------
// Feed: GET {base URL without trailing "/"}/launcher/{channel}/latest.json,
// the channel percent-encoded as one path segment. HTTP 204 means "nothing
// offered"; any other status but 200 is a failed check. The 200 body is JSON:
//
//   { "version": "0.2.0",                  semantic version, offered only when
//                                          higher than the running one
//     "notes": "…", "pub_date": "…",       optional texts
//     "platforms": { "linux-x86_64": { "url": "https://…", "signature": "…" } } }
//
// or "url" and "signature" at the top level instead of "platforms".
// "url" is the package address (https only, redirects too); "signature" is
// the base64 (standard alphabet, padded) of the package's whole minisign
// signature file:
//
//   untrusted comment: <any text>
//   <base64 of "ED" ‖ key id (8 bytes) ‖ Ed25519 signature of BLAKE2b-512(package)>
//   trusted comment: <any text>
//   <base64 of the Ed25519 signature of (the 64 signature bytes above ‖ the trusted comment text)>
//
// i.e. what `minisign -S` writes by default (pre-hashed); the legacy "Ed"
// form is refused. The key is the minisign public key (base64 of "Ed" ‖ key
// id ‖ 32 key bytes), compiled in from the CMake cache value
// VLT_UPDATER_PUBLIC_KEY; a build without it refuses every package.
//
// Package: one self-contained installer program for Linux x86-64 (an ELF
// executable or a script with a "#!" line), at most 512 MiB. The launcher
// writes it to a new private folder (mode 0700) in its data folder and starts
// it as `<file> --passive` (progress shown, no questions; installs only) or,
// for "Restart to update", `<file> --passive --start` (starts the new launcher
// once installed), in a session of its own with standard input and output on
// /dev/null, after releasing its single-instance guard, then ends with exit
// code 0. The installer removes nothing of the data folder but may delete its
// own folder ("launcher-update-*") when done; when it cannot be written or
// started, the launcher removes that folder itself, and a later start removes
// any such folder that no running installer runs from.
//
// The installer outlives the launcher into a logout, which sends every
// process of the session SIGTERM, then SIGHUP: it finishes its install
// whatever SIGTERM, SIGHUP or SIGINT it gets, and writes the program under a
// partial name (".veltrane-launcher.*" in the program folder) while it holds
// the program folder locked with flock(2); a start removes the partial files
// of installs that were cut (SIGKILL) once that lock is free. With --start it
// passes that lock to the launcher it starts: the locked descriptor, its
// number in VLT_INSTALL_LOCK_FD (below).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/ports.hpp"
#include "core/platform/env.hpp"
#include "core/platform/io.hpp"

namespace vlt::app {

inline constexpr std::string_view kUpdaterPlatformKey = "linux-x86_64";

// Starts of the launcher held while an installer is started.
struct WaitingStarts {
  bool any = false;
  // Tells them whether the installer (which starts the new launcher) started.
  std::function<void(bool started)> answer;
};

struct SelfUpdateConfig {
  // The minisign public key: its base64 line, or the whole key file.
  std::string public_key;
  std::string platform_key{kUpdaterPlatformKey};
  std::string running_version;
  std::uint64_t max_feed_bytes = 1u << 20;
  // The package is held in memory until it is installed.
  std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
  // The shell's exit clean-up (single-instance guard, tray); run right before
  // the installer starts.
  std::function<void()> exit_cleanup;
  // Takes back what exit_cleanup gave up when the installer then cannot be
  // started, so the launcher runs on as before.
  std::function<void()> restore_after_failed_start;
  // Run right before exit_cleanup: takes the starts of the launcher that came
  // while this one was ending and no longer answered them (the main loop has
  // stopped). When any came, the installer also starts the new launcher,
  // and the starts are told so once it has started (told to try again when
  // it has not).
  std::function<WaitingStarts()> take_waiting_starts;
  // Ends the process (drained log, given exit code); tests record instead.
  std::function<void(int)> end_process;
};

// The compiled-in key and version; the clean-up and the end are the caller's.
SelfUpdateConfig default_self_update_config();

// "{base without trailing slashes}/launcher/{channel}/latest.json", the
// channel percent-encoded as one path segment.
std::string launcher_feed_url(std::string_view base_url, std::string_view channel);

// Checks a minisign signature file (pre-hashed form) over `data` against the
// public key, the trusted comment included. The error is a plain text.
std::expected<void, std::string> verify_minisign(std::string_view public_key, std::string_view data,
                                                 std::string_view signature_file);

// Reads the feed and, when a newer launcher is offered, downloads and checks
// its package into App.launcher_update. Does nothing in offline mode or
// before consent. Blocks the calling thread.
std::expected<void, std::string> fetch_launcher_update(const AppHandle& handle,
                                                       const SelfUpdateConfig& config);

// Installs the ready update unless a game job is active and starts the new
// launcher; on success the process ends through config.end_process(0).
std::expected<void, std::string> apply_launcher_update(const AppHandle& handle,
                                                       const SelfUpdateConfig& config);

// The name start of the installer's private folders in the data folder.
inline constexpr std::string_view kInstallerCopyPrefix = "launcher-update-";

// Removes the installer copies ("launcher-update-*") of the data folder that
// no running installer runs from: left by an exit that a second signal ended
// while the copy was written, or by an installer that ended without removing
// its folder. A folder that is a link is not ours and is left.
void remove_stale_installer_copies(const std::filesystem::path& data_dir);

// The launcher's program folder, where its installer puts it: the per-user
// application-data folder joined with Veltrane/Program.
std::filesystem::path launcher_program_dir(const core::platform::Env& env);

// The name start of an installer's partial copy of the program.
inline constexpr std::string_view kPartialProgramPrefix = ".veltrane-launcher.";

// Removes the partial program copies (regular files named
// ".veltrane-launcher.*") that cut installs left in the program folder, when
// no installer holds the folder's lock; while one does, its copy is live and
// all are left. A link with such a name is not an installer's and is left.
void remove_partial_program_copies(const std::filesystem::path& program_dir);

// The variable in which an installer names the descriptor of its lock on
// the program folder that it passes to the launcher it starts.
inline constexpr std::string_view kInstallLockVariable = "VLT_INSTALL_LOCK_FD";

// The descriptor `number` (the variable's value) when it is open on the
// program folder `program_dir` (through a link too), made close-on-exec: the
// launcher holds it until it holds its single instance, so that an uninstall
// waits until then; an invalid descriptor when the number is not that (it is
// then left as it is).
core::platform::Fd take_passed_install_lock(std::string_view number,
                                            const std::filesystem::path& program_dir);

// The application is about to exit: installs a ready update when no job is
// active, and starts nothing (the player's close or the session's end stays
// an end). A failed install is logged and the exit goes ahead.
void install_launcher_update_on_exit(const AppHandle& handle, const SelfUpdateConfig& config);

}  // namespace vlt::app
