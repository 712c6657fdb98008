#pragma once
// Rebuilding the files a job writes in its staging folder, from cached chunks
// and from chunks of installed files; every chunk and every file is checked.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/engine/arrivals.hpp"
#include "core/engine/ordered_work.hpp"
#include "core/engine/plan.hpp"
#include "core/engine/progress.hpp"
#include "core/errors.hpp"
#include "core/formats/manifest.hpp"
#include "core/net/cancel.hpp"
#include "core/ops/game_dir.hpp"
#include "core/platform/dir.hpp"

namespace vlt::core {

// Files finished by earlier passes of one job: the paths of the list's
// entries, which outlive the set.
struct AssembledSet {
  std::mutex mutex;
  std::unordered_set<std::string_view> paths;
};

// The opened folders of a pass: files are staged below `staging`, cached
// chunks read from `cache`, a local chunk from the installed file below
// `game` that the plan names (never through a link, never anything but a
// regular file).
struct AssemblyFolders {
  const platform::Dir& staging;
  const platform::Dir& cache;
  const platform::Dir& game;
};

// Creates the staged file at `path`, its folders with it. A link planted in
// the staging folder is replaced, never written through.
platform::IoResult<platform::Fd> create_staged_file(FolderCache& staging, std::string_view path);

// One pass over `files`. Returns the chunks that were unusable (each hash
// once, in the order first met); empty when every file was staged. The files
// are rebuilt by up to `workers` threads; what the caller sees (progress, the
// set, the error, the list) is what one thread going through the list gives.
// With `arrivals`, the pass runs beside the download of the plan's Download
// chunks: a file is begun once they are stored; one that will not come ends
// the pass as cancelled.
[[nodiscard]] Result<std::vector<ChunkRef>> assemble_staged_files(
    const AssemblyFolders& folders, const FileList& files, const ChunkPlan& plan,
    AssembledSet& assembled, std::uint64_t total_bytes, std::uint64_t total_files,
    const ProgressSink& sink, const CancellationToken& token, std::size_t workers = file_workers(),
    ChunkArrivals* arrivals = nullptr);

}  // namespace vlt::core
