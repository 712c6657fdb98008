// A game's news feed for its page, and the folder picker of the install
// dialog and the settings form.

#include <fmt/format.h>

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

CommandReply pick_folder(const AppHandle& h, const CommandArgs&) {
  const auto chosen = h.shell->pick_folder();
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
