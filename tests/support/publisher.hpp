#pragma once
// The fixture publisher: the publishing side's tree writer with keys
// generated for the test. Engine tests and benchmarks build their games with
// it and serve the tree with the local HTTPS test service.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_keys.hpp"
#include "tools/publish/publisher.hpp"

namespace vlt::test {

using publish::BuildRecipe;
using publish::CatalogRecipe;
using publish::ChannelRecipe;
using publish::game_offering;
using publish::GameRecipe;
using publish::PublishedBuild;
using publish::PublishedCatalog;
using publish::PublishedChunk;
using publish::Publisher;

// A build of the game "irm" with tiny chunks, so that small test files span
// several chunks.
BuildRecipe small_recipe(std::uint64_t build,
                         std::vector<std::pair<std::string, std::string>> files,
                         std::string channel = "stable");

}  // namespace vlt::test
