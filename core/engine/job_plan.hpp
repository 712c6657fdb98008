#pragma once
// The install job's decisions, kept apart from the job itself: which files it
// writes, which old files it removes, where each chunk comes from, and how the
// commit names its backup and its journal entries. Nothing here downloads or
// moves anything.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/plan.hpp"
#include "core/formats/manifest.hpp"
#include "core/installed.hpp"
#include "core/jobfiles.hpp"
#include "core/ops/preserve.hpp"
#include "core/platform/dir.hpp"

namespace vlt::core {

// ASCII-lower-cased path → the entry; of two entries whose paths differ only
// in case, the later wins. The entries must outlive the index.
using ManifestIndex = std::map<std::string, const FileEntry*>;
ManifestIndex index_manifest_files(const std::vector<FileEntry>& files);

// The lower-cased paths of the target build.
std::set<std::string> manifest_path_set(const Manifest& manifest);

// An old file goes when the target build no longer lists it and no preserve
// glob protects it. A path that breaks the path rules (a damaged old
// manifest) is never stale: no commit could move it, and listing it would stop
// every later job on the folder.
bool is_stale_file(const std::set<std::string>& new_paths, const PreserveSet& preserve,
                   const FileEntry& old_file);
// The stale old files, in the old manifest's order, paths as written there.
std::vector<std::string> stale_file_list(const Manifest* old_manifest,
                                         const std::set<std::string>& new_paths,
                                         const PreserveSet& preserve);

struct FilePlan {
  FileList write_list;  // in the target manifest's order, into the target manifest
  std::uint64_t files_unchanged = 0;
  // The journal's `removed`: the stale old files, and those the target lists
  // under another spelling whose old spelling is a file of its own on disk.
  std::vector<std::string> stale;
};

// A file is left alone only when the old build lists it (case ignored) with
// the same digest and size, it lies in the folder as a regular file with that
// length (its content is not read; a link there or on the way is never
// followed and so never counts), and it is not forced. `force_rewrite` is
// compared lower-cased. The write list refers to `target`'s entries.
FilePlan plan_files(const platform::Dir& game, const Manifest& target, const Manifest* old_manifest,
                    const PreserveSet& preserve, const std::set<std::string>& force_rewrite);

// Chunk hash → the first installed file (its path in the game folder, as the
// manifest writes it) and offset that holds it.
using LocalChunkIndex = std::map<Digest, std::pair<std::filesystem::path, std::uint64_t>>;
LocalChunkIndex index_local_chunks(const Manifest& old_manifest);
// The same for only the chunks of the files in `wanted`.
LocalChunkIndex index_local_chunks(const Manifest& old_manifest, const FileList& wanted);

// Every distinct chunk of the write list, once: Cached when "{hash}.zst" is in
// the cache folder, else Local when an installed file holds it, else Download.
ChunkPlan plan_chunks(const FileList& write_list, const platform::Dir& cache,
                      const LocalChunkIndex& local);

// Marks each Download chunk that is the whole of one file of the write list
// (its only chunk, of the file's size, so that its hash is the file's) and is
// used by no other file.
void mark_whole_file_chunks(ChunkPlan& plan, const FileList& write_list);

// The sum of `size` over the files and of `z` over the chunks; nothing when
// the sum does not fit in 64 bits.
std::optional<std::uint64_t> total_file_size(const FileList& files);
std::optional<std::uint64_t> total_compressed_size(const std::vector<ChunkRef>& chunks);

// Nothing when nothing is installed; else whether the installed build is the
// target (channel and build number): the repair case.
std::optional<bool> same_build(const InstalledState* old, const Manifest& target);

// The commit's backup folder relative to `.vlt`: "repair-backup" for a repair,
// else "backup/{old build}" (0 when nothing is installed).
std::string default_repair_backup();
std::string backup_folder_name(const InstalledState* old, const Manifest& target);

// The journal's ops: each file of the write list with whether something is at
// its place in the game folder now (a link there counts as itself, so that
// the commit moves the link, not what it points to, into the backup).
std::vector<JournalOp> list_present_files(const FileList& write_list, const platform::Dir& game);

// The old build as a `previous` entry, and the old record's own `previous`.
std::optional<PreviousInfo> installed_identity(const InstalledState* old);
std::optional<PreviousInfo> previous_identity(const InstalledState* old);

}  // namespace vlt::core
