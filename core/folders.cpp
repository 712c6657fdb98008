/*
 * Validates game ids and resolves a game's folder, the update service address and a game's
 * settings from the values passed in, preferring environment, then settings, then built-in
 * defaults.
 */
#include "core/folders.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace vlt::core {
// Any byte outside ASCII letters, digits and '-' fails, so '/', '.' and every UTF-8 multibyte
// sequence are refused.
bool is_valid_game_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::filesystem::path> game_install_dir(const Settings& settings, std::string_view game_id) {
  if (!is_valid_game_id(game_id))
    return fail(ErrorKind::badFormat, fmt::format("bad game id {}", quote_text(game_id)));
  // The id is checked before this lookup, so even a configured installDir is not returned for a
  // bad id.
  if (auto it = settings.games.find(std::string(game_id));
      it != settings.games.end() && !it->second.install_dir.empty())
    return std::filesystem::path(it->second.install_dir);
  return std::filesystem::path(settings.library_dir) / game_id;
}

std::string resolve_base_url(std::string_view settings_base_url, const platform::Env& env) {
  if (auto url = env.get("VLT_LAUNCHER_BASE_URL"); url && !url->empty() && is_valid_utf8(*url))
    return *url;
  if (!settings_base_url.empty()) return std::string(settings_base_url);
  return std::string(kBuiltInBaseUrl);
}

GameSettings game_settings_for(const std::map<std::string, GameSettings>& games,
                               std::string_view game_id, std::string_view default_channel) {
  // A stored entry is returned unchanged even when default_channel is set.
  if (auto it = games.find(std::string(game_id)); it != games.end()) return it->second;
  GameSettings fresh;
  if (!default_channel.empty())
    fresh.channel = std::string(default_channel);
  else if (game_id == "irm")
    fresh.channel = "alpha";
  else
    fresh.channel = "stable";
  return fresh;
}

}  // namespace vlt::core
