#pragma once
// The games the launcher works with: the loaded catalogue's, or before any
// catalogue is loaded the seed compiled into the program (three games without
// channels, two of them with a built-in requirement estimate).

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "core/formats/catalog.hpp"

namespace vlt::app {

// The seed catalogue's text (pretty JSON with CR LF line ends).
std::string_view seed_catalog_json();

struct BuiltinEstimate {
  std::string_view game_id;
  std::string_view document;  // a requirement estimate's JSON text
};
std::span<const BuiltinEstimate> builtin_estimates();

// A fresh copy on every call: the catalogue's games in catalogue order, or
// the seed's with the built-in estimates attached. Locks `catalog` only while
// copying.
std::vector<core::GameEntry> load_game_list(App& app);

// The first game of the list whose id equals `id` byte for byte.
std::optional<core::GameEntry> find_game(App& app, std::string_view id);

}  // namespace vlt::app
