#pragma once
// The installed.json record the unit tests start from: irm, stable build 12,
// version 1.2, nothing before it.

#include "core/installed.hpp"

namespace vlt::test {

inline core::InstalledState sample_installed_state() {
  core::InstalledState s;
  s.game_id = "irm";
  s.channel = "stable";
  s.build_id = 12;
  s.version = "1.2";
  s.installed_at = "2030-01-02T03:04:05Z";
  return s;
}

}  // namespace vlt::test
