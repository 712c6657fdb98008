// The job frame (start gates, launch, the task around every job body, its
// outcome), the body of install and update jobs, and the cancel command.

#include "app/commands/jobs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <system_error>

#include "app/commands.hpp"
#include "app/commands/refresh.hpp"
#include "app/engine_context.hpp"
#include "app/events.hpp"
#include "app/game_list.hpp"
#include "core/client/update.hpp"
#include "core/folders.hpp"
#include "core/installed.hpp"
#include "core/layout.hpp"
#include "core/log/log.hpp"
#include "core/ops/game_dir.hpp"
#include "core/platform/fs.hpp"

namespace vlt::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vlt_launcher::commands";
// How long cancel waits for a job that has no live task before deleting.
constexpr std::chrono::milliseconds kCancelGrace{400};

core::Result<std::optional<std::string>> run_body(const JobBody& body, const JobContext& context) {
  try {
    return body(context);
  } catch (const std::exception& e) {
    return std::unexpected(core::CoreError(core::ErrorKind::other, e.what()));
  }
}

// The frame of every job task: start line, body, outcome into the job's own
// entry, the finished notification, state.json, "state-changed".
void run_job_task(const JobContext& context, std::uint64_t number, const std::string& kind,
                  const JobBody& body) {
  const AppHandle& h = context.handle;
  const std::string& id = context.game_id;
  log::info(kTarget, "{} {}: started", kind, id);

  auto outcome = run_body(body, context);

  bool notify = false;
  {
    auto jobs = h.app->jobs.lock();
    auto it = jobs->find(id);
    // An entry of a later job (or none: cancelled or uninstalled) is left alone.
    if (it != jobs->end() && it->second.number == number) {
      JobEntry& entry = it->second;
      if (outcome) {
        log::info(kTarget, "{} {}: done", kind, id);
        entry.finished = true;
        entry.message = std::move(*outcome);
        entry.error.reset();
        notify = kind == kJobInstalling || kind == kJobUpdating;
      } else if (outcome.error().kind() == core::ErrorKind::cancelled) {
        if (entry.paused)
          log::info(kTarget, "{} {}: paused", kind, id);
        else
          jobs->erase(it);
      } else {
        core::ErrorInfo info = core::to_error_info(outcome.error());
        log::warn(kTarget, "{} {}: {} ({})", kind, id, info.message, info.detail);
        if (outcome.error().kind() == core::ErrorKind::metered) {
          entry.paused = true;
          entry.finished = false;
        } else {
          entry.finished = true;
        }
        entry.error = std::move(info);
      }
    }
  }

  if (notify) {
    const auto game = find_game(*h.app, id);
    h.hooks->notify_job_finished(h, game ? game->display_name : id, kind);
  }
  save_launcher_state(*h.app);
  emit_state_changed(h);
}

// Counts the task as live from its launch to its very end, whatever happens.
class LiveTask {
 public:
  LiveTask(App& app, std::string game_id, std::uint64_t number)
      : app_(&app), game_id_(std::move(game_id)), number_(number) {
    app_->live_jobs.started(game_id_, number_);
  }
  ~LiveTask() { app_->live_jobs.ended(game_id_, number_); }
  LiveTask(const LiveTask&) = delete;
  LiveTask& operator=(const LiveTask&) = delete;

 private:
  App* app_;
  std::string game_id_;
  std::uint64_t number_;
};

// The body of install and update jobs.
core::Result<std::optional<std::string>> run_game_job(const JobContext& context, bool confirm) {
  const AppHandle& h = context.handle;
  App& app = *h.app;
  const std::string& id = context.game_id;

  if (!app.catalog.lock()->has_value()) {
    if (auto refreshed = refresh_catalog(h); !refreshed) return std::unexpected(refreshed.error());
  }
  std::optional<core::Catalog> catalog = *app.catalog.lock();
  if (!catalog) return std::unexpected(core::CoreError(core::ErrorKind::offline, "no catalog"));

  std::string channel;
  core::Result<fs::path> folder = fs::path();
  {
    auto settings = app.settings.lock();
    // The catalogue is looked up while the settings are held (settings, then catalogue).
    const auto game = find_game(app, id);
    channel =
        core::game_settings_for(settings->games, id, game ? game->default_channel : "").channel;
    folder = core::game_install_dir(*settings, id);
  }
  if (!folder) return std::unexpected(folder.error());
  // The engine's own test sees only processes that lie in the folder.
  if (game_running(app, id, *folder)) return core::fail(core::ErrorKind::gameRunning);

  const core::ClientInfo client = client_info_from_app(app);
  const core::Fetcher job_fetcher = client.fetcher;  // copies share limiter and counters
  core::LauncherState state = *app.state.lock();
  const core::JobOptions options = job_options_for(h);

  auto outcome = core::update_game(client, job_fetcher, *catalog, state, id, channel, *folder,
                                   options, confirm, context.token, context.sink);
  if (!outcome) return std::unexpected(outcome.error());

  {
    auto held = app.state.lock();
    for (const auto& [key, seen] : state.highest_seen) {
      auto& stored = held->highest_seen[key];
      stored = std::max(stored, seen);
    }
    std::erase(held->update_when_closed, id);
  }

  if (!outcome->stats) return std::optional<std::string>();
  return std::optional<std::string>(fmt::format(
      "Downloaded {:.1f} MB ({} files changed)",
      mebibytes(core::bytes_downloaded_in_all(*outcome->stats)), outcome->stats->files_written));
}

// Deletes the job files of the game folder and, when nothing is installed
// there and the folder holds nothing but `.vlt`, the folder itself. Every step
// goes through the opened folder: a `.vlt`, cache or staging that is a link
// is never followed (a `.vlt` that is not a real folder of the player is left
// alone, and so is everything else then).
void remove_job_files(const fs::path& folder) {
  auto game = core::find_game_folder(folder);
  if (!game) {
    log::warn(kTarget, "cancel: job files left in place: {}", game.error().message());
    return;
  }
  if (!*game) {
    // No `.vlt`: an empty folder is what a cancelled first install leaves.
    if (auto root = core::platform::Dir::open(folder); root)
      if (auto left = root->list(); left && left->empty()) (void)core::platform::remove_dir(folder);
    return;
  }
  // Whatever stands at these names goes (a folder with all in it, a link as
  // itself): anything left there would stop every later job.
  const core::platform::Dir& vlt = (*game)->vlt;
  for (std::string_view name :
       {core::kJobStateName, core::kJobManifestName, core::kJobSignatureName,
        core::kJobManifestNextName, core::kCacheName, core::kStagingName})
    (void)vlt.remove_tree(name);

  if (auto installed = core::read_installed_state(vlt); !installed || *installed) return;
  auto names = (*game)->root.list();
  if (!names ||
      std::ranges::any_of(*names, [](const std::string& n) { return n != core::kVltDirName; }))
    return;
  (void)(*game)->root.remove_tree(core::kVltDirName);
  // A folder the player made a link stays a link.
  (void)core::platform::remove_dir(folder);
}

CommandReply cancel(const AppHandle& h, const CommandArgs& args) {
  auto id = game_id_arg(args);
  if (!id) return id.error();
  std::string kind;
  std::uint64_t number = 0;  // no entry: a job left by an earlier run
  bool uninstalling = false;
  std::vector<std::uint64_t> tasks;
  {
    auto jobs = h.app->jobs.lock();
    if (auto it = jobs->find(*id); it != jobs->end()) {
      uninstalling = it->second.holder == JobEntry::Holder::uninstall;
      if (!uninstalling) {
        kind = it->second.kind;
        number = it->second.number;
        it->second.paused = false;
        it->second.token.cancel();
      }
    }
    // The tasks that run now are the ones to wait for; one started after
    // this (once the cancelled task has removed its entry) is not.
    tasks = h.app->live_jobs.running(*id);
  }
  // An uninstall under way removes the job's files with the rest.
  if (!uninstalling) {
    // The job's files go only once its task has ended: a task in its commit
    // runs to the end and is still moving files out of staging.
    if (!tasks.empty())
      h.app->live_jobs.wait_ended(*id, tasks);
    else
      h.clock->sleep_for(kCancelGrace, core::CancellationToken{});

    // A job started meanwhile (or an uninstall) keeps its entry and its
    // files. Otherwise a held entry stays in place while the files go, so
    // that no job starts on them half deleted, and is removed after.
    const std::uint64_t holder = new_job_number();
    bool taken_meanwhile = false;
    {
      auto jobs = h.app->jobs.lock();
      auto it = jobs->find(*id);
      taken_meanwhile = it != jobs->end() && it->second.number != number;
      if (!taken_meanwhile) {
        JobEntry entry{kind.empty() ? std::string(kJobInstalling) : kind};
        entry.number = holder;
        entry.holder = JobEntry::Holder::cancel;
        entry.token.cancel();
        jobs->insert_or_assign(*id, std::move(entry));
      }
    }
    if (!taken_meanwhile) {
      auto folder = core::game_install_dir(*h.app->settings.lock(), *id);
      if (folder) remove_job_files(*folder);
      auto jobs = h.app->jobs.lock();
      if (auto it = jobs->find(*id); it != jobs->end() && it->second.number == holder)
        jobs->erase(it);
    }
  }
  // Under an uninstall nothing was cancelled, so nothing is said.
  if (!uninstalling) {
    if (kind.empty())
      log::info(kTarget, "cancelled the job of {}", *id);
    else
      log::info(kTarget, "cancelled {} {}", kind, *id);
  }
  emit_state_changed(h);
  return reply_null();
}

}  // namespace

double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

std::uint64_t new_job_number() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

JobStart spawn_job(const AppHandle& handle, std::string_view game_id, std::string_view kind,
                   JobBody body) {
  const std::string id(game_id);
  JobContext context{handle, id, {}, {}};
  const std::uint64_t number = new_job_number();
  std::shared_ptr<LiveTask> live;
  std::optional<core::JobProgress> taken_up;  // how far the job this one follows got
  std::optional<core::JobProgress> shown;     // what the new entry shows until it reports
  {
    auto jobs = handle.app->jobs.lock();
    if (auto it = jobs->find(id); it != jobs->end()) {
      const JobEntry& before = it->second;
      if (before.active())
        return std::unexpected(core::to_error_info(core::CoreError(core::ErrorKind::busy)));
      taken_up = before.progress;
      // A job that goes on from a pause or a failure of the same kind in its
      // download shows how far that one stood (without a rate) while it
      // prepares, instead of nothing and an empty bar: its figures never go
      // back.
      const bool stopped = before.error || (before.paused && !before.finished);
      if (stopped && before.kind == kind && taken_up &&
          (taken_up->phase == core::JobPhase::downloading ||
           taken_up->phase == core::JobPhase::assembling)) {
        shown = taken_up;
        shown->rate_bps = 0;
      }
    }
    JobEntry entry{std::string(kind)};
    entry.number = number;
    entry.progress = shown;
    context.token = entry.token;
    jobs->insert_or_assign(id, std::move(entry));
    // Live from the moment its entry is: whoever finds the entry finds the task.
    live = std::make_shared<LiveTask>(*handle.app, id, number);
  }
  emit_state_changed(handle);

  context.sink = make_job_progress_sink(handle, id, number, taken_up)->as_progress_sink();
  try {
    handle.tasks->spawn([context = std::move(context), number, kind = std::string(kind),
                         body = std::move(body), live = std::move(live)]() mutable {
      run_job_task(context, number, kind, body);
      live.reset();
    });
  } catch (const std::exception& e) {
    // No task will end this entry: take it back.
    {
      auto jobs = handle.app->jobs.lock();
      if (auto it = jobs->find(id); it != jobs->end() && it->second.number == number)
        jobs->erase(it);
    }
    emit_state_changed(handle);
    return std::unexpected(other_error(e.what()));
  }
  return {};
}

JobStart start_game_job(const AppHandle& handle, std::string_view game_id, std::string_view kind,
                        bool confirm) {
  if (handle.app->settings.lock()->consent.accepted_version == 0)
    return std::unexpected(other_error("Please read and accept the first-run screen first."));
  if (handle.app->settings.lock()->offline_mode)
    return std::unexpected(core::to_error_info(core::CoreError(core::ErrorKind::offlineMode)));
  return spawn_job(handle, game_id, kind,
                   [confirm](const JobContext& context) { return run_game_job(context, confirm); });
}

void register_job_commands(Dispatcher& d) { d.add("cancel", CommandMode::async, cancel); }

}  // namespace vlt::app
