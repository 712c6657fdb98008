/*
 * Builds one dispatcher around the app handle and has each command group add its named commands to
 * it, each group's register function calling add once per command with a mode and a handler.
 */
#include "app/commands.hpp"

namespace vlt::app {

std::shared_ptr<Dispatcher> make_dispatcher(AppHandle handle) {
  // The handle is moved in here, so the dispatcher keeps the only copy this function made.
  auto dispatcher = std::make_shared<Dispatcher>(std::move(handle));
  register_simple_commands(*dispatcher);
  register_refresh_commands(*dispatcher);
  register_job_commands(*dispatcher);
  register_job_control_commands(*dispatcher);
  register_install_command(*dispatcher);
  register_settings_commands(*dispatcher);
  register_news_commands(*dispatcher);
  register_diagnostics_commands(*dispatcher);
  register_launcher_update_commands(*dispatcher);
  register_play_commands(*dispatcher);
  register_rollback_commands(*dispatcher);
  register_prereqs_commands(*dispatcher);
  register_uninstall_commands(*dispatcher);
  return dispatcher;
}

}  // namespace vlt::app
