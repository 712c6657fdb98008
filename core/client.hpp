#pragma once
// Talking to the update service about games: the signed catalogue, the
// launcher-version gate, and one game's update plan and signed manifest.

#include "core/client/catalog_fetch.hpp"
#include "core/client/semver.hpp"
#include "core/client/update.hpp"
