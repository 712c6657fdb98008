#pragma once
// The signed documents of the update service: the catalogue and the build manifests.

#include "core/formats/catalog.hpp"
#include "core/formats/manifest.hpp"
