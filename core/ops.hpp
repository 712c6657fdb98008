#pragma once
// Game-folder services: the opened game folder and its private folders, the
// folder lock, the running-game scan and system probes, preserve globs and the
// first-launch mark.

#include "core/ops/first_launch.hpp"
#include "core/ops/game_dir.hpp"
#include "core/ops/lock.hpp"
#include "core/ops/preserve.hpp"
#include "core/ops/probes.hpp"
