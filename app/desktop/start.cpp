#include "app/desktop/start.hpp"

#include <algorithm>

#include "app/desktop/app_config.hpp"
#include "core/folders.hpp"
#include "core/log/log.hpp"
#include "core/platform/fs.hpp"

namespace vlt::app {
namespace fs = std::filesystem;

LaunchFlags parse_launch_flags(std::span<const std::string> args) {
  auto has = [&](std::string_view flag) { return std::ranges::find(args, flag) != args.end(); };
  LaunchFlags flags;
  flags.background_update = has("--background-update");
  flags.minimized = !flags.background_update && has("--minimized");
  return flags;
}

std::optional<core::Catalog> load_cached_catalog(const fs::path& data_dir,
                                                 std::span<const core::TrustedKey> keys) {
  // Both reads are always attempted.
  auto bytes = core::platform::read_file(data_dir / "catalog-cache.json");
  auto signature = core::platform::read_file(data_dir / "catalog-cache.json.sig");
  if (!bytes || !signature) return std::nullopt;
  auto catalog = core::parse_signed_catalog(*bytes, *signature, keys, 0);
  if (!catalog) return std::nullopt;
  return std::move(*catalog);
}

std::shared_ptr<App> load_app(const core::platform::Env& env) {
  fs::path data_dir = core::launcher_data_dir(env);
  (void)core::platform::make_dirs(data_dir);
  core::Settings settings = core::load_settings(data_dir, env);
  core::LauncherState state = core::load_launcher_state(data_dir / "state.json");
  core::Fetcher fetcher = core::build_fetcher(settings, env);
  std::vector<core::TrustedKey> keys = core::load_trusted_keys();
  std::optional<core::Catalog> catalog = load_cached_catalog(data_dir, keys);
  return std::make_shared<App>(std::move(data_dir), std::move(keys), std::move(settings), std::move(state),
                               std::move(catalog), std::move(fetcher));
}

void log_start_up(App& app, const core::platform::Env& env) {
  log::info("vlt_launcher", "launcher {} starting ({})", kAppVersion, "UNSIGNED");
  std::string base_url;
  {
    auto settings = app.settings.lock();
    base_url = settings->base_url;
  }
  const std::string resolved = core::resolve_base_url(base_url, env);
  const std::string used = app.fetcher.lock()->config.base_url;
  if (resolved != used)
    log::warn("vlt_launcher", "update server {} refused (plain http is not allowed in this build); using {}",
              resolved, used);
}

}  // namespace vlt::app
