// The commands that need no job: the snapshot, quitting, per-game settings
// and state edits, a new install id, volumes and free space for the install
// dialog, and opening the logs folder, a game folder or a web link.

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "app/commands.hpp"
#include "app/engine_context.hpp"
#include "app/events.hpp"
#include "app/game_list.hpp"
#include "app/snapshot.hpp"
#include "core/folders.hpp"
#include "core/json/json.hpp"
#include "core/ops/probes.hpp"
#include "core/paths.hpp"
#include "core/platform/dir.hpp"
#include "core/text.hpp"

namespace vlt::app {
namespace {

constexpr std::string_view kOnlyHttps = "only https links open from the launcher";

CommandReply snapshot_reply(const AppHandle& h) {
  return reply_json(write_snapshot(build_snapshot(h)));
}

// The opener's failure that comes after the reply (on a busy machine it may
// take seconds to find that nothing opens a folder): the platform has logged
// it; the page shows it as it shows a failed command.
LateFailure tell_page(const AppHandle& h) {
  return [events = h.events](const std::string& text) {
    events->emit(kOpenFailedEvent, error_info_to_json(other_error(text)));
  };
}

// Hands an existing folder to the file manager.
CommandReply open_existing_folder(const AppHandle& h, const std::filesystem::path& folder) {
  // Opened, not just looked up: only a folder that can be shown is handed on.
  if (!core::platform::Dir::open(folder)) return reply_other("the folder does not exist yet");
  if (auto opened = h.platform->open_folder(folder, tell_page(h)); !opened)
    return reply_other(opened.error());
  return reply_null();
}

// A link goes to the browser as one argument: white space or a control
// character could make it something else on the way.
bool plain_link(std::string_view url) {
  return std::ranges::none_of(url, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
}

CommandReply get_snapshot(const AppHandle& h, const CommandArgs&) { return snapshot_reply(h); }

CommandReply quit(const AppHandle& h, const CommandArgs&) {
  h.shell->request_exit(0);
  return reply_null();
}

CommandReply set_auto_update(const AppHandle& h, const CommandArgs& args) {
  auto id = game_id_arg(args);
  if (!id) return id.error();
  auto on = args.flag("on");
  if (!on) return on.error();
  {
    auto settings = h.app->settings.lock();
    // The catalogue is looked up while the settings are held (settings, then catalogue).
    const auto game = find_game(*h.app, *id);
    core::GameSettings record =
        core::game_settings_for(settings->games, *id, game ? game->default_channel : "");
    record.auto_update = *on;
    settings->games.insert_or_assign(*id, std::move(record));
  }
  save_settings_file(*h.app);
  emit_state_changed(h);
  return reply_null();
}

CommandReply dismiss_update(const AppHandle& h, const CommandArgs& args) {
  auto id = game_id_arg(args);
  if (!id) return id.error();
  const Snapshot snap = build_snapshot(h);
  const auto view =
      std::ranges::find_if(snap.games, [&](const GameView& v) { return v.entry.id == *id; });
  if (view != snap.games.end() && view->latest) {
    h.app->state.lock()->dismissed.insert_or_assign(*id, view->latest->latest_build);
    save_launcher_state(*h.app);
  }
  emit_state_changed(h);
  return reply_null();
}

CommandReply update_when_closed(const AppHandle& h, const CommandArgs& args) {
  auto id = game_id_arg(args);
  if (!id) return id.error();
  {
    auto state = h.app->state.lock();
    if (std::ranges::find(state->update_when_closed, *id) == state->update_when_closed.end())
      state->update_when_closed.push_back(*id);
  }
  save_launcher_state(*h.app);
  emit_state_changed(h);
  return reply_null();
}

CommandReply reset_install_id(const AppHandle& h, const CommandArgs&) {
  std::string id = core::new_install_id();
  h.app->settings.lock()->install_id = std::move(id);
  save_settings_file(*h.app);
  return snapshot_reply(h);
}

CommandReply drives(const AppHandle& h, const CommandArgs&) {
  core::json::Writer w;
  w.begin_array();
  for (const auto& root : h.platform->volumes()) {
    w.begin_object();
    w.field("root", core::path_to_text(root));
    w.field("free", core::free_disk_space(root, *h.env));
    w.end_object();
  }
  w.end_array();
  return reply_json(w.take());
}

CommandReply free_space(const AppHandle& h, const CommandArgs& args) {
  auto path = args.text("path");
  if (!path) return path.error();
  if (auto usable = core::check_path_text(*path); !usable) return reply_error(usable.error());
  return reply_json(fmt::format("{}", core::free_disk_space(*path, *h.env)));
}

CommandReply open_logs(const AppHandle& h, const CommandArgs&) {
  const auto folder = h.app->data_dir / "logs";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return open_existing_folder(h, folder);
}

CommandReply open_folder(const AppHandle& h, const CommandArgs& args) {
  auto id = game_id_arg(args);
  if (!id) return id.error();
  const auto use = use_game_folder(*h.app, *id);
  if (!use) return reply_error(core::CoreError(core::ErrorKind::busy));
  auto folder = core::game_install_dir(*h.app->settings.lock(), *id);
  if (!folder) return reply_error(folder.error());
  return open_existing_folder(h, *folder);
}

CommandReply open_url(const AppHandle& h, const CommandArgs& args) {
  auto url = args.text("url");
  if (!url) return url.error();
  if (!url->starts_with("https://") || !plain_link(*url))
    return reply_other(std::string(kOnlyHttps));
  if (auto opened = h.platform->open_url(*url, tell_page(h)); !opened)
    return reply_other(opened.error());
  return reply_null();
}

}  // namespace

void register_simple_commands(Dispatcher& d) {
  d.add("get_snapshot", CommandMode::sync, get_snapshot);
  d.add("quit", CommandMode::sync, quit);
  d.add("set_auto_update", CommandMode::sync, set_auto_update);
  d.add("dismiss_update", CommandMode::sync, dismiss_update);
  d.add("update_when_closed", CommandMode::sync, update_when_closed);
  d.add("reset_install_id", CommandMode::sync, reset_install_id);
  d.add("drives", CommandMode::sync, drives);
  d.add("free_space", CommandMode::sync, free_space);
  // On a task: the opener's verdict (nothing set to open a folder or a link)
  // is awaited for a moment, which the window must not wait for.
  d.add("open_logs", CommandMode::async, open_logs);
  d.add("open_folder", CommandMode::async, open_folder);
  d.add("open_url", CommandMode::async, open_url);
}

}  // namespace vlt::app
