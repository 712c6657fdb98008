#pragma once
// The launcher's one shared application state and the saves of its two
// record files.

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "core/net/fetcher.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"

namespace vlt::app {

// A value reachable only while its mutex is held. Holders keep the guard for a
// short section, copy data out, and never hold it across file work or a wait.
template <typename T>
class Locked {
 public:
  class Guard {
   public:
    explicit Guard(Locked& owner) : lock_(owner.mutex_), value_(&owner.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  T value_;
};

// Created once by the start-up code and shared (std::shared_ptr) for the life
// of the process.
class App {
 public:
  // Without a Fetcher, the one of the settings is built (build_fetcher).
  App(std::filesystem::path data_dir, core::Settings settings, core::LauncherState state,
      std::optional<core::Fetcher> held_fetcher = std::nullopt)
      : data_dir(std::move(data_dir)),
        settings(std::move(settings)),
        state(std::move(state)),
        fetcher(held_fetcher ? std::move(*held_fetcher)
                             : core::build_fetcher(*this->settings.lock())) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The data folder (launcher_data_dir), fixed when App is built; read without a lock.
  const std::filesystem::path data_dir;
  Locked<core::Settings> settings;
  Locked<core::LauncherState> state;
  // The one held Fetcher. Every catalogue refresh, job and news request takes
  // a copy under the lock and releases the lock before any network wait.
  Locked<core::Fetcher> fetcher;

 private:
  friend void save_settings_file(App& app);
  friend void save_launcher_state(App& app);

  // Held from the copy of a record to the end of its save, so that saves
  // reach the file in the order their copies were taken and an older copy
  // never overwrites a newer one.
  std::mutex settings_save_;
  std::mutex state_save_;
};

// Saves the held settings to settings.json in the data folder; a failure is
// logged ("saving settings failed: {}") and otherwise dropped.
void save_settings_file(App& app);

// Saves the held launcher state to state.json in the data folder; a failure
// is dropped: the in-memory state stays and the next save writes it whole.
void save_launcher_state(App& app);

}  // namespace vlt::app
