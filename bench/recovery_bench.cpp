// The start-up recovery of a game folder whose journal the rollback refuses:
// about 60 MiB of journal, its first op naming a path outside the folder and
// every other op a file of the game, as at every start until the player runs
// Verify and repair. Beside it, the parse of the same journal alone: the
// recovery should cost no more than that. The ops all had an old file and the
// backup holds none of them, so a rollback that walks them changes nothing and
// each round finds the folder as the last one left it.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/durable.hpp"
#include "core/engine/journal.hpp"
#include "core/jobfiles.hpp"
#include "core/layout.hpp"

namespace {

using namespace vlt::core;
namespace fs = std::filesystem;

constexpr std::uint64_t kJournalBytes = 60u << 20;

struct Fixture {
  fs::path root;
  fs::path game;
  std::string text;
  std::size_t ops = 0;

  Fixture() {
    root = fs::temp_directory_path() / fmt::format("vlt-recovery-bench-{}", ::getpid());
    game = root / "game";
    fs::create_directories(game / ".vlt/backup/1");
    Journal journal{1, 2, "backup/1", {{"../../outside/victim.txt", false}}, {}};
    std::uint64_t size = 0;
    for (std::size_t i = 0; size < kJournalBytes; ++i) {
      std::string path = fmt::format(
          "Content/Paks/Region-{:03}/Textures/Environment/asset-{:06}.uasset", i % 500, i);
      size += path.size() + 50;  // the op's share of the pretty text
      journal.ops.push_back({std::move(path), true});
    }
    text = journal_to_json(journal);
    ops = journal.ops.size();
    if (!write_file_atomic(journal_path(game), text)) throw std::runtime_error("journal");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void set_counters(benchmark::State& state) {
  state.counters["journal_MiB"] = static_cast<double>(fixture().text.size()) / (1 << 20);
  state.counters["ops"] = static_cast<double>(fixture().ops);
}

void BM_RecoveryAtStartOfARefusedJournal(benchmark::State& state) {
  for (auto _ : state) {
    auto r = recover_at_start(fixture().game);
    if (r || r.error().kind() != ErrorKind::unsafePath) state.SkipWithError("not refused");
  }
  set_counters(state);
}

void BM_ParseOfTheSameJournal(benchmark::State& state) {
  for (auto _ : state) {
    auto r = parse_journal(fixture().text);
    benchmark::DoNotOptimize(r);
  }
  set_counters(state);
}

}  // namespace

BENCHMARK(BM_RecoveryAtStartOfARefusedJournal)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseOfTheSameJournal)->Unit(benchmark::kMillisecond)->Iterations(3);
