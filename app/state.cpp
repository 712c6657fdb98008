/*
 * Implements the shared bookkeeping behind the launcher's state: the running job tasks of each
 * game, a count of commands using each game's folder, and helpers that test for active jobs and
 * running games and save the two record files. LiveJobTasks keeps each game's task numbers under
 * its own mutex, and `ended` wakes `wait_ended`, which blocks until none of the numbers it was
 * given remain. `use_game_folder` checks the job entry and enters the folder count under one hold
 * of the `jobs` lock. The returned GameFolderUse leaves that count when it is destroyed.
 */
#include "app/state.hpp"

#include <algorithm>
#include <system_error>

#include "core/log/log.hpp"
#include "core/ops/probes.hpp"

namespace vlt::app {

void LiveJobTasks::started(const std::string& game_id, std::uint64_t number) {
  std::lock_guard lock(mutex_);
  // A number started twice is stored twice; `std::erase` in `ended` removes every copy at once.
  running_[game_id].push_back(number);
}

void LiveJobTasks::ended(const std::string& game_id, std::uint64_t number) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = running_.find(game_id); it != running_.end()) {
      std::erase(it->second, number);
      // An emptied list is dropped, so a game with no tasks left looks the same as one never
      // started to `running` and `wait_ended`.
      if (it->second.empty()) running_.erase(it);
    }
  }
  // Notifies after the lock is released, so a woken waiter can take the mutex without blocking on
  // this thread.
  changed_.notify_all();
}

std::vector<std::uint64_t> LiveJobTasks::running(const std::string& game_id) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(game_id);
  return it == running_.end() ? std::vector<std::uint64_t>{} : it->second;
}

void LiveJobTasks::wait_ended(const std::string& game_id,
                              const std::vector<std::uint64_t>& numbers) {
  std::unique_lock lock(mutex_);
  // The predicate is checked again on every wakeup; an unknown game, or an empty `numbers`
  // (none_of over nothing is true), returns at once.
  changed_.wait(lock, [&] {
    auto it = running_.find(game_id);
    return it == running_.end() || std::ranges::none_of(numbers, [&](std::uint64_t n) {
             return std::ranges::find(it->second, n) != it->second.end();
           });
  });
}

void FolderUsers::enter(const std::string& game_id) {
  std::lock_guard lock(mutex_);
  ++count_[game_id];
}

void FolderUsers::leave(const std::string& game_id) {
  std::lock_guard lock(mutex_);
  // The entry goes at zero, so `any` tests only for the key; a leave for a game never entered
  // changes nothing.
  if (auto it = count_.find(game_id); it != count_.end() && --it->second <= 0) count_.erase(it);
}

bool FolderUsers::any(const std::string& game_id) {
  std::lock_guard lock(mutex_);
  return count_.contains(game_id);
}

GameFolderUse::GameFolderUse(App& app, std::string game_id)
    : app_(&app), game_id_(std::move(game_id)) {}

GameFolderUse::~GameFolderUse() { app_->folder_users.leave(game_id_); }

std::optional<GameFolderUse> use_game_folder(App& app, const std::string& game_id) {
  // The `jobs` guard stays held through `enter`, so an uninstall cannot take the entry between
  // this test and the count.
  auto jobs = app.jobs.lock();
  if (auto it = jobs->find(game_id);
      it != jobs->end() && it->second.holder == JobEntry::Holder::uninstall)
    return std::nullopt;
  app.folder_users.enter(game_id);
  return std::optional<GameFolderUse>(std::in_place, app, game_id);
}

bool any_job_active(App& app) {
  const auto jobs = app.jobs.lock();
  return std::ranges::any_of(*jobs, [](const auto& entry) { return entry.second.active(); });
}

bool game_running(App& app, const std::string& game_id, const std::filesystem::path& folder) {
  // The `running` guard is a temporary and is released before the filesystem and process work
  // below.
  if (app.running.lock()->contains(game_id)) return true;
  // With an error code, `exists` returns false on failure instead of throwing, so an unreadable
  // folder counts as not running.
  std::error_code ec;
  return std::filesystem::exists(folder, ec) && !core::find_running_processes(folder).empty();
}

void save_settings_file(App& app) {
  // The save mutex is taken before the copy and held through the write, so two saves reach the
  // file in the order of their copies.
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
