#pragma once
// The one contract between the command layer and whatever carries commands to
// it (the web-view bridge, the test harness): a command name and the raw JSON
// text of its arguments in, exactly one reply out, from any thread.

#include <functional>
#include <string>
#include <string_view>

namespace vlt::app {

// ok: `json` is the value's compact JSON ("null" when the command returns none).
// failed: `json` is the error's compact JSON: an error record object, or a JSON
// string holding the argument-error or not-found text.
struct CommandReply {
  bool ok = true;
  std::string json = "null";
};

using ReplyFn = std::function<void(CommandReply)>;

// The dispatcher as a carrier sees it. `reply` is called exactly once.
using CommandHandler = std::function<void(std::string name, std::string args_json, ReplyFn reply)>;

// What the page is told: an event name ("state-changed", "progress") and its
// compact JSON payload. Must never block the caller.
using EventFn = std::function<void(std::string_view name, std::string payload_json)>;

// The envelope the page's bridge script turns into resolve or reject:
// {"ok":true,"value":<json>} or {"ok":false,"error":<json>}.
inline std::string reply_envelope(const CommandReply& reply) {
  std::string out = reply.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  out += reply.json;
  out += '}';
  return out;
}

}  // namespace vlt::app
