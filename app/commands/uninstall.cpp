// Removing a game: every file its installed build lists except the player's
// saves (or, when asked, the whole folder), the launcher's records in the
// folder and the folders left empty; then the game's job entry and its place
// in the update-when-closed list.

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "app/commands/jobs.hpp"
#include "app/events.hpp"
#include "app/game_list.hpp"
#include "core/durable.hpp"
#include "core/folders.hpp"
#include "core/installed.hpp"
#include "core/log/log.hpp"
#include "core/ops/game_dir.hpp"
#include "core/ops/preserve.hpp"
#include "core/paths.hpp"

namespace vlt::app {
namespace {

using core::platform::Dir;
constexpr std::string_view kContext = "uninstall";

core::Status remove_everything(const std::filesystem::path& folder, const Dir& root) {
  auto names = root.list();
  if (!names) return core::fail(core::map_io_error(names.error(), kContext));
  for (const auto& name : *names)
    if (auto r = root.remove_tree(name); !r)
      return core::fail(core::map_io_error(r.error(), kContext));
  // A folder the player made a link stays a link (to what is now empty).
  if (auto r = core::platform::remove_dir(folder);
      !r && r.error().code != ENOTDIR && r.error().code != ENOENT)
    return core::fail(core::map_io_error(r.error(), kContext));
  return {};
}

// The files of the installed build, saves excepted.
core::Status remove_listed(const Dir& root, const std::vector<std::string>& catalog_preserve) {
  auto vlt = core::find_vlt_dir(root);
  if (!vlt) return std::unexpected(vlt.error());
  if (!*vlt) return {};
  auto installed = core::read_installed_state(**vlt);
  if (!installed) return std::unexpected(installed.error());
  if (!*installed) return {};
  const core::Manifest& manifest = (*installed)->manifest;
  const core::PreserveSet preserve = core::build_preserve_set(manifest.preserve, catalog_preserve);
  for (const auto& file : manifest.files) {
    if (preserve.matches(file.path)) continue;
    if (auto ok = core::check_relative_path(file.path); !ok) return ok;
    auto there = core::entry_present(root, file.path, kContext);
    if (!there) return std::unexpected(there.error());
    if (!*there) continue;
    if (auto r = root.remove_file(file.path); !r)
      return core::fail(core::map_io_error(r.error(), kContext));
  }
  return {};
}

// Holds the game's job entry from the busy test to the end of the deletes:
// no job starts on a game whose files are going, and the entry removed at
// the end is this hold, never a job's. A failed uninstall puts back the
// entry it found.
class UninstallHold {
 public:
  UninstallHold(const AppHandle& h, std::string game_id, std::optional<JobEntry> before,
                std::uint64_t number)
      : h_(&h), game_id_(std::move(game_id)), before_(std::move(before)), number_(number) {}
  UninstallHold(const UninstallHold&) = delete;
  UninstallHold& operator=(const UninstallHold&) = delete;
  ~UninstallHold() {
    {
      auto jobs = h_->app->jobs.lock();
      auto it = jobs->find(game_id_);
      if (it != jobs->end() && it->second.number == number_) {
        if (done_ || !before_)
          jobs->erase(it);
        else
          it->second = std::move(*before_);
      }
    }
    // The page was told the game is being uninstalled: it learns that the
    // game is back as it was. A success is told by the command itself.
    if (announced_ && !done_) emit_state_changed(*h_);
  }
  // The snapshot shows the game as being uninstalled while the hold stands;
  // the page hears of it before the first file goes, not at the end, so it
  // offers nothing that would work in the folder meanwhile.
  void announce() {
    announced_ = true;
    emit_state_changed(*h_);
  }
  void succeeded() { done_ = true; }

 private:
  const AppHandle* h_;
  std::string game_id_;
  std::optional<JobEntry> before_;
  std::uint64_t number_;
  bool announced_ = false;
  bool done_ = false;
};

core::Status uninstall_files(UninstallHold& hold, App& app, const std::string& game_id,
                             const std::filesystem::path& folder, bool remove_saves,
                             const std::vector<std::string>& catalog_preserve) {
  // A folder that is not there (or cannot be reached) holds nothing to remove.
  auto root = Dir::open(folder);
  if (!root) return {};
  if (game_running(app, game_id, folder)) return core::fail(core::ErrorKind::gameRunning);
  hold.announce();
  if (remove_saves) return remove_everything(folder, *root);

  if (auto ok = remove_listed(*root, catalog_preserve); !ok) return ok;
  (void)root->remove_tree(core::kVltDirName);
  core::prune_empty_dirs(*root);
  if (auto left = root->list(); left && left->empty()) (void)core::platform::remove_dir(folder);
  return {};
}

// Takes the game for the uninstall, or nothing while a job works on it (an
// active entry, or the task of a paused job still in its commit, which no
// pause stops) or a command works in its folder (a game being started, a
// rollback). While held, those commands answer busy in turn.
std::optional<UninstallHold> hold_game(const AppHandle& h, const std::string& id) {
  App& app = *h.app;
  auto jobs = app.jobs.lock();
  auto it = jobs->find(id);
  if (it != jobs->end() && it->second.active()) return std::nullopt;
  if (!app.live_jobs.running(id).empty()) return std::nullopt;
  if (app.folder_users.any(id)) return std::nullopt;
  std::optional<JobEntry> before;
  if (it != jobs->end()) before = std::move(it->second);
  JobEntry held{""};
  held.number = new_job_number();
  held.holder = JobEntry::Holder::uninstall;
  jobs->insert_or_assign(id, held);
  return std::optional<UninstallHold>(std::in_place, h, id, std::move(before), held.number);
}

CommandReply uninstall(const AppHandle& h, const CommandArgs& args) {
  auto id = game_id_arg(args);
  if (!id) return id.error();
  auto remove_saves = args.flag("removeSaves");
  if (!remove_saves) return remove_saves.error();

  auto folder = core::game_install_dir(*h.app->settings.lock(), *id);
  if (!folder) return reply_error(folder.error());
  const auto game = find_game(*h.app, *id);
  const std::vector<std::string> catalog_preserve =
      game ? game->preserve : std::vector<std::string>{};

  // A running job works in this folder: deleting under it would leave a
  // half-removed game that the job then reports as installed.
  {
    auto hold = hold_game(h, *id);
    if (!hold) return reply_error(core::CoreError(core::ErrorKind::busy));
    if (auto done = uninstall_files(*hold, *h.app, *id, *folder, *remove_saves, catalog_preserve);
        !done)
      return reply_error(done.error());
    hold->succeeded();
  }
  std::erase(h.app->state.lock()->update_when_closed, *id);
  log::info("vlt_launcher::commands", "uninstalled {} (saves {})", *id,
            *remove_saves ? "removed" : "kept");
  emit_state_changed(h);
  return reply_null();
}

}  // namespace

void register_uninstall_commands(Dispatcher& d) {
  d.add("uninstall", CommandMode::async, uninstall);
}

}  // namespace vlt::app
