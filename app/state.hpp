#pragma once
// The launcher's one shared application state, its job entries, the pending
// launcher update and the saves of its two record files.
//
// Lock rules: every changing field has its own lock; a holder copies what it
// needs and releases before any file, process or network work and before any
// call into the window. Only these nestings exist, always in this order:
// `settings` then `catalog` (a game looked up while the settings are held);
// in the snapshot only, `fetcher` then `catalog_error` then `checking`; and
// `jobs` then the own locks of `live_jobs` and `folder_users`, which take no
// other lock.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "app/manifest_summaries.hpp"
#include "core/crypto/signature.hpp"
#include "core/engine/progress.hpp"
#include "core/errors.hpp"
#include "core/formats/catalog.hpp"
#include "core/net/cancel.hpp"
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

// Job kinds as the page and the log lines show them.
inline constexpr std::string_view kJobInstalling = "installing";
inline constexpr std::string_view kJobUpdating = "updating";
inline constexpr std::string_view kJobVerifying = "verifying";

// One game's running or last job. Active while neither paused nor finished; a
// game has at most one active entry.
struct JobEntry {
  std::string kind;                           // "installing", "updating" or "verifying"
  std::optional<core::JobProgress> progress;  // the last report, whole
  std::optional<core::ErrorInfo> error;       // the failure, or the metered pause
  std::optional<std::string> message;         // outcome text of a success
  core::CancellationToken token;              // the job task holds a second handle
  // Unique in the process. A job task and its progress sink touch only the
  // entry with their own number: after a pause and a new start, the old
  // task's late reports and outcome must not land in the new entry.
  std::uint64_t number = 0;
  bool paused = false;
  bool finished = false;
  // Who holds the entry. Besides a job's own, `cancel` keeps one while it
  // deletes the job's files and `uninstall` one while it deletes the game:
  // such an entry stays active (no job starts on the files going), cannot
  // be paused, and only its holder removes it.
  enum class Holder { job, cancel, uninstall };
  Holder holder = Holder::job;

  explicit JobEntry(std::string kind) : kind(std::move(kind)) {}
  bool active() const { return !paused && !finished; }
};

// The job tasks still running, by game and job number. `cancel` waits for
// the tasks it cancelled to end before it deletes their files (from the
// commit on a task no longer stops for its token), and only for those: a
// job started after them is not theirs to wait for.
class LiveJobTasks {
 public:
  void started(const std::string& game_id, std::uint64_t number);
  void ended(const std::string& game_id, std::uint64_t number);
  // The numbers of the game's tasks that run now.
  std::vector<std::uint64_t> running(const std::string& game_id);
  // Returns once none of these tasks of the game runs.
  void wait_ended(const std::string& game_id, const std::vector<std::uint64_t>& numbers);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::string, std::vector<std::uint64_t>> running_;
};

// The commands that work in a game's folder outside a job (play's launch,
// rollback, the prerequisite installers, opening the folder), counted while
// they work. Entered and tested under the `jobs` lock together with an
// uninstall's hold on the entry, so that neither starts while the other works.
class FolderUsers {
 public:
  void enter(const std::string& game_id);
  void leave(const std::string& game_id);
  bool any(const std::string& game_id);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, int> count_;
};

// The pending launcher self-update.
struct LauncherUpdateDownloading {
  std::string version;
  std::optional<std::string> notes;
};
struct LauncherUpdateReady {
  std::string version;
  std::optional<std::string> notes;
  std::string package;    // the verified installer package
  std::string signature;  // its signature file, checked again before the install
};
using LauncherUpdateSlot =
    std::variant<std::monostate, LauncherUpdateDownloading, LauncherUpdateReady>;

// Created once by the start-up code and shared (std::shared_ptr) for the life
// of the process.
class App {
 public:
  // Without a Fetcher, the one of the settings is built (build_fetcher).
  App(std::filesystem::path data_dir, std::vector<core::TrustedKey> trusted_keys,
      core::Settings settings, core::LauncherState state,
      std::optional<core::Catalog> catalog = std::nullopt,
      std::optional<core::Fetcher> held_fetcher = std::nullopt)
      : data_dir(std::move(data_dir)),
        trusted_keys(std::move(trusted_keys)),
        settings(std::move(settings)),
        state(std::move(state)),
        catalog(std::move(catalog)),
        fetcher(held_fetcher ? std::move(*held_fetcher)
                             : core::build_fetcher(*this->settings.lock())) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The data folder (launcher_data_dir), fixed when App is built; read without a lock.
  const std::filesystem::path data_dir;
  // The verification keys of catalogues and manifests; never changed.
  const std::vector<core::TrustedKey> trusted_keys;
  Locked<core::Settings> settings;
  Locked<core::LauncherState> state;
  // The last verified catalogue; only a catalogue refresh replaces it.
  Locked<std::optional<core::Catalog>> catalog;
  // The error of the last failed catalogue refresh; cleared by a success.
  Locked<std::optional<core::ErrorInfo>> catalog_error;
  Locked<std::unordered_map<std::string, JobEntry>> jobs;
  // Games started by `play` that still run: game id to process id.
  Locked<std::unordered_map<std::string, std::uint32_t>> running;
  // The one held Fetcher. Every catalogue refresh, job and news request takes
  // a copy under the lock and releases the lock before any network wait.
  Locked<core::Fetcher> fetcher;
  Locked<LauncherUpdateSlot> launcher_update;
  // True while a catalogue refresh is under way.
  Locked<bool> checking{false};
  LiveJobTasks live_jobs;
  FolderUsers folder_users;
  ManifestSummaries manifest_summaries;

 private:
  friend void save_settings_file(App& app);
  friend void save_launcher_state(App& app);

  // Held from the copy of a record to the end of its save, so that saves
  // reach the file in the order their copies were taken and an older copy
  // never overwrites a newer one.
  std::mutex settings_save_;
  std::mutex state_save_;
};

// One command's use of a game's folder, from use_game_folder to its end.
class GameFolderUse {
 public:
  GameFolderUse(App& app, std::string game_id);
  ~GameFolderUse();
  GameFolderUse(const GameFolderUse&) = delete;
  GameFolderUse& operator=(const GameFolderUse&) = delete;

 private:
  App* app_;
  std::string game_id_;
};

// The game's folder for a command that reads or changes it outside a job;
// nothing while an uninstall deletes the game (the command answers busy).
std::optional<GameFolderUse> use_game_folder(App& app, const std::string& game_id);

// True when some game's job is neither paused nor finished.
bool any_job_active(App& app);

// Whether the game runs: started by `play` and not yet seen to end by its
// watcher (a launch script runs as /bin/sh from outside the folder and may
// start a program from elsewhere, so no process image need lie in the
// folder), or a process runs from the game folder. The one test of every
// place that must not touch a running game.
bool game_running(App& app, const std::string& game_id, const std::filesystem::path& folder);

// Saves the held settings to settings.json in the data folder; a failure is
// logged ("saving settings failed: {}") and otherwise dropped.
void save_settings_file(App& app);

// Saves the held launcher state to state.json in the data folder; a failure
// is dropped: the in-memory state stays and the next save writes it whole.
void save_launcher_state(App& app);

}  // namespace vlt::app
