// A game's news feed for its page, and the folder picker of the install
// dialog and the settings form.

#include <fmt/format.h>

#include <filesystem>

#include "app/commands.hpp"
#include "app/game_list.hpp"
#include "core/json/json.hpp"
#include "core/net/fetch.hpp"
#include "core/text.hpp"

namespace vlt::app {
namespace {

CommandReply get_news(const AppHandle& h, const CommandArgs& args) {
  auto id = game_id_arg(args);
  if (!id) return id.error();
  const auto game = find_game(*h.app, *id);
  if (!game) return reply_other("unknown game");
  if (!game->news_feed_url) return reply_json(R"({"items":[]})");
  if (h.app->settings.lock()->offline_mode)
    return reply_error(core::CoreError(core::ErrorKind::offlineMode));

  core::FetchRequest request{.fetcher = *h.app->fetcher.lock(),
                             .path = *game->news_feed_url,
                             .max_bytes = core::kNewsMaxBytes,
                             .headers = {},
                             .reject_html = true,
                             .cancel_token = {},
                             .on_received = {}};
  auto body = core::fetch_bytes(request);
  if (!body) return reply_error(body.error());
  auto document = core::json::parse(*body);
  if (!document) return reply_other(fmt::format("news feed: {}", document.error().to_string()));
  // Written again compact, each object's keys in ascending order.
  return reply_json(core::json::to_json(*document));
}

// The library folder, or the nearest folder above it that exists (one not
// made yet); nothing for a folder that is not absolute.
std::filesystem::path chooser_start(const std::string& library_dir) {
  std::filesystem::path folder(library_dir);
  if (!folder.is_absolute()) return {};
  std::error_code ec;
  for (folder = folder.lexically_normal();; folder = folder.parent_path()) {
    if (std::filesystem::is_directory(folder, ec)) return folder;
    if (folder.parent_path() == folder) return {};
  }
}

CommandReply pick_folder(const AppHandle& h, const CommandArgs&) {
  // Opened at the current library folder, not on the dialog's empty "Recent".
  const std::string library_dir = h.app->settings.lock()->library_dir;
  const auto chosen = h.shell->pick_folder(chooser_start(library_dir));
  if (!chosen) return reply_null();
  // The page and the settings keep folder names as text.
  if (!core::is_valid_utf8(*chosen))
    return reply_other("the folder name is not valid UTF-8; choose another folder");
  return reply_json(core::json::to_json(*chosen));
}

}  // namespace

void register_news_commands(Dispatcher& d) {
  d.add("get_news", CommandMode::async, get_news);
  d.add("pick_folder", CommandMode::async, pick_folder);
}

}  // namespace vlt::app
