#pragma once
// Game-folder services: atomic file steps, the folder lock, the running-game
// scan and system probes, preserve globs and the first-launch mark.

#include "core/ops/atomic.hpp"
#include "core/ops/first_launch.hpp"
#include "core/ops/lock.hpp"
#include "core/ops/preserve.hpp"
#include "core/ops/probes.hpp"
