#pragma once
// One launcher per user: the first process holds an flock on
// <runtime folder>/<identifier>.lock and listens on <identifier>.sock beside
// it; a later process finds the lock taken, hands its arguments, working
// folder and activation token over through the socket and ends. Checked
// before GTK starts, so a second start needs no display.

#include <glib.h>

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

  // Starts answering hand-overs on `context` (the main loop's, or nullptr for
  // the default one): `on_second` runs there for every hand-over that comes
  // from a process of this user.
  void listen(GMainContext* context, std::function<void(HandOver)> on_second);

  struct Watch;

 private:
  core::platform::Fd lock_;
  core::platform::Fd listener_;
  std::filesystem::path socket_path_;
  std::shared_ptr<Watch> watch_;
};

// The outcome of a start: the guard of the first instance, or nothing when a
// running launcher was asked to take over (or could not be reached: a second
// process ends either way).
struct InstanceClaim {
  std::unique_ptr<InstanceGuard> guard;
  bool handed_over() const { return guard == nullptr; }
};

// Takes the lock or hands over. Errors: the folder, lock file or socket
// cannot be made (the caller then tries the abstract name below).
core::Result<InstanceClaim> claim_single_instance(const std::filesystem::path& runtime_dir,
                                                  std::string_view identifier,
                                                  const HandOver& hand_over);

// When neither runtime folder can be used: a name in the abstract socket
// space (no file anyone can plant), tied to this user and the data folder.
std::string abstract_instance_name(const std::filesystem::path& data_dir,
                                   std::string_view identifier);

// Takes the abstract name or hands over to the launcher that holds it, after
// checking that its process is this user's (another user may bind any
// name). Errors: the name is held by another user, or the socket cannot be made.
core::Result<InstanceClaim> claim_abstract_instance(std::string_view name,
                                                    const HandOver& hand_over);

// Hands over to a launcher of this user that holds the abstract name, when
// one does (it started while neither folder could be used; a folder that is
// usable again must not let a second one start). False when none answers.
bool hand_over_to_abstract_instance(std::string_view name, const HandOver& hand_over);

// The hand-over message: NUL-terminated fields, "vlt1", the working folder,
// the activation token, then each argument. Parsing fails on anything else.
std::string encode_hand_over(const HandOver& hand_over);
std::optional<HandOver> decode_hand_over(std::string_view message);

}  // namespace vlt::app
