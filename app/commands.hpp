#pragma once
// The command layer: the dispatcher with every command group registered.
// Each group lives in its own file under app/commands/ and registers its
// commands in its register function; registry.cpp calls them all.

#include <memory>

#include "app/commands/dispatcher.hpp"

namespace vlt::app {

// get_snapshot, quit, set_auto_update, dismiss_update, update_when_closed,
// reset_install_id, drives, free_space, open_logs, open_folder, open_url.
void register_simple_commands(Dispatcher& dispatcher);

// refresh.
void register_refresh_commands(Dispatcher& dispatcher);
// cancel.
void register_job_commands(Dispatcher& dispatcher);
// pause, update, resume, verify_repair, set_channel.
void register_job_control_commands(Dispatcher& dispatcher);
// install.
void register_install_command(Dispatcher& dispatcher);
// save_settings and accept_consent, get_news and pick_folder, diagnostics,
// check_launcher_update and apply_launcher_update.
void register_settings_commands(Dispatcher& dispatcher);
void register_news_commands(Dispatcher& dispatcher);
void register_diagnostics_commands(Dispatcher& dispatcher);
void register_launcher_update_commands(Dispatcher& dispatcher);

// play, rollback, install_prereqs, uninstall.
void register_play_commands(Dispatcher& dispatcher);
void register_rollback_commands(Dispatcher& dispatcher);
void register_prereqs_commands(Dispatcher& dispatcher);
void register_uninstall_commands(Dispatcher& dispatcher);

// A dispatcher answering every command built so far.
std::shared_ptr<Dispatcher> make_dispatcher(AppHandle handle);

}  // namespace vlt::app
