/*
 * Works out, without touching any file, what the install job must do. plan_files compares the
 * target manifest with the old one and with what actually stands in the game folder, then splits
 * the result into files to write and old paths to remove. plan_chunks and mark_whole_file_chunks
 * then decide where each distinct chunk of the write list comes from. The indexes and plans hold
 * pointers into the manifests and write lists they were built from, so those must outlive them.
 * The remaining helpers derive overflow-checked totals, the backup folder name, journal ops and
 * the build identities for the record.
 */
#include "core/engine/job_plan.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <iterator>
#include <string_view>
#include <unordered_set>

#include "core/layout.hpp"
#include "core/ops/game_dir.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;

// The length of the regular file at `rel`; a link there or on the way is no
// file of the build.
std::optional<std::uint64_t> file_length(FolderCache& game, std::string_view rel) {
  auto st = game.stat(rel);
  // A failed stat and anything other than a regular file both yield nothing, so any length
  // comparison against them fails.
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}

// An old file the target lists under another spelling of its path
// (`Data/A.bin` → `data/a.bin`). Where the old spelling names a file of its
// own, nothing would ever remove it; where both spellings name one file (a
// folder that ignores case), that file is the target's and stays.
bool is_left_behind_spelling(FolderCache& game, const ManifestIndex& target_index,
                             const PreserveSet& preserve, const FileEntry& old_file) {
  // The lookup uses the old path lower-cased; an exact spelling match is the same entry and never
  // left behind. Example: old `Data/A.bin` finds target `data/a.bin` under key "data/a.bin", and
  // since the spellings differ the check goes on.
  const auto it = target_index.find(ascii_lower(old_file.path));
  if (it == target_index.end() || it->second->path == old_file.path) return false;
  if (!check_relative_path(old_file.path) || preserve.matches(old_file.path)) return false;
  auto old_st = game.stat(old_file.path);
  // When the old spelling is absent on disk there is nothing to remove.
  if (!old_st) return false;
  // A target path that breaks the path rules cannot be stat'ed, so it cannot be shown to be the
  // same file; the old spelling counts as left behind.
  if (!check_relative_path(it->second->path)) return true;
  auto new_st = game.stat(it->second->path);
  // Equal device and inode mean a case-insensitive folder resolved both spellings to one file,
  // which the target keeps.
  return !new_st || new_st->st_dev != old_st->st_dev || new_st->st_ino != old_st->st_ino;
}

// Every chunk of the old build, or those in `wanted` only.
LocalChunkIndex index_local_chunks_of(const Manifest& old_manifest,
                                      const std::unordered_set<Digest>* wanted) {
  LocalChunkIndex index;
  for (const FileEntry& file : old_manifest.files) {
    if (!check_relative_path(file.path)) continue;
    // Each chunk's offset is the sum of the sizes before it in the file. Example: sizes 4096 then
    // 1000 give offsets 0 and 4096, and unwanted chunks still advance it.
    std::uint64_t offset = 0;
    for (const ChunkRef& chunk : file.chunks) {
      // try_emplace keeps the first file and offset seen for a hash, so a chunk repeated later in
      // the old build never replaces it.
      if (wanted == nullptr || wanted->contains(chunk.h))
        index.try_emplace(chunk.h, fs::path(file.path), offset);
      // The installed manifest was never checked again after it was written;
      // offsets past 2^64 would point at the wrong bytes.
      if (__builtin_add_overflow(offset, chunk.s, &offset)) break;
    }
  }
  return index;
}

}  // namespace

ManifestIndex index_manifest_files(const std::vector<FileEntry>& files) {
  ManifestIndex index;
  // Assignment lets a later entry whose lower-cased key collides overwrite the earlier one.
  for (const FileEntry& file : files) index[ascii_lower(file.path)] = &file;
  return index;
}

std::set<std::string> manifest_path_set(const Manifest& manifest) {
  std::set<std::string> paths;
  for (const FileEntry& file : manifest.files) paths.insert(ascii_lower(file.path));
  return paths;
}

bool is_stale_file(const std::set<std::string>& new_paths, const PreserveSet& preserve,
                   const FileEntry& old_file) {
  if (!check_relative_path(old_file.path)) return false;
  // The comparison ignores case, so a file the target lists under another spelling is not stale
  // here.
  if (new_paths.contains(ascii_lower(old_file.path))) return false;
  return !preserve.matches(old_file.path);
}

std::vector<std::string> stale_file_list(const Manifest* old_manifest,
                                         const std::set<std::string>& new_paths,
                                         const PreserveSet& preserve) {
  std::vector<std::string> stale;
  if (old_manifest == nullptr) return stale;
  for (const FileEntry& file : old_manifest->files)
    if (is_stale_file(new_paths, preserve, file)) stale.push_back(file.path);
  return stale;
}

FilePlan plan_files(const platform::Dir& game, const Manifest& target, const Manifest* old_manifest,
                    const PreserveSet& preserve, const std::set<std::string>& force_rewrite) {
  // One cache of opened folders serves both the write-list pass and the left-behind check.
  FolderCache folders(game);
  FilePlan plan;
  {
    // Gone before the indexes of the stale list are made.
    ManifestIndex old_index;
    if (old_manifest != nullptr) old_index = index_manifest_files(old_manifest->files);
    std::set<std::string> forced;
    for (const std::string& path : force_rewrite) forced.insert(ascii_lower(path));

    for (const FileEntry& file : target.files) {
      const std::string key = ascii_lower(file.path);
      bool unchanged = false;
      // A forced path skips the reuse check entirely and always lands in the write list.
      if (auto it = old_index.find(key); it != old_index.end() && !forced.contains(key)) {
        const FileEntry& old = *it->second;
        // Digest and size must both match in the manifests; only the on-disk length is then
        // checked, and the content is never read.
        if (old.sha256 == file.sha256 && old.size == file.size) {
          unchanged =
              check_relative_path(file.path) && file_length(folders, file.path) == file.size;
        }
      }
      if (unchanged)
        ++plan.files_unchanged;
      else
        plan.write_list.push_back(file);
    }
  }
  if (old_manifest != nullptr) {
    const std::set<std::string> new_paths = manifest_path_set(target);
    // Built from the target this time; the old index has already gone out of scope.
    const ManifestIndex target_index = index_manifest_files(target.files);
    for (const FileEntry& file : old_manifest->files)
      if (is_stale_file(new_paths, preserve, file) ||
          is_left_behind_spelling(folders, target_index, preserve, file))
        plan.stale.push_back(file.path);
  }
  return plan;
}

LocalChunkIndex index_local_chunks(const Manifest& old_manifest) {
  return index_local_chunks_of(old_manifest, nullptr);
}

LocalChunkIndex index_local_chunks(const Manifest& old_manifest, const FileList& wanted) {
  std::unordered_set<Digest> hashes;
  for (const FileEntry& file : wanted)
    for (const ChunkRef& chunk : file.chunks) hashes.insert(chunk.h);
  return index_local_chunks_of(old_manifest, &hashes);
}

ChunkPlan plan_chunks(const FileList& write_list, const platform::Dir& cache,
                      const LocalChunkIndex& local) {
  ChunkPlan plan;
  // One listing of the cache instead of a lookup per chunk; should it fail,
  // each name is looked up on its own.
  std::unordered_set<std::string> cached;
  // When the listing fails, `names` stays empty and in_cache stats each name instead.
  auto names = cache.list();
  if (names)
    cached.insert(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
  const auto in_cache = [&](const std::string& name) {
    return names ? cached.contains(name) : cache.stat(name).has_value();
  };
  for (const FileEntry& file : write_list) {
    for (const ChunkRef& chunk : file.chunks) {
      // Each hash is planned once, from its first ChunkRef in write-list order; the stored pointer
      // points into the write list, which must outlive the plan.
      if (plan.contains(chunk.h)) continue;
      PlannedChunk entry{&chunk, {}};
      // Source order is fixed: cache first, then a local copy in an installed file, then download.
      if (in_cache(chunk_cache_name(chunk.h))) {
        entry.source.kind = ChunkSourceKind::cached;
      } else if (auto it = local.find(chunk.h); it != local.end()) {
        entry.source = {ChunkSourceKind::local, it->second.first, it->second.second};
      } else {
        entry.source.kind = ChunkSourceKind::download;
      }
      plan.emplace(chunk.h, std::move(entry));
    }
  }
  return plan;
}

void mark_whole_file_chunks(ChunkPlan& plan, const FileList& write_list) {
  std::unordered_set<Digest> shared;
  for (const FileEntry& file : write_list) {
    // A file qualifies as whole when its one chunk has the file's size and its hash equals the
    // file's digest.
    const bool whole = file.chunks.size() == 1 && file.chunks.front().s == file.size &&
                       file.chunks.front().h == file.sha256;
    for (const ChunkRef& chunk : file.chunks) {
      const auto it = plan.find(chunk.h);
      // Only download chunks are ever marked; cached and local ones are skipped.
      if (it == plan.end() || it->second.source.kind != ChunkSourceKind::download) continue;
      // Only the first whole-file user marks a chunk; any later user clears it and records it as
      // shared. Example: X whole in A and also in B gives A's mark, which B then clears. If B
      // comes first, X is already shared and A cannot mark it.
      if (whole && it->second.whole_file == nullptr && !shared.contains(chunk.h)) {
        it->second.whole_file = &file;
      } else {
        it->second.whole_file = nullptr;
        shared.insert(chunk.h);
      }
    }
  }
}

std::optional<std::uint64_t> total_file_size(const FileList& files) {
  std::uint64_t sum = 0;
  for (const FileEntry& file : files)
    if (__builtin_add_overflow(sum, file.size, &sum)) return std::nullopt;
  return sum;
}

std::optional<std::uint64_t> total_compressed_size(const std::vector<ChunkRef>& chunks) {
  std::uint64_t sum = 0;
  for (const ChunkRef& chunk : chunks)
    if (__builtin_add_overflow(sum, chunk.z, &sum)) return std::nullopt;
  return sum;
}

std::optional<bool> same_build(const InstalledState* old, const Manifest& target) {
  if (old == nullptr) return std::nullopt;
  // A match on both channel and build number means the target is already installed: the repair
  // case.
  return old->channel == target.channel && old->build_id == target.build_id;
}

std::string default_repair_backup() { return std::string(kRepairBackup); }

std::string backup_folder_name(const InstalledState* old, const Manifest& target) {
  if (same_build(old, target).value_or(false)) return default_repair_backup();
  // With nothing installed the name becomes "backup/0".
  return fmt::format("backup/{}", old != nullptr ? old->build_id : 0);
}

std::vector<JournalOp> list_present_files(const FileList& write_list, const platform::Dir& game) {
  FolderCache folders(game);
  std::vector<JournalOp> ops;
  ops.reserve(write_list.size());
  for (const FileEntry& file : write_list)
    ops.push_back({file.path, check_relative_path(file.path) && folders.stat(file.path)});
  return ops;
}

std::optional<PreviousInfo> installed_identity(const InstalledState* old) {
  if (old == nullptr) return std::nullopt;
  return PreviousInfo{old->build_id, old->channel, old->version};
}

std::optional<PreviousInfo> previous_identity(const InstalledState* old) {
  if (old == nullptr) return std::nullopt;
  // This returns the old record's own previous entry, not the old build itself.
  return old->previous;
}

}  // namespace vlt::core
