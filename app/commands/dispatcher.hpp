#pragma once
// The command dispatcher: a command name and the raw JSON text of its
// arguments in, exactly one CommandReply out (from any thread).
//
// How to add a command
// --------------------
// 1. Put it in the file of its group under app/commands/ (simple.cpp, jobs.cpp,
//    …), in that file's `register_<group>_commands(Dispatcher&)`, which
//    app/commands/registry.cpp calls (declare a new group in app/commands.hpp):
//
//      d.add("set_auto_update", CommandMode::sync,
//            [](const AppHandle& h, const CommandArgs& args) -> CommandReply {
//              auto id = game_id_arg(args);          // "gameId", checked id
//              if (!id) return id.error();
//              auto on = args.flag("on");            // next argument, in table order
//              if (!on) return on.error();
//              ...                                   // the body: h.app, h.events, …
//              return reply_null();
//            });
//
// 2. Take the arguments first, in the order the command declares them: the
//    first that fails returns its argument-error reply and nothing runs.
//    Keys a command does not take are ignored.
// 3. Reply with reply_null(), reply_json(<compact JSON>), reply_error(<ErrorInfo
//    or CoreError>) or reply_other(<text>) for the launcher's own refusals.
// 4. CommandMode::sync runs on the caller's thread (the window thread);
//    CommandMode::async runs the whole body, argument taking included, as a
//    task of h.tasks. A body that throws is answered as kind other.
//
// Tests drive commands through tests/support/command_harness.hpp.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/reply.hpp"
#include "app/ports.hpp"
#include "core/errors.hpp"
#include "core/json/json.hpp"

namespace vlt::app {

CommandReply reply_null();
// `json`: the value's compact JSON text.
CommandReply reply_json(std::string json);
CommandReply reply_error(const core::ErrorInfo& info);
CommandReply reply_error(const core::CoreError& error);
// A refusal of the launcher's own (kind other, other_error).
CommandReply reply_other(std::string text);

// The argument object of one request, read key by key.
class CommandArgs {
 public:
  // Text that is not a JSON object (also the empty text) counts as an object
  // without keys.
  CommandArgs(std::string command, std::string_view args_json);

  const std::string& command() const { return command_; }

  // The value under `key` as text or flag; a missing key or a value of
  // another type (null included) gives the argument-error reply.
  std::expected<std::string, CommandReply> text(std::string_view key) const;
  std::expected<bool, CommandReply> flag(std::string_view key) const;
  // A record read with its own reader (object or array form); the reader's
  // message is the reason of the argument error. A key repeated anywhere
  // inside the value is refused with "duplicate field `{that key}`".
  template <typename T>
  std::expected<T, CommandReply> record(std::string_view key) const {
    T out{};
    if (auto read = record_into(key, out); !read) return std::unexpected(std::move(read.error()));
    return out;
  }
  // The same into a record whose current values stand for the keys the
  // argument leaves out.
  template <typename T>
  std::expected<void, CommandReply> record_into(std::string_view key, T& out) const {
    const core::json::Value* value = find(key);
    if (!value) return std::unexpected(missing(key));
    if (auto refused = repeated_key(key)) return std::unexpected(std::move(*refused));
    const std::string text = core::json::to_json(*value);
    core::json::Reader reader(text, true);
    if (auto read = reader.read(out); !read)
      return std::unexpected(argument_error(key, read.error().to_string()));
    return {};
  }

  // The raw value under `key`, or nullptr when missing.
  const core::json::Value* find(std::string_view key) const;
  // "invalid args `{key}` for command `{command}`: {reason}", as a failed reply.
  CommandReply argument_error(std::string_view key, std::string_view reason) const;
  // The argument error of a missing key.
  CommandReply missing(std::string_view key) const;

 private:
  // The argument error of a key repeated inside the value under `key`.
  std::optional<CommandReply> repeated_key(std::string_view key) const;

  std::string command_;
  std::optional<core::json::Value> object_;
  // Argument key → the first key repeated within one object of its value.
  std::map<std::string, std::string, std::less<>> repeated_;
};

// The "gameId" argument, then the game-id rule: an id longer than
// core::kMaxGameIdBytes is refused as too long (long_game_id), a malformed one
// (empty, "..", "a/b", …) as "unknown game", before anything is read or changed.
std::expected<std::string, CommandReply> game_id_arg(const CommandArgs& args);

// The refusal of a game id longer than any the launcher keeps, or nothing.
std::optional<CommandReply> long_game_id(std::string_view id);

enum class CommandMode { sync, async };
using CommandBody = std::function<CommandReply(const AppHandle&, const CommandArgs&)>;

class Dispatcher {
 public:
  explicit Dispatcher(AppHandle handle) : handle_(std::move(handle)) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Registers a command under its exact (case-sensitive) name; a second
  // registration of a name replaces the first.
  void add(std::string name, CommandMode mode, CommandBody body);
  bool has(std::string_view name) const;
  // Every registered name, in byte order.
  std::vector<std::string> names() const;

  // Answers the request exactly once: an unknown name with the JSON text
  // "Command {name} not found"; a sync command before returning; an async
  // one from its task.
  void handle(std::string name, std::string args_json, ReplyFn reply) const;

  const AppHandle& app_handle() const { return handle_; }

 private:
  struct Command {
    CommandMode mode;
    CommandBody body;
  };

  AppHandle handle_;
  std::map<std::string, Command, std::less<>> commands_;
};

// The dispatcher as a carrier holds it (the window bridge, the test harness).
CommandHandler command_handler(std::shared_ptr<const Dispatcher> dispatcher);

}  // namespace vlt::app
