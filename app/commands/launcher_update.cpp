// The launcher self-update commands: the work is the desktop half's (its
// update check and installer start); these carry its answer to the page.

#include "app/commands.hpp"

namespace vlt::app {
namespace {

CommandReply answer(std::expected<void, std::string> done) {
  if (!done) return reply_other(std::move(done.error()));
  return reply_null();
}

CommandReply check_launcher_update(const AppHandle& h, const CommandArgs&) {
  return answer(h.hooks->check_launcher_update(h));
}

// On success the process is ending; the reply may never reach the page.
CommandReply apply_launcher_update(const AppHandle& h, const CommandArgs&) {
  return answer(h.hooks->apply_launcher_update(h));
}

}  // namespace

void register_launcher_update_commands(Dispatcher& d) {
  d.add("check_launcher_update", CommandMode::async, check_launcher_update);
  d.add("apply_launcher_update", CommandMode::async, apply_launcher_update);
}

}  // namespace vlt::app
