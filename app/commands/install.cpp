// The install command: the target folder rules, the stored install folder
// and the start of the installing job.

#include <fmt/format.h>

#include <optional>
#include <string>

#include "app/commands.hpp"
#include "app/commands/jobs.hpp"
#include "app/game_list.hpp"
#include "core/folders.hpp"
#include "core/json/json.hpp"
#include "core/layout.hpp"
#include "core/paths.hpp"
#include "core/platform/dir.hpp"
#include "core/text.hpp"

namespace vlt::app {

// The install dialog's payload: {"gameId":…,"libraryDir":…} or [gameId, libraryDir].
struct InstallArgs {
  std::string game_id;
  std::optional<std::string> library_dir;  // nothing: keep the configured folder
};

core::json::JStatus read_json(core::json::Reader& r, InstallArgs& a) {
  namespace json = core::json;
  // The array form always has both elements; the object form may leave libraryDir out.
  if (r.peek() == '[')
    return r.read_record("struct InstallArgs",
                         {json::req("gameId", a.game_id), json::req("libraryDir", a.library_dir)});
  return r.read_record("struct InstallArgs",
                       {json::req("gameId", a.game_id), json::opt("libraryDir", a.library_dir)});
}

namespace {

namespace fs = std::filesystem;

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Unicode white space removed from both ends.
std::string trim_unicode(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    const auto c = core::decode_utf8(s, pos);
    if (!c) return std::string(s);  // not UTF-8: left as it is
    if (!unicode_space(*c)) {
      begin = std::min(begin, at);
      end = pos;
    }
  }
  return begin < end ? std::string(s.substr(begin, end - begin)) : std::string();
}

// True when every entry is a folder named Saved (any ASCII case) or holds an
// entry named Saved (a link on the way is not followed: it holds nothing).
// Nothing when the folder cannot be listed.
std::optional<bool> folder_holds_only_saves(const core::platform::Dir& folder) {
  auto names = folder.list();
  if (!names) return std::nullopt;
  for (const std::string& name : *names) {
    if (core::ascii_iequals(name, "Saved")) continue;
    if (folder.stat(name + "/Saved")) continue;
    return false;
  }
  return true;
}

// Whether a game may go into `target`: it is missing or empty, is not a
// folder, already belongs to the launcher (it has a `.vlt`), or holds only
// saved games.
bool target_acceptable(const fs::path& target) {
  auto folder = core::platform::Dir::open(target);
  if (!folder) return true;
  auto names = folder->list();
  if (!names || names->empty()) return true;
  if (folder->stat(core::kVltDirName)) return true;
  return folder_holds_only_saves(*folder).value_or(false);
}

CommandReply install(const AppHandle& h, const CommandArgs& args) {
  auto taken = args.record<InstallArgs>("args");
  if (!taken) return taken.error();
  const std::string& id = taken->game_id;
  // The id names a folder: it must keep to the id rule before any folder is looked at.
  if (auto refused = long_game_id(id)) return std::move(*refused);
  if (!core::is_valid_game_id(id)) return reply_other("unknown game");
  // Every file call would take the folder's text only up to a NUL.
  if (taken->library_dir)
    if (auto usable = core::check_path_text(*taken->library_dir); !usable)
      return reply_error(usable.error());

  const std::string library = trim_unicode(taken->library_dir.value_or(""));
  if (!library.empty()) {
    const fs::path target = fs::path(library) / id;
    const std::string target_text = core::path_to_text(target);
    if (!target_acceptable(target))
      return reply_other(
          fmt::format("{} already has files in it. Pick an empty folder.", target_text));
    {
      auto settings = h.app->settings.lock();
      // The catalogue is looked up while the settings are held (settings, then catalogue).
      const auto game = find_game(*h.app, id);
      core::GameSettings record =
          core::game_settings_for(settings->games, id, game ? game->default_channel : "");
      record.install_dir = target_text;
      settings->games.insert_or_assign(id, std::move(record));
    }
    save_settings_file(*h.app);
  }
  if (auto started = start_game_job(h, id, kJobInstalling, false); !started)
    return reply_error(started.error());
  return reply_null();
}

}  // namespace

void register_install_command(Dispatcher& d) { d.add("install", CommandMode::sync, install); }

}  // namespace vlt::app
