#include "app/state.hpp"

#include <algorithm>
#include <system_error>

#include "core/log/log.hpp"
#include "core/ops/probes.hpp"

namespace vlt::app {

void LiveJobTasks::started(const std::string& game_id) {
  std::lock_guard lock(mutex_);
  ++running_[game_id];
}

void LiveJobTasks::ended(const std::string& game_id) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = running_.find(game_id); it != running_.end() && --it->second <= 0)
      running_.erase(it);
  }
  changed_.notify_all();
}

bool LiveJobTasks::any(const std::string& game_id) {
  std::lock_guard lock(mutex_);
  return running_.contains(game_id);
}

void LiveJobTasks::wait_ended(const std::string& game_id) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !running_.contains(game_id); });
}

bool any_job_active(App& app) {
  const auto jobs = app.jobs.lock();
  return std::ranges::any_of(*jobs, [](const auto& entry) { return entry.second.active(); });
}

bool game_running(App& app, const std::string& game_id, const std::filesystem::path& folder) {
  if (app.running.lock()->contains(game_id)) return true;
  std::error_code ec;
  return std::filesystem::exists(folder, ec) && !core::find_running_processes(folder).empty();
}

void save_settings_file(App& app) {
  std::lock_guard order(app.settings_save_);
  const core::Settings copy = core::clone_settings(*app.settings.lock());
  if (auto saved = core::save_json_atomic(app.data_dir / "settings.json", copy); !saved)
    log::error("vlt_launcher::state", "saving settings failed: {}", saved.error().message());
}

void save_launcher_state(App& app) {
  std::lock_guard order(app.state_save_);
  const core::LauncherState copy = *app.state.lock();
  (void)core::save_json_atomic(app.data_dir / "state.json", copy);
}

}  // namespace vlt::app
