// Assembly throughput: one file rebuilt in staging from 1 MiB chunks, taken
// from the chunk cache (read, decompress, hash, write) or from an installed
// file (pread, hash, write); and many files from the cache, spread over 1 to
// 8 workers (wall time).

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
#include "core/platform/dir.hpp"
#include "core/platform/fs.hpp"

namespace {

using namespace vlt::core;
namespace fs = std::filesystem;

// Each chunk is 1 MiB, and each file is a whole number of chunks.
constexpr std::size_t kChunkBytes = 1 << 20;

// Half random, half text: compresses about as well as game data does.
std::string chunk_data(std::mt19937_64& rng, int i) {
  std::string out(kChunkBytes, '\0');
  // 512 KiB is a multiple of 8, so every 8-byte copy lands fully inside the random half.
  for (std::size_t k = 0; k < kChunkBytes / 2; k += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + k, &v, 8);
  }
  // Each byte is 7 letters on from the one before, cycling through 26; adding `i` shifts the
  // cycle, so chunks with different indices differ.
  for (std::size_t k = kChunkBytes / 2; k < kChunkBytes; ++k)
    out[k] = static_cast<char>('a' + (k * 7 + static_cast<std::size_t>(i)) % 26);
  return out;
}

struct Fixture {
  fs::path root;
  fs::path staging, cache;
  std::vector<FileEntry> files;
  std::uint64_t total = 0;
  ChunkPlan plan;

  Fixture(int file_count, int chunks, bool local) {
    // The process id in the name keeps parallel runs from sharing a folder; any leftover tree is
    // removed first.
    root = fs::temp_directory_path() / ("vlt-assembly-bench-" + std::to_string(::getpid()));
    staging = root / "staging";
    cache = root / "cache";
    (void)platform::remove_tree(root);
    (void)platform::make_dirs(staging);
    (void)platform::make_dirs(cache);
    // A fixed seed makes every run build the same bytes and hashes.
    std::mt19937_64 rng(42);
    std::string installed;
    std::vector<std::uint64_t> local_offsets;
    for (int f = 0; f < file_count; ++f) {
      FileEntry& file = files.emplace_back();
      file.path = "data/" + std::to_string(f) + ".pak";
      std::string whole;
      for (int i = 0; i < chunks; ++i) {
        const std::string data = chunk_data(rng, f * chunks + i);
        // The compressed size stays 0 for a chunk read from the installed file.
        ChunkRef ref{sha256_hex(data), data.size(), 0};
        if (local) {
          // Offsets are pushed in chunk order, the same order the plan loop below reads them back
          // with `n`.
          local_offsets.push_back(installed.size());
          installed += data;
        } else {
          std::string frame(ZSTD_compressBound(data.size()), '\0');
          // The buffer is shrunk to the size of the level-3 frame, which is stored in the cache
          // under the chunk's hex hash with ".zst".
          frame.resize(ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 3));
          ref.z = frame.size();
          (void)platform::write_file(cache / (ref.h.hex() + ".zst"), frame);
        }
        whole += data;
        file.chunks.push_back(ref);
      }
      file.size = whole.size();
      // The file's size and hash cover all of its chunks joined, which is what the assembly must
      // reproduce.
      file.sha256 = sha256_hex(whole);
      total += file.size;
    }
    if (local) (void)platform::write_file(root / "installed.pak", installed);
    // The plan points into the finished list.
    std::size_t n = 0;
    // The plan is keyed by chunk hash and holds the address of each ChunkRef, so it is built only
    // after `files` and every `chunks` vector stop growing.
    for (const FileEntry& file : files)
      for (const ChunkRef& ref : file.chunks)
        plan[ref.h] =
            local
                ? PlannedChunk{&ref, {ChunkSourceKind::local, "installed.pak", local_offsets[n++]}}
                : PlannedChunk{&ref, {ChunkSourceKind::cached, {}, 0}};
  }
  // The temporary tree is removed when the fixture ends.
  ~Fixture() { (void)platform::remove_tree(root); }
};

void run(benchmark::State& state, int file_count, int chunks, bool local, std::size_t workers) {
  Fixture fx(file_count, chunks, local);
  auto staging = std::move(*platform::Dir::open(fx.staging));
  auto cache = std::move(*platform::Dir::open(fx.cache));
  auto game = std::move(*platform::Dir::open(fx.root));
  const ProgressSink sink = silent_progress_sink();
  const CancellationToken token;
  for (auto _ : state) {
    // A job writes into a fresh staging folder; truncating last round's files
    // would wait for their writing to the disk instead.
    state.PauseTiming();
    // Removing last round's output is kept out of the measured time.
    for (const FileEntry& file : fx.files) (void)platform::remove_file(fx.staging / file.path);
    state.ResumeTiming();
    AssembledSet assembled;
    auto r = assemble_staged_files({staging, cache, game}, fx.files, fx.plan, assembled, fx.total,
                                   fx.files.size(), sink, token, workers);
    // Besides an error, a non-empty result also marks the run as failed.
    if (!r || !r->empty()) state.SkipWithError("assembly failed");
  }
  // Each iteration counts the fixture's total once: with 64 chunks, 64 MiB per round.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fx.total));
}

void BM_AssembleFromCache(benchmark::State& state) {
  // One file of `range(0)` chunks, decompressed from the cache by a single worker.
  run(state, 1, static_cast<int>(state.range(0)), false, 1);
}
void BM_AssembleFromInstalledFile(benchmark::State& state) {
  run(state, 1, static_cast<int>(state.range(0)), true, 1);
}
// 32 files of 4 chunks, by `range(0)` workers.
void BM_AssembleSpread(benchmark::State& state) {
  // 32 files of 4 chunks is 128 MiB per round, shared among the workers.
  run(state, 32, 4, false, static_cast<std::size_t>(state.range(0)));
}

BENCHMARK(BM_AssembleFromCache)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembleFromInstalledFile)->Arg(64)->Unit(benchmark::kMillisecond);
// Real time is used because the workers run on other threads, whose work the main thread's CPU
// time would not show.
BENCHMARK(BM_AssembleSpread)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
