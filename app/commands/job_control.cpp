// The commands that start and stop jobs: pause, update, resume,
// verify_repair and set_channel.

#include <algorithm>
#include <array>

#include "app/commands.hpp"
#include "app/commands/jobs.hpp"
#include "app/commands/verify.hpp"
#include "app/events.hpp"
#include "app/game_list.hpp"
#include "core/folders.hpp"
#include "core/installed.hpp"

namespace vlt::app {
namespace {

constexpr std::array<std::string_view, 3> kChannels = {"stable", "alpha", "dev"};

CommandReply started_reply(const JobStart& started) {
  if (!started) return reply_error(started.error());
  return reply_null();
}

// Whether the game's folder holds an installed build; a folder that cannot
// be worked out or read counts as not installed. Read under the settings lock.
bool game_installed(App& app, const std::string& id) {
  auto settings = app.settings.lock();
  auto folder = core::game_install_dir(*settings, id);
  if (!folder) return false;
  auto installed = core::read_installed_state(*folder);
  return installed && installed->has_value();
}

CommandReply pause(const AppHandle& h, const CommandArgs& args) {
  auto id = game_id_arg(args);
  if (!id) return id.error();
  {
    auto jobs = h.app->jobs.lock();
    // An entry held by cancel or uninstall is no job to pause: paused, it
    // would let a new job start on the files they are deleting.
    if (auto it = jobs->find(*id);
        it != jobs->end() && it->second.holder == JobEntry::Holder::job) {
      it->second.paused = true;
      it->second.token.cancel();
    }
  }
  emit_state_changed(h);
  return reply_null();
}

CommandReply update(const AppHandle& h, const CommandArgs& args) {
  auto id = game_id_arg(args);
  if (!id) return id.error();
  return started_reply(start_game_job(h, *id, kJobUpdating, false));
}

CommandReply resume(const AppHandle& h, const CommandArgs& args) {
  auto id = game_id_arg(args);
  if (!id) return id.error();
  const auto kind = game_installed(*h.app, *id) ? kJobUpdating : kJobInstalling;
  return started_reply(start_game_job(h, *id, kind, false));
}

CommandReply verify_repair(const AppHandle& h, const CommandArgs& args) {
  auto id = game_id_arg(args);
  if (!id) return id.error();
  auto folder = core::game_install_dir(*h.app->settings.lock(), *id);
  if (!folder) return reply_error(folder.error());
  return started_reply(
      spawn_job(h, *id, kJobVerifying, [folder = *folder](const JobContext& context) {
        return run_verify_repair(context, folder);
      }));
}

CommandReply set_channel(const AppHandle& h, const CommandArgs& args) {
  auto id = game_id_arg(args);
  if (!id) return id.error();
  auto channel = args.text("channel");
  if (!channel) return channel.error();
  if (std::ranges::find(kChannels, *channel) == kChannels.end())
    return reply_other("unknown channel");
  {
    auto settings = h.app->settings.lock();
    // The catalogue is looked up while the settings are held (settings, then catalogue).
    const auto game = find_game(*h.app, *id);
    core::GameSettings record =
        core::game_settings_for(settings->games, *id, game ? game->default_channel : "");
    record.channel = *channel;
    settings->games.insert_or_assign(*id, std::move(record));
  }
  save_settings_file(*h.app);
  if (game_installed(*h.app, *id)) {
    if (auto started = start_game_job(h, *id, kJobUpdating, true); !started)
      return reply_error(started.error());
  }
  emit_state_changed(h);
  return reply_null();
}

}  // namespace

void register_job_control_commands(Dispatcher& d) {
  d.add("pause", CommandMode::sync, pause);
  d.add("update", CommandMode::sync, update);
  d.add("resume", CommandMode::sync, resume);
  d.add("verify_repair", CommandMode::sync, verify_repair);
  d.add("set_channel", CommandMode::sync, set_channel);
}

}  // namespace vlt::app
