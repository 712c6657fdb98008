/*
 * Derives the launcher's folders from the environment alone: an absolute XDG_DATA_HOME comes
 * first, then HOME's .local/share, then the temporary folder, and the launcher and library folders
 * are built on that root.
 */
#include "core/data_dir.hpp"

#include <optional>
#include <string>

namespace vlt::core {
namespace {

// An unset, empty or relative value counts as absent, so the next choice is tried.
bool is_absolute_text(const std::optional<std::string>& value) {
  return value && !value->empty() && value->front() == '/';
}

}  // namespace

std::filesystem::path local_app_data_dir(const platform::Env& env) {
  if (auto xdg = env.get("XDG_DATA_HOME"); is_absolute_text(xdg)) return *xdg;
  if (auto home = env.get("HOME"); is_absolute_text(home))
    return std::filesystem::path(*home) / ".local" / "share";
  return platform::temp_folder(env);
}

std::filesystem::path launcher_data_dir(const platform::Env& env) {
  if (auto dir = env.get("VLT_LAUNCHER_DATA_DIR")) return *dir;
  return local_app_data_dir(env) / "Veltrane" / "Launcher";
}

std::filesystem::path default_library_dir(const platform::Env& env) {
  return local_app_data_dir(env) / "Veltrane" / "Games";
}

}  // namespace vlt::core
