// Starting an installed game, and the watcher that follows it until it ends:
// the first-launch mark, the exit line, the running record and the update the
// player asked for while the game ran.

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "app/commands.hpp"
#include "app/commands/jobs.hpp"
#include "app/events.hpp"
#include "app/game_files.hpp"
#include "app/snapshot.hpp"
#include "core/folders.hpp"
#include "core/installed.hpp"
#include "core/log/log.hpp"
#include "core/ops/first_launch.hpp"
#include "core/paths.hpp"

namespace vlt::app {
namespace {

constexpr std::string_view kTarget = "vlt_launcher::commands";
constexpr std::chrono::milliseconds kPollPeriod{500};
constexpr std::chrono::seconds kFirstLaunchThreshold{20};
constexpr std::chrono::seconds kUpdatePause{2};

struct WatchContext {
  AppHandle handle;
  std::unique_ptr<ChildProcess> child;
  std::filesystem::path game_dir;
  std::string game_id;
  bool clean_previous = false;
  std::function<void()> ended;  // tells the desktop; may be empty
};

// "exit code: 3", or the signal that ended the game.
std::string exit_text(const ChildStatus& status) {
  if (status.state == ChildStatus::State::signalled) return fmt::format("signal: {}", status.value);
  return fmt::format("exit code: {}", status.value);
}

// The pause after the game's end leaves time for an uninstall, a move of
// the game to another folder or a change of mind: the update is started only
// for the game as it still stands, so that it never installs a removed one.
bool update_still_wanted(const WatchContext& ctx) {
  App& app = *ctx.handle.app;
  {
    auto state = app.state.lock();
    if (std::ranges::find(state->update_when_closed, ctx.game_id) ==
        state->update_when_closed.end())
      return false;
  }
  auto folder = core::game_install_dir(*app.settings.lock(), ctx.game_id);
  if (!folder || *folder != ctx.game_dir) return false;
  auto installed = core::read_installed_state(ctx.game_dir);
  return installed && installed->has_value();
}

void watch_game_process(WatchContext ctx) {
  Clock& clock = *ctx.handle.clock;
  const core::CancellationToken never;
  const auto start = clock.now();
  const auto long_enough = [&] { return clock.now() - start > kFirstLaunchThreshold; };
  bool marked = false;

  std::optional<ChildStatus> ended;
  for (;;) {
    const ChildStatus status = ctx.child->poll();
    if (status.state == ChildStatus::State::running) {
      if (!marked && long_enough()) {
        (void)core::mark_first_launch_ok(ctx.game_dir, ctx.clean_previous);
        marked = true;
      }
      clock.sleep_for(kPollPeriod, never);
      continue;
    }
    if (status.state != ChildStatus::State::unknown) ended = status;
    break;
  }

  if (ctx.ended) ctx.ended();
  if (ended) {
    const bool clean_exit = ended->state == ChildStatus::State::exited && ended->value == 0;
    if (!marked && (clean_exit || long_enough()))
      (void)core::mark_first_launch_ok(ctx.game_dir, ctx.clean_previous);
    log::info(kTarget, "{} exited ({})", ctx.game_id, exit_text(*ended));
  }

  ctx.handle.app->running.lock()->erase(ctx.game_id);
  emit_state_changed(ctx.handle);

  bool update_asked = false;
  {
    auto state = ctx.handle.app->state.lock();
    update_asked = std::ranges::find(state->update_when_closed, ctx.game_id) !=
                   state->update_when_closed.end();
  }
  if (update_asked) {
    clock.sleep_for(kUpdatePause, never);
    // A refusal (no consent, offline mode, a job already there) is the
    // player's to see on the page; the watcher has no one to tell.
    if (update_still_wanted(ctx))
      (void)start_game_job(ctx.handle, ctx.game_id, kJobUpdating, false);
  }
}

CommandReply play(const AppHandle& h, const CommandArgs& args) {
  auto id = game_id_arg(args);
  if (!id) return id.error();

  const Snapshot snap = build_snapshot(h);
  const auto view =
      std::ranges::find_if(snap.games, [&](const GameView& v) { return v.entry.id == *id; });
  if (view == snap.games.end()) return reply_other("unknown game");
  switch (view->status) {
    case GameStatus::running:
      return reply_other("The game is already running.");
    case GameStatus::installing:
    case GameStatus::updating:
    case GameStatus::verifying:
    case GameStatus::uninstalling:
      return reply_error(core::CoreError(core::ErrorKind::busy));
    case GameStatus::mustUpdate:
      return reply_other("This version is too old to play. Update it first.");
    default:
      break;
  }

  // Held until the game is recorded as running, which an uninstall then
  // sees: no delete starts under a game being started, and no game starts
  // in a folder being deleted.
  const auto use = use_game_folder(*h.app, *id);
  if (!use) return reply_error(core::CoreError(core::ErrorKind::busy));
  auto game = read_installed_game(*h.app, *id);
  if (!game) return reply_error(game.error());
  const std::filesystem::path& folder = game->folder;
  const core::Manifest& manifest = game->build.manifest;

  auto journal = core::entry_present(game->opened.vlt, "journal.json", "io");
  if (!journal) return reply_error(journal.error());
  // A journal the start-up recovery cannot read is cleared by Verify and repair.
  if (*journal)
    return reply_other(
        "an update was interrupted; open the launcher to finish it, or run Verify and repair");

  auto exe = core::safe_join(folder, manifest.launch.exe);
  if (!exe) return reply_error(exe.error());

  ProgramStart start;
  start.program = *exe;
  start.args = manifest.launch.args;
  start.args.push_back(fmt::format("-VLTDistribution={}", manifest.distribution));
  start.args.push_back(fmt::format("-VLTBuild={}", manifest.build_id));
  if (!manifest.network_compat_id.empty())
    start.args.push_back(fmt::format("-VLTNetCompat={}", manifest.network_compat_id));
  start.args.emplace_back("-VLTLauncher=1");
  start.working_dir = exe->has_parent_path() ? exe->parent_path() : folder;

  auto file = game->opened.root.open_file(manifest.launch.exe, O_RDONLY);
  if (!file) return reply_error(core::map_io_error(file.error(), "launch"));
  if (auto ok = make_owner_executable(file->get()); !ok)
    return reply_error(core::map_io_error(ok.error(), "launch"));
  const LaunchNotice notice = h.shell->announce_launch(*exe, view->entry.display_name);
  start.environment = notice.environment;
  auto child = h.platform->start_program(start);
  if (!child) {
    if (notice.failed) notice.failed();
    return reply_error(core::map_io_error(child.error(), "launch"));
  }

  const std::uint32_t pid = (*child)->pid();
  if (notice.started) notice.started(pid);
  log::info(kTarget, "launched {} (pid {})", *id, pid);
  h.app->running.lock()->insert_or_assign(*id, pid);
  const bool clean = h.app->settings.lock()->clean_previous_after_launch;

  // Told before the watcher starts, so a game that ends at once is never
  // reported as ended before it was reported as started.
  emit_state_changed(h);
  h.tasks->spawn([ctx = std::make_shared<WatchContext>(WatchContext{
                      h, std::move(*child), folder, *id, clean, notice.ended})]() mutable {
    watch_game_process(std::move(*ctx));
  });
  return reply_null();
}

}  // namespace

void register_play_commands(Dispatcher& d) { d.add("play", CommandMode::sync, play); }

}  // namespace vlt::app
