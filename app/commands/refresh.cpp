// The catalogue refresh and the refresh command.

#include "app/commands/refresh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>

#include "app/commands.hpp"
#include "app/engine_context.hpp"
#include "app/events.hpp"
#include "core/client/catalog_fetch.hpp"
#include "core/durable.hpp"
#include "core/log/log.hpp"
#include "core/timestamp.hpp"

namespace vlt::app {
namespace {

constexpr std::string_view kTarget = "vlt_launcher::commands";

void set_checking(App& app, bool on) { *app.checking.lock() = on; }

CommandReply refresh(const AppHandle& h, const CommandArgs&) {
  if (auto done = refresh_catalog(h); !done) return reply_error(done.error());
  return reply_null();
}

}  // namespace

core::Status refresh_catalog(const AppHandle& h) {
  App& app = *h.app;
  if (app.settings.lock()->offline_mode) return core::fail(core::ErrorKind::offlineMode);
  if (app.settings.lock()->consent.accepted_version == 0) return {};

  set_checking(app, true);
  emit_state_changed(h);

  const core::ClientInfo client = client_info_from_app(app);
  const std::uint64_t floor = app.state.lock()->catalog_sequence;
  // Nobody cancels it: a refresh runs to its end.
  auto fetched = core::fetch_catalog(client, floor, core::CancellationToken{});
  set_checking(app, false);

  if (!fetched) {
    core::ErrorInfo info = core::to_error_info(fetched.error());
    log::warn(kTarget, "catalog check failed: {} ({})", info.message, info.detail);
    *app.catalog_error.lock() = std::move(info);
    emit_state_changed(h);
    return std::unexpected(fetched.error());
  }

  const std::uint64_t sequence = fetched->catalog.sequence;
  {
    auto state = app.state.lock();
    // Refreshes may overlap: the floor only ever rises.
    state->catalog_sequence = std::max(state->catalog_sequence, sequence);
    state->last_check_at = core::format_rfc3339_offset(std::chrono::system_clock::now());
  }
  {
    // Keeps the loaded catalogue and the cache files together when refreshes
    // overlap: a slower refresh that brings an older catalogue replaces neither.
    static std::mutex store;
    std::lock_guard order(store);
    bool newer;
    {
      const auto loaded = app.catalog.lock();
      newer = !loaded->has_value() || (*loaded)->sequence <= sequence;
    }
    if (newer) {
      // The bytes as served, each file replaced whole as the other records
      // are (a pipe or a link at its name is replaced, never waited on or
      // written through); a failure only costs the next start its cache.
      constexpr core::DurableWrite kCacheWrite{.make_parents = true,
                                               .context = "catalog cache",
                                               .wait_out_busy = false,
                                               .flush_folder = false};
      (void)core::write_file_atomic(app.data_dir / "catalog-cache.json", fetched->bytes,
                                    kCacheWrite);
      (void)core::write_file_atomic(app.data_dir / "catalog-cache.json.sig",
                                    fetched->signature_bytes, kCacheWrite);
      *app.catalog.lock() = std::move(fetched->catalog);
    }
  }
  app.catalog_error.lock()->reset();
  save_launcher_state(app);
  emit_state_changed(h);
  return {};
}

void register_refresh_commands(Dispatcher& d) { d.add("refresh", CommandMode::async, refresh); }

}  // namespace vlt::app
