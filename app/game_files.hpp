#pragma once
// An installed game as the commands that start its programs see it (the game
// itself, its prerequisite installers): its folder opened once, every file
// reached inside it without following any link, and the owner's execute bit,
// which files the engine writes do not carry.

#include <filesystem>
#include <string_view>

#include "app/state.hpp"
#include "core/errors.hpp"
#include "core/installed.hpp"
#include "core/ops/game_dir.hpp"
#include "core/platform/io.hpp"

namespace vlt::app {

struct InstalledGame {
  std::filesystem::path folder;  // game_install_dir of the game
  core::GameFolder opened;
  core::InstalledBuild build;
};

// The game's folder and the build installed there: notInstalled when there
// is none; the errors of reading installed.json and manifest.json.
core::Result<InstalledGame> read_installed_game(App& app, std::string_view game_id);

// Adds the owner's execute bit to an open regular file (nothing when it has it).
core::platform::IoResult<void> make_owner_executable(int fd);

}  // namespace vlt::app
