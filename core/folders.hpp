#pragma once
// Where the launcher keeps its files, where a game is installed, which update
// service address applies and which settings apply to a game. Only the
// environment and the settings are read; nothing on disk is touched.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/data_dir.hpp"
#include "core/errors.hpp"
#include "core/platform/env.hpp"
#include "core/settings.hpp"

namespace vlt::core {

// The update service address built into the program.
inline constexpr std::string_view kBuiltInBaseUrl = VLT_DEFAULT_BASE_URL;

// A game id is one or more ASCII letters, digits and "-".
bool is_valid_game_id(std::string_view id);

// The longest game id the commands take: an id names the game's folder in the
// library, one file name, and no Linux file system takes a longer one. Far
// below the bound of the records' reader, so settings.json and state.json
// holding it are always read back.
inline constexpr std::size_t kMaxGameIdBytes = 255;

// The game's folder: its installDir setting when that is not empty, else the
// library folder joined with the id. An id that breaks the id rule is refused
// (badFormat "bad game id {quoted id}") so that it can never name a folder
// outside the library.
[[nodiscard]] Result<std::filesystem::path> game_install_dir(const Settings& settings,
                                                             std::string_view game_id);

// VLT_LAUNCHER_BASE_URL when it is set, valid UTF-8 and not empty; else the
// settings' baseUrl when not empty; else the built-in address. Nothing is
// trimmed or checked here: the fetcher set-up tests the result.
std::string resolve_base_url(std::string_view settings_base_url,
                             const platform::Env& env = platform::process_env());

// The stored entry for the game as it stands; without one, fresh settings
// whose channel is the catalogue's default channel when not empty, else
// "alpha" for the game irm, else "stable".
GameSettings game_settings_for(const std::map<std::string, GameSettings>& games,
                               std::string_view game_id, std::string_view default_channel);

}  // namespace vlt::core
