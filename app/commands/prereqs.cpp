// Starting the prerequisite installers a build ships, with administrator
// rights asked of the desktop, after checking each against the installed
// manifest.

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>

#include "app/commands.hpp"
#include "app/game_files.hpp"
#include "core/crypto/sha256.hpp"
#include "core/folders.hpp"
#include "core/paths.hpp"
#include "core/platform/fs.hpp"
#include "core/text.hpp"

namespace vlt::app {
namespace {

namespace fs = std::filesystem;

// The program that asks the desktop for the player's consent to run another
// program as administrator.
constexpr std::string_view kElevator = "pkexec";
constexpr std::chrono::milliseconds kWatchPeriod{500};

// A fresh private folder of the data folder holding one checked installer;
// removed with everything in it when it goes.
class InstallerCopy {
 public:
  explicit InstallerCopy(fs::path folder) : folder_(std::move(folder)) {}
  ~InstallerCopy() { remove(); }
  InstallerCopy(const InstallerCopy&) = delete;
  InstallerCopy& operator=(const InstallerCopy&) = delete;

  const fs::path& folder() const { return folder_; }
  void remove() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

 private:
  fs::path folder_;
};

// The installer is started as administrator, and the game folder it lies in
// can be written by the player and any program of the player's: what starts
// must be the very bytes whose digest matched the manifest. They are copied,
// while being hashed, from the opened file into a folder only the player can
// reach, and that copy is started. Nothing when the installer is not the
// file the manifest lists (it reads as missing, for a repair to put back).
core::Result<std::optional<std::pair<std::unique_ptr<InstallerCopy>, fs::path>>>
copy_checked_installer(const InstalledGame& game, std::string_view rel, const fs::path& data_dir) {
  const core::Manifest& manifest = game.build.manifest;
  const auto entry =
      std::ranges::find_if(manifest.files, [&](const core::FileEntry& f) { return f.path == rel; });
  if (entry == manifest.files.end()) return std::nullopt;
  auto source = game.opened.root.open_file(rel, O_RDONLY);
  if (!source) return std::nullopt;

  // The data folder is there once the launcher runs; made if not.
  (void)core::platform::make_dirs(data_dir, 0700);
  std::string folder = (data_dir / "prereq-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr)
    return core::fail_io(core::platform::last_io_error(), "copy installer");
  auto copy = std::make_unique<InstallerCopy>(fs::path(folder));
  const fs::path program = copy->folder() / std::string(core::name_of(rel));
  const int out =
      ::open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) return core::fail_io(core::platform::last_io_error(), "copy installer");
  const core::platform::Fd target(out);

  core::Sha256 digest;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t got = ::read(source->get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    digest.update(chunk);
    if (auto w = core::platform::write_all(target.get(), chunk); !w)
      return core::fail_io(w.error(), "copy installer");
  }
  if (digest.finish_hex() != entry->sha256) return std::nullopt;
  return std::optional(std::pair(std::move(copy), program));
}

// Removes the copy once the installer has ended.
void remove_after_end(const AppHandle& h, std::unique_ptr<ChildProcess> child,
                      std::unique_ptr<InstallerCopy> copy) {
  h.tasks->spawn([clock = h.clock, child = std::shared_ptr<ChildProcess>(std::move(child)),
                  copy = std::shared_ptr<InstallerCopy>(std::move(copy))] {
    while (child->poll().state == ChildStatus::State::running)
      clock->sleep_for(kWatchPeriod, core::CancellationToken{});
    copy->remove();
  });
}

CommandReply install_prereqs(const AppHandle& h, const CommandArgs& args) {
  auto id = game_id_arg(args);
  if (!id) return id.error();
  auto game = read_installed_game(*h.app, *id);
  if (!game) return reply_error(game.error());

  for (const core::Redist& redist : game->build.manifest.requires_.redistributables) {
    auto installer = core::safe_join(game->folder, redist.installer);
    if (!installer) return reply_error(installer.error());
    auto copied = copy_checked_installer(*game, redist.installer, h.app->data_dir);
    if (!copied) return reply_error(copied.error());
    if (!*copied)
      return reply_other(
          fmt::format("{} is missing; run Verify and repair", core::path_to_text(*installer)));
    auto& [copy, program] = **copied;

    ProgramStart start;
    start.program = std::string(kElevator);
    start.args.push_back(program.string());
    start.args.insert(start.args.end(), redist.args.begin(), redist.args.end());
    start.quiet = true;
    // Not waited for: the installer's outcome shows in the snapshot.
    auto child = h.platform->start_program(start);
    if (!child) return reply_other(child.error().text);
    remove_after_end(h, std::move(*child), std::move(copy));
  }
  return reply_null();
}

}  // namespace

void register_prereqs_commands(Dispatcher& d) {
  d.add("install_prereqs", CommandMode::sync, install_prereqs);
}

}  // namespace vlt::app
