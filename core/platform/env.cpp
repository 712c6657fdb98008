/*
 * Implements the two Env readers, one backed by getenv and one by an in-memory map, and the choice
 * of temp folder built on either.
 */
#include "core/platform/env.hpp"

#include <cstdlib>

namespace vlt::core::platform {

std::optional<std::string> ProcessEnv::get(std::string_view name) const {
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str())) return std::string(value);
  return std::nullopt;
}

const Env& process_env() {
  static const ProcessEnv env;
  return env;
}

std::optional<std::string> MapEnv::get(std::string_view name) const {
  if (auto it = vars_.find(name); it != vars_.end()) return it->second;
  return std::nullopt;
}

std::filesystem::path temp_folder(const Env& env) {
  // An unset, empty or relative TMPDIR is ignored; "tmp" gives /tmp.
  if (auto dir = env.get("TMPDIR"); dir && !dir->empty() && dir->front() == '/') return *dir;
  return "/tmp";
}

}  // namespace vlt::core::platform
