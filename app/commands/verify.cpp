// The body of verify-and-repair jobs: check every installed file against the
// installed manifest and rewrite exactly the damaged and missing ones.

#include "app/commands/verify.hpp"

#include <fmt/format.h>

#include "app/engine_context.hpp"
#include "core/engine/job.hpp"
#include "core/engine/journal.hpp"
#include "core/engine/verify.hpp"
#include "core/formats/manifest.hpp"
#include "core/installed.hpp"
#include "core/layout.hpp"
#include "core/net/fetch.hpp"
#include "core/ops/game_dir.hpp"

namespace vlt::app {

core::Result<std::optional<std::string>> run_verify_repair(const JobContext& context,
                                                           const std::filesystem::path& game_dir) {
  App& app = *context.handle.app;
  const core::Fetcher fetcher = *app.fetcher.lock();  // copies share limiter and counters
  core::JobOptions options = job_options_for(context.handle);

  auto game = core::find_game_folder(game_dir);
  if (!game) return std::unexpected(game.error());
  if (!*game) return core::fail(core::ErrorKind::notInstalled);
  const core::platform::Dir& vlt = (*game)->vlt;
  // The check runs on this task's own thread, so hashing blocks no other work.
  // The installed manifest is read and parsed once for it and dropped after.
  core::Result<core::VerifyReport> report = [&]() -> core::Result<core::VerifyReport> {
    auto installed = core::read_installed_state(vlt);
    if (!installed) return std::unexpected(installed.error());
    if (!*installed) return core::fail(core::ErrorKind::notInstalled);
    return core::verify_installed_files(**game, (*installed)->manifest, context.sink,
                                        context.token);
  }();
  if (!report) return std::unexpected(report.error());
  if (report->damaged.empty() && report->missing.empty()) {
    // Every file is the installed build's: a journal that cannot be read has
    // nothing left to roll back, and would keep the game from starting. One
    // another process holds the folder for stays until that process is done.
    if (auto cleared = core::clear_unreadable_journal(game_dir);
        !cleared && cleared.error().kind() != core::ErrorKind::busy)
      return std::unexpected(cleared.error());
    return std::optional<std::string>(fmt::format("All {} files are intact.", report->file_count));
  }

  // The repair job needs the manifest's bytes as well, to write them back.
  auto manifest_bytes =
      core::read_vlt_record(vlt, core::kManifestName, core::kManifestMaxBytes, "manifest");
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  // A missing signature does not stop the repair, nor does one larger than any
  // signature: the empty one is written back.
  std::string signature_bytes =
      vlt.read_file(core::kSignatureName, core::kSignatureMaxBytes).value_or("");
  // The installed build's own manifest, checked when it was installed.
  auto manifest = core::parse_manifest(*manifest_bytes);
  if (!manifest) return std::unexpected(manifest.error());

  // The engine's own test sees only processes that lie in the folder.
  if (game_running(app, context.game_id, game_dir)) return core::fail(core::ErrorKind::gameRunning);
  options.force_rewrite.clear();
  options.force_rewrite.insert(report->damaged.begin(), report->damaged.end());
  options.force_rewrite.insert(report->missing.begin(), report->missing.end());
  // The files a journal that cannot be read may have left half-moved are
  // among those found wrong: the repair puts them right and its own journal
  // takes that one's place.
  options.repair_over_unreadable_journal = true;
  auto stats = core::run_install_job(fetcher, game_dir, *manifest, std::move(*manifest_bytes),
                                     signature_bytes, options, context.sink, context.token);
  if (!stats) return std::unexpected(stats.error());
  return std::optional<std::string>(fmt::format(
      "Repaired {} damaged or missing file(s); downloaded {:.1f} MB.",
      report->damaged.size() + report->missing.size(), mebibytes(stats->bytes_downloaded)));
}

}  // namespace vlt::app
