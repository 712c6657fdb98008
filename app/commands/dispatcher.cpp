/*
 * Turns a command name and its raw JSON argument text into exactly one CommandReply. Dispatcher
 * keeps a name-ordered map of bodies, each tagged sync or async. handle() runs a sync body on the
 * calling thread, and hands an async one to handle_.tasks. Both paths go through run_body, so a
 * thrown std::exception still yields a reply. CommandArgs parses the argument text once, when it
 * is constructed. For each top-level key it also records the first key repeated inside that key's
 * value, which record_into later refuses. game_id_arg and long_game_id apply the id rules before a
 * command touches any folder.
 */
#include "app/commands/dispatcher.hpp"

#include <fmt/format.h>

#include <exception>

#include "app/engine_context.hpp"
#include "app/snapshot.hpp"
#include "core/folders.hpp"

namespace vlt::app {
namespace {

// Gives the text as a JSON string value, built with append_escaped. It is used for the "not found"
// reply and for argument-error replies.
std::string json_text(std::string_view s) {
  std::string out;
  core::json::append_escaped(out, s);
  return out;
}

using core::json::JResult;
using core::json::Reader;
using core::json::Value;

// One value read like core::json::parse, noting in `repeated` the first key
// that occurs twice within one object at any depth (the value keeps the last).
JResult<Value> read_noting_repeats(Reader& r, std::optional<std::string>& repeated) {
  // Only the first repeat is noted, because of the `!repeated` test. A member's value is read
  // before its own key is checked. So in {"k":1,"k":{"j":1,"j":2}} the nested "j" is noted first,
  // and "k" is not.
  const auto c = r.peek();
  if (c == '[') {
    if (auto ok = r.begin_array(); !ok) return std::unexpected(ok.error());
    Value::Array items;
    for (bool first = true;; first = false) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      // A false result from next_element means the array has closed; true means another element
      // follows.
      if (!*more) return Value(std::move(items));
      auto item = read_noting_repeats(r, repeated);
      // A failed element is returned as it is, which carries the reader's error upward.
      if (!item) return item;
      items.push_back(std::move(*item));
    }
  }
  if (c == '{') {
    if (auto ok = r.begin_object(); !ok) return std::unexpected(ok.error());
    Value::Object members;
    for (bool first = true;; first = false) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      // Built in place: a Value temporary moved into the result makes GCC 12
      // warn, in optimised builds, about the moved-from alternative.
      if (!*key) return JResult<Value>(std::in_place, std::move(members));
      auto member = read_noting_repeats(r, repeated);
      if (!member) return member;
      if (members.contains(**key) && !repeated) repeated = **key;
      members.insert_or_assign(std::move(**key), std::move(*member));
    }
  }
  // Anything that is neither an array nor an object goes to the reader as a scalar, and the reader
  // rejects what it cannot parse.
  Value scalar;
  if (auto ok = r.read(scalar); !ok) return std::unexpected(ok.error());
  return scalar;
}

// Turns any std::exception escaping a body into a kind-other reply carrying what(). Anything
// thrown that is not a std::exception is not caught here.
CommandReply run_body(const CommandBody& body, const AppHandle& handle, const std::string& name,
                      std::string_view args_json) {
  try {
    return body(handle, CommandArgs(name, args_json));
  } catch (const std::exception& e) {
    return reply_other(e.what());
  }
}

}  // namespace

CommandReply reply_null() { return CommandReply{true, "null"}; }
CommandReply reply_json(std::string json) { return CommandReply{true, std::move(json)}; }
CommandReply reply_error(const core::ErrorInfo& info) {
  return CommandReply{false, error_info_to_json(info)};
}
CommandReply reply_error(const core::CoreError& error) {
  return reply_error(core::to_error_info(error));
}
CommandReply reply_other(std::string text) { return reply_error(other_error(std::move(text))); }

// Any parse failure returns early, leaving object_ and repeated_ empty. Then find() gives nullptr
// and every key reads as missing. Trailing text after the object, caught by finish(), has the same
// effect.
CommandArgs::CommandArgs(std::string command, std::string_view args_json)
    : command_(std::move(command)) {
  // The argument object itself keeps the last of two equal keys; inside an
  // argument's value a repeated key is noted, for the record readers to refuse.
  Reader r(args_json);
  if (r.peek() != '{' || !r.begin_object()) return;
  Value::Object members;
  std::map<std::string, std::string, std::less<>> repeated;
  for (bool first = true;; first = false) {
    auto key = r.next_key(first);
    if (!key) return;
    if (!*key) break;
    std::optional<std::string> inner;
    auto value = read_noting_repeats(r, inner);
    if (!value) return;
    // A later copy of the same top-level key replaces the earlier value, so its repeat note must
    // follow it. A clean second value erases a note left by the first.
    if (inner)
      repeated.insert_or_assign(**key, std::move(*inner));
    else
      repeated.erase(**key);
    members.insert_or_assign(std::move(**key), std::move(*value));
  }
  if (!r.finish()) return;
  object_ = Value(std::move(members));
  repeated_ = std::move(repeated);
}

std::optional<CommandReply> CommandArgs::repeated_key(std::string_view key) const {
  const auto it = repeated_.find(key);
  if (it == repeated_.end()) return std::nullopt;
  // The reason names the inner repeated key, not the argument key. For example, "duplicate field
  // `x`".
  return argument_error(key, fmt::format("duplicate field `{}`", it->second));
}

const core::json::Value* CommandArgs::find(std::string_view key) const {
  return object_ ? object_->find(key) : nullptr;
}

CommandReply CommandArgs::argument_error(std::string_view key, std::string_view reason) const {
  return CommandReply{false, json_text(fmt::format("invalid args `{}` for command `{}`: {}", key,
                                                   command_, reason))};
}

// The reason repeats the command and key. For key gameId on pause the reply reads "invalid args
// `gameId` for command `pause`: command pause missing required key gameId".
CommandReply CommandArgs::missing(std::string_view key) const {
  return argument_error(key, fmt::format("command {} missing required key {}", command_, key));
}

std::expected<std::string, CommandReply> CommandArgs::text(std::string_view key) const {
  return record<std::string>(key);
}

std::expected<bool, CommandReply> CommandArgs::flag(std::string_view key) const {
  return record<bool>(key);
}

std::expected<std::string, CommandReply> game_id_arg(const CommandArgs& args) {
  auto id = args.text("gameId");
  if (!id) return id;
  // Length is checked before validity, so an overlong id gets the "too long" message rather than
  // "unknown game".
  if (auto refused = long_game_id(*id)) return std::unexpected(std::move(*refused));
  if (!core::is_valid_game_id(*id)) return std::unexpected(reply_other("unknown game"));
  return id;
}

std::optional<CommandReply> long_game_id(std::string_view id) {
  // An id of exactly kMaxGameIdBytes bytes passes this check.
  if (id.size() <= core::kMaxGameIdBytes) return std::nullopt;
  return reply_other(
      fmt::format("game id too long: {} bytes (at most {})", id.size(), core::kMaxGameIdBytes));
}

void Dispatcher::add(std::string name, CommandMode mode, CommandBody body) {
  commands_.insert_or_assign(std::move(name), Command{mode, std::move(body)});
}

bool Dispatcher::has(std::string_view name) const { return commands_.contains(name); }

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

void Dispatcher::handle(std::string name, std::string args_json, ReplyFn reply) const {
  const auto it = commands_.find(name);
  if (it == commands_.end()) {
    reply(CommandReply{false, json_text(fmt::format("Command {} not found", name))});
    return;
  }
  const Command& command = it->second;
  if (command.mode == CommandMode::sync) {
    reply(run_body(command.body, handle_, name, args_json));
    return;
  }
  // The task owns everything it reads: a copy of the body and of the handle.
  auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
  try {
    // The task owns copies of the body, the handle, the name and the arguments. It therefore does
    // not depend on the caller's stack or on this Dispatcher's map entry.
    handle_.tasks->spawn([body = command.body, handle = handle_, name, args = std::move(args_json),
                          shared_reply] { (*shared_reply)(run_body(body, handle, name, args)); });
  } catch (const std::exception& e) {
    // The task never started, so this is the only reply.
    (*shared_reply)(reply_other(e.what()));
  }
}

// The handler captures the shared_ptr, which keeps the dispatcher alive for as long as any copy of
// the handler exists.
CommandHandler command_handler(std::shared_ptr<const Dispatcher> dispatcher) {
  return
      [dispatcher = std::move(dispatcher)](std::string name, std::string args_json, ReplyFn reply) {
        dispatcher->handle(std::move(name), std::move(args_json), std::move(reply));
      };
}

}  // namespace vlt::app
