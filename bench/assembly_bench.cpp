// Assembly throughput: one file rebuilt in staging from 1 MiB chunks, taken
// from the chunk cache (read, decompress, hash, write) or from an installed
// file (pread, hash, write).

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zstd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/crypto/sha256.hpp"
#include "core/engine/assembly.hpp"
#include "core/platform/fs.hpp"

namespace {

using namespace vlt::core;
namespace fs = std::filesystem;

constexpr std::size_t kChunkBytes = 1 << 20;

// Half random, half text: compresses about as well as game data does.
std::string chunk_data(std::mt19937_64& rng, int i) {
  std::string out(kChunkBytes, '\0');
  for (std::size_t k = 0; k < kChunkBytes / 2; k += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + k, &v, 8);
  }
  for (std::size_t k = kChunkBytes / 2; k < kChunkBytes; ++k)
    out[k] = static_cast<char>('a' + (k * 7 + static_cast<std::size_t>(i)) % 26);
  return out;
}

struct Fixture {
  fs::path root;
  fs::path staging, cache;
  FileEntry file;
  ChunkPlan plan;

  Fixture(int chunks, bool local) {
    root = fs::temp_directory_path() / ("vlt-assembly-bench-" + std::to_string(::getpid()));
    staging = root / "staging";
    cache = root / "cache";
    (void)platform::remove_tree(root);
    (void)platform::make_dirs(staging);
    (void)platform::make_dirs(cache);
    std::mt19937_64 rng(42);
    std::string installed, whole;
    file.path = "data/big.pak";
    for (int i = 0; i < chunks; ++i) {
      const std::string data = chunk_data(rng, i);
      ChunkRef ref{sha256_hex(data), data.size(), 0};
      if (local) {
        plan[ref.h] =
            PlannedChunk{ref, {ChunkSourceKind::local, root / "installed.pak", installed.size()}};
        installed += data;
      } else {
        std::string frame(ZSTD_compressBound(data.size()), '\0');
        frame.resize(ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 3));
        ref.z = frame.size();
        (void)platform::write_file(cache / (ref.h + ".zst"), frame);
        plan[ref.h] = PlannedChunk{ref, {ChunkSourceKind::cached, {}, 0}};
      }
      whole += data;
      file.chunks.push_back(ref);
    }
    if (local) (void)platform::write_file(root / "installed.pak", installed);
    file.size = whole.size();
    file.sha256 = sha256_hex(whole);
  }
  ~Fixture() { (void)platform::remove_tree(root); }
};

void run(benchmark::State& state, bool local) {
  const int chunks = static_cast<int>(state.range(0));
  Fixture fx(chunks, local);
  const std::vector<FileEntry> files{fx.file};
  const ProgressSink sink = silent_progress_sink();
  const CancellationToken token;
  for (auto _ : state) {
    // A job writes into a fresh staging folder; truncating last round's file
    // would wait for its writing to the disk instead.
    state.PauseTiming();
    (void)platform::remove_file(fx.staging / fx.file.path);
    state.ResumeTiming();
    AssembledSet assembled;
    auto r = assemble_staged_files(fx.staging, fx.cache, files, fx.plan, assembled, fx.file.size, 1,
                                   sink, token);
    if (!r || !r->empty()) state.SkipWithError("assembly failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fx.file.size));
}

void BM_AssembleFromCache(benchmark::State& state) { run(state, false); }
void BM_AssembleFromInstalledFile(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_AssembleFromCache)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembleFromInstalledFile)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
