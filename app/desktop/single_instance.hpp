#pragma once
// One launcher per user: the first process holds an flock on
// <runtime folder>/<identifier>.lock and listens on <identifier>.sock beside
// it; a later process finds the lock taken, hands its arguments, working
// folder and activation token over through the socket and ends once the
// running launcher has answered that it took them. Checked before GTK
// starts, so a second start needs no display.

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/platform/env.hpp"
#include "core/platform/io.hpp"

namespace vlt::app {

// What a second start tells the running launcher.
struct HandOver {
  std::vector<std::string> args;
  std::string working_dir;
  // XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID of the second start, which lets
  // the running window take the foreground; empty when there was none.
  std::string activation_token;
};

// How long a start waits on the running launcher.
struct HandOverTiming {
  // For the answer to a hand-over: the running launcher answers from its main
  // loop, which may still be starting or busy for a moment. A launcher that
  // has the message and does not answer in this time counts as having taken it.
  std::chrono::milliseconds answer{10'000};
  // For a launcher that is ending (it answers "try again", or closes without
  // reading) or holds the lock without listening yet: the claim is tried
  // again for this long.
  std::chrono::milliseconds retry{10'000};
};

// A start that handed over while the running launcher no longer answered
// from its main loop (its exit was under way). It waits for its answer:
// "taken" ends it, "try again" (also when this goes unanswered) makes it
// claim the instance again once this launcher has let go of it.
class WaitingStart {
 public:
  WaitingStart(HandOver hand_over, core::platform::Fd connection);
  WaitingStart(WaitingStart&&) noexcept = default;
  WaitingStart& operator=(WaitingStart&&) noexcept = default;
  ~WaitingStart();
  const HandOver& hand_over() const { return hand_over_; }
  void answer(bool taken);

 private:
  HandOver hand_over_;
  core::platform::Fd connection_;
};

// The folder of the lock and socket: $XDG_RUNTIME_DIR when it is set,
// absolute and a folder of this user with no access for others; else
// "vlt-<uid>" in the temporary folder, created 0700 (a folder of this user
// that others could enter is tightened to 0700); when that is a link, a file,
// another user's folder or cannot be made, "run" in the data folder, the same
// way (the cause is logged; when that fails too, the error names both). The
// socket may lie beyond the address's length limit: it is then reached
// through the opened folder.
core::Result<std::filesystem::path> instance_runtime_dir(const core::platform::Env& env,
                                                         const std::filesystem::path& data_dir);

// The first instance's hold on the lock and its listening socket, for the
// life of the process.
class InstanceGuard {
 public:
  // The socket file at `socket_path` goes with the guard.
  InstanceGuard(core::platform::Fd lock, core::platform::Fd listener,
                std::filesystem::path socket_path = {});
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Holds `other` too (the abstract name beside the runtime folder's lock):
  // hand-overs come through either, and both go with this guard.
  void also_hold(std::unique_ptr<InstanceGuard> other);

  // Starts answering hand-overs on `context` (the main loop's, or nullptr for
  // the default one): `on_second` runs there for every hand-over that comes
  // from a process of this user, once the start was told it was taken.
  void listen(GMainContext* context, std::function<void(HandOver)> on_second);

  // Stops taking hand-overs (the exit is under way; the lock stays held until
  // the guard goes) and returns the starts that came and were not answered,
  // read: a start that has connected but not sent its whole message yet is
  // waited for, at most `wait` in all. Starts after this one find nobody
  // listening and try again until the guard is gone.
  std::vector<WaitingStart> stop_listening(std::chrono::milliseconds wait);

  struct Watch;

 private:
  core::platform::Fd lock_;
  core::platform::Fd listener_;
  std::filesystem::path socket_path_;
  std::shared_ptr<Watch> watch_;
  std::unique_ptr<InstanceGuard> also_;
};

// The outcome of a start: the guard of the first instance, or nothing when a
// running launcher was asked to take over (or could not be reached: a second
// process ends either way).
struct InstanceClaim {
  std::unique_ptr<InstanceGuard> guard;
  bool handed_over() const { return guard == nullptr; }
};

// Takes the lock or hands over. A running launcher that is ending makes the
// start try again (it then takes the lock once that launcher let go of it);
// one that cannot be reached at all ends the start as handed over, with a
// warning. Errors: the folder, lock file or socket cannot be made (the caller
// then tries the abstract name below).
core::Result<InstanceClaim> claim_single_instance(const std::filesystem::path& runtime_dir,
                                                  std::string_view identifier,
                                                  const HandOver& hand_over,
                                                  const HandOverTiming& timing = {});

// A name in the abstract socket space (no file anyone can plant), tied to
// this user and the data folder: its device and inode, so that every path to
// the folder (a home reached through a link) gives the same name; its path
// text when it cannot be looked at. The first launcher holds it beside its
// runtime folder's lock, so that starts that find another runtime folder
// (with and without XDG_RUNTIME_DIR) still meet it; alone when neither
// runtime folder can be used.
std::string abstract_instance_name(const std::filesystem::path& data_dir,
                                   std::string_view identifier);

// Takes the abstract name or hands over to the launcher that holds it, after
// checking that its process is this user's (another user may bind any
// name). Errors: the name is held by another user, it stayed held without
// anyone taking the hand-over, or the socket cannot be made.
core::Result<InstanceClaim> claim_abstract_instance(std::string_view name,
                                                    const HandOver& hand_over,
                                                    const HandOverTiming& timing = {});

// Hands over to a launcher of this user that holds the abstract name, when
// one does and takes it. False when none does, or the one there is ending.
bool hand_over_to_abstract_instance(std::string_view name, const HandOver& hand_over,
                                    const HandOverTiming& timing = {});

// The hand-over message: NUL-terminated fields, "vlt1", the working folder,
// the activation token, then each argument. Parsing fails on anything else.
// The start then shuts its side for writing and reads one byte of answer:
// '1' taken, '0' try again. A launcher that closes without answering after
// reading the message (as launchers did before answers) has taken it; one
// that closes without reading it (ECONNRESET) has not.
std::string encode_hand_over(const HandOver& hand_over);
std::optional<HandOver> decode_hand_over(std::string_view message);

}  // namespace vlt::app
