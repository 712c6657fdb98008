// The snapshot of a launcher with one large installed game: a manifest of
// 257,983 files and about 31 MiB. Built while the manifest is unchanged
// (what the page's refresh every 5 s and after each change asks for), and
// with the manifest changed before every snapshot, which reads it whole
// again (what every snapshot cost before the manifest's part was kept).
//
//   build/release/bench/snapshot/snapshot_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/runtime.hpp"
#include "app/snapshot.hpp"
#include "app/state.hpp"
#include "core/crypto/sha256.hpp"
#include "core/installed.hpp"
#include "core/platform/env.hpp"
#include "core/platform/fs.hpp"
#include "core/settings.hpp"
#include "tests/support/installed_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace vlt;
namespace fs = std::filesystem;

constexpr int kFiles = 257'983;

std::string big_manifest() {
  std::string files;
  files.reserve(std::size_t{kFiles} * 130);
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = fmt::format("d{:03}/{:06}.pak", i % 997, i);
    files += fmt::format(R"({}{{"path":"{}","size":{},"sha256":"{}","chunks":[]}})",
                         i == 0 ? "" : ",", path, 4096 + i, core::sha256_hex(path));
  }
  return fmt::format(
      R"({{"schemaVersion":1,"gameId":"irm","channel":"stable","buildId":12,"version":"1.2",)"
      R"("releasedAt":"2030-01-01T00:00:00Z","launch":{{"exe":"Game.sh","args":[]}},)"
      R"("installSizeBytes":0,"downloadSizeBytes":0,"files":[{}],)"
      R"("requires":{{"redistributables":[{{"id":"vcredist-x64","name":"Runtime",)"
      R"("installer":"r/setup","args":[]}}]}},"releaseNotes":["Faster loads"]}})",
      files);
}

// A data folder and a library with the one large game installed.
class Launcher {
 public:
  Launcher() {
    const fs::path game = root_ / "lib" / "irm";
    fs::create_directories(game / ".vlt");
    manifest_ = game / ".vlt" / "manifest.json";
    const std::string text = big_manifest();
    if (auto written = core::platform::write_file(manifest_, text); !written) std::abort();
    if (!core::write_installed_state(game, test::sample_installed_state())) std::abort();
    std::fprintf(stderr, "manifest: %d files, %.1f MiB\n", kFiles,
                 static_cast<double>(text.size()) / 1048576.0);

    core::Settings settings = core::default_settings();
    settings.library_dir = (root_ / "lib").string();
    settings.consent.accepted_version = 1;
    auto env = std::make_shared<core::platform::MapEnv>();
    env->set("VLT_FAKE_METERED", "0");
    env->set("VLT_FAKE_VCREDIST", "1");
    handle_.app = std::make_shared<app::App>(root_ / "data", std::vector<core::TrustedKey>{},
                                             std::move(settings), core::LauncherState{});
    handle_.clock = std::make_shared<app::SystemClock>();
    handle_.env = std::move(env);
    // A manifest written moments ago is read again until its time stamps
    // are older than their resolution; a real install's check of the
    // written files takes longer than that.
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  }

  const app::AppHandle& handle() const { return handle_; }
  void touch_manifest() const {
    if (::utimensat(AT_FDCWD, manifest_.c_str(), nullptr, 0) != 0) std::abort();
  }
  bool shows_the_game(const app::Snapshot& snap) const {
    for (const auto& view : snap.games)
      if (view.entry.id == "irm")
        return view.installed && view.release_notes.size() == 1 &&
               view.prereq_missing == std::nullopt;
    return false;
  }

 private:
  test::TempDir root_;
  fs::path manifest_;
  app::AppHandle handle_;
};

Launcher& launcher() {
  static Launcher instance;
  return instance;
}

void BM_SnapshotManifestUnchanged(benchmark::State& state) {
  const Launcher& l = launcher();
  (void)app::build_snapshot(l.handle());  // the first reading
  for (auto _ : state) {
    app::Snapshot snap = app::build_snapshot(l.handle());
    if (!l.shows_the_game(snap)) state.SkipWithError("the game is not shown as installed");
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_SnapshotManifestUnchanged)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SnapshotManifestChangedEachTime(benchmark::State& state) {
  const Launcher& l = launcher();
  for (auto _ : state) {
    l.touch_manifest();
    app::Snapshot snap = app::build_snapshot(l.handle());
    if (!l.shows_the_game(snap)) state.SkipWithError("the game is not shown as installed");
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_SnapshotManifestChangedEachTime)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
