#include "app/commands/dispatcher.hpp"

#include <exception>

#include <fmt/format.h>

#include "app/engine_context.hpp"
#include "app/snapshot.hpp"
#include "core/folders.hpp"

namespace vlt::app {
namespace {

std::string json_text(std::string_view s) {
  std::string out;
  core::json::append_escaped(out, s);
  return out;
}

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

CommandArgs::CommandArgs(std::string command, std::string_view args_json)
    : command_(std::move(command)) {
  if (auto parsed = core::json::parse(args_json); parsed && parsed->as_object())
    object_ = std::move(*parsed);
}

const core::json::Value* CommandArgs::find(std::string_view key) const {
  return object_ ? object_->find(key) : nullptr;
}

CommandReply CommandArgs::argument_error(std::string_view key, std::string_view reason) const {
  return CommandReply{
      false, json_text(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason))};
}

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
  if (!core::is_valid_game_id(*id)) return std::unexpected(reply_other("unknown game"));
  return id;
}

void Dispatcher::add(std::string name, CommandMode mode, CommandBody body) {
  commands_.insert_or_assign(std::move(name), Command{mode, std::move(body)});
}

bool Dispatcher::has(std::string_view name) const { return commands_.contains(name); }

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
    handle_.tasks->spawn([body = command.body, handle = handle_, name, args = std::move(args_json),
                          shared_reply] { (*shared_reply)(run_body(body, handle, name, args)); });
  } catch (const std::exception& e) {
    // The task never started, so this is the only reply.
    (*shared_reply)(reply_other(e.what()));
  }
}

CommandHandler command_handler(std::shared_ptr<const Dispatcher> dispatcher) {
  return [dispatcher = std::move(dispatcher)](std::string name, std::string args_json,
                                              ReplyFn reply) {
    dispatcher->handle(std::move(name), std::move(args_json), std::move(reply));
  };
}

}  // namespace vlt::app
