#include "core/engine/job.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/crypto/sha256.hpp"
#include "core/durable.hpp"
#include "core/engine/arrivals.hpp"
#include "core/engine/assembly.hpp"
#include "core/engine/download.hpp"
#include "core/engine/job_plan.hpp"
#include "core/engine/journal.hpp"
#include "core/engine/ordered_work.hpp"
#include "core/installed.hpp"
#include "core/jobfiles.hpp"
#include "core/layout.hpp"
#include "core/log/log.hpp"
#include "core/ops/game_dir.hpp"
#include "core/ops/lock.hpp"
#include "core/ops/preserve.hpp"
#include "core/ops/probes.hpp"
#include "core/paths.hpp"
#include "core/platform/fs.hpp"
#include "core/timestamp.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;
using platform::Dir;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kEngineTarget = "vlt_core::engine";
// Room kept free beyond what the job writes and downloads.
constexpr std::uint64_t kSpaceMargin = 64ull * 1024 * 1024;
constexpr int kAssemblyPasses = 4;

// Per-file work of the commit spread over the workers: the flushes of the
// staged files and the digests of the written ones. No events: progress,
// where there is some, follows the outcomes. No token either: `take` always
// has an outcome.
using FileFlushes = OrderedWork<bool, Status>;
using FileDigests = OrderedWork<bool, Result<Digest>>;
constexpr auto ignore_event = [](const bool&) {};
// Flushes wait for the disk, not for a core: many in flight at once let the
// disk's cache flushes of many files be merged into a few.
constexpr std::size_t kFlushWorkers = 32;

// The reports of a job on their way to the caller's sink, one call at a time,
// and how far the job got, for an error that needs to say it. While a
// download runs, the assembly beside it reports nothing: the player sees the
// download, and once it has brought in every chunk the assembly's latest
// report, which counts what was staged meanwhile and only grows from there.
// A download that stopped (a pause, a failure) ends the job, and its last
// report stays the job's last: what was staged lags behind what arrived, and
// the figures a paused job shows must not go back.
class JobReporter {
 public:
  explicit JobReporter(const ProgressSink& sink)
      : sink_(sink), own_(make_progress_sink([this](const JobProgress& p) { take(p); })) {}

  const ProgressSink& sink() const { return own_; }

  void begin_download(std::uint64_t size) {
    std::lock_guard lock(mutex_);
    downloading_ = true;
    download_left_ = size;
  }
  void end_download(bool stopped) {
    std::lock_guard lock(mutex_);
    downloading_ = false;
    stopped_ = stopped;
    if (held_ && !stopped) report_progress(sink_, *held_);
    held_.reset();
  }
  // Bytes of chunks and files the job has yet to store (what has arrived of
  // the chunks in flight counts as stored: a few chunks' worth at most).
  std::uint64_t left_to_write(std::uint64_t write_size) {
    std::lock_guard lock(mutex_);
    return saturating_add(download_left_, write_size - std::min(write_size, assembled_));
  }

 private:
  void take(const JobProgress& p) {
    std::lock_guard lock(mutex_);
    if (p.phase == JobPhase::downloading) {
      download_left_ = p.bytes_total - std::min(p.bytes_total, p.bytes_done);
    } else if (p.phase == JobPhase::assembling) {
      assembled_ = p.bytes_done;
      if (downloading_) {
        held_ = p;
        return;
      }
    }
    if (!stopped_) report_progress(sink_, p);
  }

  const ProgressSink& sink_;
  ProgressSink own_;
  std::mutex mutex_;
  bool downloading_ = false;
  bool stopped_ = false;
  std::optional<JobProgress> held_;
  std::uint64_t download_left_ = 0;
  std::uint64_t assembled_ = 0;
};

// Everything the two halves of a job share, from the plan to the finish.
struct Job {
  const Fetcher& fetcher;
  const Manifest& manifest;
  std::string manifest_bytes;  // until they are on disk
  std::string_view signature_bytes;
  std::uint64_t records_size = 0;  // of the manifest and its signature
  const JobOptions& options;
  const ProgressSink& sink;
  const CancellationToken& token;

  fs::path game_dir;  // for the running-game scan and the free space only
  const GameFolder& folder;
  Dir cache;
  Dir staging;

  std::optional<InstalledBuild> old;
  FilePlan files;
  std::uint64_t write_size = 0;
  JobStats stats;
  JobReporter reporter{sink};
  bool unreadable_journal = false;  // left standing by a repair, until its commit

  const InstalledState* old_state() const { return old ? &old->state : nullptr; }
  const Manifest* old_manifest() const { return old ? &old->manifest : nullptr; }
};

void add_download(JobStats& stats, const DownloadResult& got) {
  stats.chunks_downloaded += got.chunks;
  stats.bytes_downloaded += got.bytes;
}

// One assembly pass on this thread. Anything thrown below is a failure of the
// pass as a task, never a crash of the launcher.
Result<std::vector<ChunkRef>> assembly_pass(Job& job, const ChunkPlan& sources,
                                            AssembledSet& assembled, const CancellationToken& token,
                                            ChunkArrivals* arrivals = nullptr) {
  try {
    return assemble_staged_files({job.staging, job.cache, job.folder.root}, job.files.write_list,
                                 sources, assembled, job.write_size, job.files.write_list.size(),
                                 job.reporter.sink(), token, file_workers(), arrivals);
  } catch (const std::exception& e) {
    return fail(ErrorKind::other, fmt::format("assemble task: {}", e.what()));
  }
}

// The download's list. First the chunks of the files the assembly beside it
// builds, in the order those files need them, so that it can begin the first
// files first. Then the chunks that are whole files, which the download
// stages itself: in file order they would have its workers creating files in
// one folder at a time, each create waiting for the others' on the folder's
// lock; they are dealt instead from `lanes` stretches of that order in turn,
// so that each worker keeps to folders of its own.
std::vector<ChunkRef> download_order(const FileList& write_list, const ChunkPlan& plan,
                                     std::size_t lanes) {
  std::vector<ChunkRef> out;
  std::vector<const ChunkRef*> whole;
  std::unordered_set<Digest> seen;
  for (const FileEntry& file : write_list)
    for (const ChunkRef& chunk : file.chunks) {
      const auto it = plan.find(chunk.h);
      if (it == plan.end() || it->second.source.kind != ChunkSourceKind::download) continue;
      if (!seen.insert(it->first).second) continue;
      if (it->second.whole_file != nullptr)
        whole.push_back(it->second.chunk);
      else
        out.push_back(*it->second.chunk);
    }
  lanes = std::max<std::size_t>(lanes, 1);
  const std::size_t stretch = (whole.size() + lanes - 1) / lanes;
  out.reserve(out.size() + whole.size());
  for (std::size_t k = 0; k < stretch; ++k)
    for (std::size_t lane = 0; lane < lanes; ++lane)
      if (const std::size_t i = lane * stretch + k; i < whole.size()) out.push_back(*whole[i]);
  return out;
}

// The download and the first assembly pass side by side: files whose chunks
// are all at hand (cached, local, or stored by the download meanwhile) are
// staged while the rest arrive. Each side stops the other when it fails; the
// job then ends as it would have with the two one after the other: a download
// that failed gives its error, else the assembly's.
Result<std::vector<ChunkRef>> download_and_assemble(Job& job, const ChunkPlan& plan,
                                                    const std::vector<ChunkRef>& downloads,
                                                    std::uint64_t download_size,
                                                    DownloadStart at_hand,
                                                    AssembledSet& assembled) {
  if (downloads.empty()) return assembly_pass(job, plan, assembled, job.token);
  // One token for both sides, cancelled with the job's and by either side.
  const CancellationToken work;
  const auto linked = job.token.on_cancel([&work] { work.cancel(); });
  ChunkArrivals arrivals(downloads, work);
  job.reporter.begin_download(download_size);
  std::optional<Result<DownloadResult>> got;
  FolderCache staging(job.staging);
  const WholeFileStaging whole{plan, staging, assembled};
  auto download = [&]() noexcept {
    try {
      got = download_chunks(job.cache, downloads, download_size, job.fetcher, job.options,
                            job.reporter.sink(), work, &arrivals, &whole, at_hand);
    } catch (const std::exception& e) {
      got = fail(ErrorKind::other, fmt::format("download task: {}", e.what()));
    }
    job.reporter.end_download(!*got);
    if (!*got) work.cancel();
    arrivals.close();
  };
  std::thread downloader;
  try {
    downloader = std::thread(download);
  } catch (const std::system_error&) {
    download();  // no thread to spare: one after the other
  }
  auto staged = assembly_pass(job, plan, assembled, work, &arrivals);
  if (!staged) work.cancel();
  if (downloader.joinable()) downloader.join();
  if (!*got) {
    if (got->error().kind() != ErrorKind::cancelled || job.token.is_cancelled() || staged)
      return fail(got->error());
  } else {
    add_download(job.stats, **got);
  }
  return staged;
}

// The chunks a stopped run of the job brought in already: cached, or kept
// as checked staged files.
DownloadStart chunks_at_hand(const ChunkPlan& plan) {
  DownloadStart at_hand;
  for (const auto& [hash, planned] : plan)
    if (planned.source.kind == ChunkSourceKind::cached) {
      ++at_hand.chunks;
      at_hand.bytes = saturating_add(at_hand.bytes, planned.chunk->z);
    }
  return at_hand;
}

// A job stopped during its download leaves the whole-file chunks it fetched
// as staged files, not in the cache: each that still checks is kept, its
// chunk counted as at hand like a cached one.
void keep_checked_staged_files(const GameFolder& folder, ChunkPlan& plan, AssembledSet& assembled) {
  auto staging = find_private_dir(folder.vlt, kStagingName, "staging");
  if (!staging || !*staging) return;
  if (auto names = (*staging)->list(); !names || names->empty()) return;
  FolderCache files(**staging);
  for (auto& [hash, planned] : plan) {
    const FileEntry* file = planned.whole_file;
    if (file == nullptr || !check_relative_path(file->path)) continue;
    auto fd = files.open_file(file->path, O_RDONLY | O_NONBLOCK);
    struct stat st;
    if (!fd || ::fstat(fd->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != file->size)
      continue;
    if (auto digest = sha256_fd(fd->get()); !digest || *digest != file->sha256) continue;
    planned.source.kind = ChunkSourceKind::cached;
    planned.whole_file = nullptr;
    std::lock_guard lock(assembled.mutex);
    assembled.paths.insert(file->path);
  }
}

std::uint64_t free_space(const Job& job) {
  return job.options.free_bytes_override ? *job.options.free_bytes_override
                                         : free_disk_space(job.game_dir);
}

// From the recovery of an interrupted commit to the last cancellation test.
// Apart from that recovery, no game file changes here.
Status prepare_and_stage(Job& job) {
  auto journal = read_journal(job.folder);
  if (!journal) {
    // Nothing but a check of every file ends such a journal: the player is
    // told the way out rather than only why the job stopped.
    if (!job.options.repair_over_unreadable_journal)
      return fail(ErrorKind::other,
                  fmt::format("an interrupted update cannot be undone ({}); run Verify and repair",
                              journal.error().text()));
    job.unreadable_journal = true;
  } else if (*journal) {
    if (auto r = recover_interrupted_commit(job.folder, **journal); !r) return r;
  }
  clear_job_leftovers(job.folder);
  if (!find_running_processes(job.game_dir).empty()) return fail(ErrorKind::gameRunning);
  // The new manifest's bytes go to disk before the installed manifest is
  // read, so that the two texts are never held at once; they become the job's
  // copy with the other job files, and go if the job stops before.
  if (auto r = write_file_atomic(job.folder.vlt, kJobManifestNextName, job.manifest_bytes); !r)
    return r;
  std::string().swap(job.manifest_bytes);
  struct DropNext {
    const Dir& vlt;
    ~DropNext() { (void)vlt.remove_file(kJobManifestNextName); }
  } drop_next{job.folder.vlt};
  auto installed = read_installed_state(job.folder.vlt);
  if (!installed) return fail(installed.error());
  job.old = std::move(*installed);

  // The plan.
  const PreserveSet preserve =
      build_preserve_set(job.manifest.preserve, job.options.extra_preserve);
  job.files = plan_files(job.folder.root, job.manifest, job.old_manifest(), preserve,
                         job.options.force_rewrite);
  auto cache = make_private_dir(job.folder.vlt, kCacheName, "cache");
  if (!cache) return fail(cache.error());
  job.cache = std::move(*cache);
  ChunkPlan plan;
  {
    LocalChunkIndex local;
    if (job.old) local = index_local_chunks(job.old->manifest, job.files.write_list);
    plan = plan_chunks(job.files.write_list, job.cache, local);
  }
  mark_whole_file_chunks(plan, job.files.write_list);
  AssembledSet assembled;
  keep_checked_staged_files(job.folder, plan, assembled);
  // The old build's file list has served the plan; the records are kept.
  if (job.old) job.old->manifest = Manifest{};
  const std::vector<ChunkRef> downloads =
      download_order(job.files.write_list, plan, download_workers(job.options));

  // Space. Sums that do not fit in 64 bits can never fit on a disk either.
  const auto write_size = total_file_size(job.files.write_list);
  const auto download_size = total_compressed_size(downloads);
  std::uint64_t needed = std::numeric_limits<std::uint64_t>::max();
  if (write_size && download_size)
    needed = saturating_add(saturating_add(*write_size, *download_size), kSpaceMargin);
  const std::uint64_t available = free_space(job);
  if (!write_size || !download_size || available < needed)
    return fail(CoreError::disk_full(
        needed, available,
        fmt::format("space check of {}: {} bytes to write, {} to download, {} kept free",
                    job.game_dir.string(), write_size.value_or(0), download_size.value_or(0),
                    kSpaceMargin)));
  job.write_size = *write_size;

  // The job files that make the job resumable.
  if (auto r =
          rename_with_retry(job.folder.vlt, kJobManifestNextName, job.folder.vlt, kJobManifestName);
      !r)
    return r;
  (void)job.folder.vlt.flush();
  if (auto r = write_file_atomic(job.folder.vlt, kJobSignatureName, job.signature_bytes); !r)
    return r;
  const JobState state{job.manifest.game_id, job.manifest.channel, job.manifest.build_id,
                       job.manifest.version, now_rfc3339(),        "downloading",
                       *download_size};
  if (auto r = write_file_atomic(job.folder.vlt, kJobStateName, job_state_to_json(state)); !r)
    return r;

  job.stats.from_build = job.old ? std::optional(job.old->state.build_id) : std::nullopt;
  job.stats.to_build = job.manifest.build_id;
  job.stats.files_written = job.files.write_list.size();
  job.stats.files_unchanged = job.files.files_unchanged;
  job.stats.files_removed = job.files.stale.size();
  job.stats.chunks_from_cache = count_cached_chunks(plan);
  job.stats.chunks_from_local = count_local_chunks(plan);
  const DownloadStart at_hand = chunks_at_hand(plan);
  job.stats.bytes_from_cache = at_hand.bytes;

  // Download and assembly: a pass beside the download, then the chunks it
  // could not use fetched into the cache, then another pass over the files
  // still missing.
  if (!downloads.empty() && metered_pause_due(job.options)) return fail(ErrorKind::metered);
  auto staging = make_private_dir(job.folder.vlt, kStagingName, "staging");
  if (!staging) return fail(staging.error());
  job.staging = std::move(*staging);
  for (int pass = 1;; ++pass) {
    auto failed =
        pass == 1 ? download_and_assemble(job, plan, downloads, *download_size, at_hand, assembled)
                  : assembly_pass(job, plan, assembled, job.token);
    if (!failed) return fail(failed.error());
    if (failed->empty()) break;
    log::warn(kEngineTarget, "{} local chunks did not match; downloading them", failed->size());
    const std::uint64_t size =
        total_compressed_size(*failed).value_or(std::numeric_limits<std::uint64_t>::max());
    auto got = download_chunks(job.cache, *failed, size, job.fetcher, job.options,
                               job.reporter.sink(), job.token);
    if (!got) return fail(got.error());
    add_download(job.stats, *got);
    job.stats.chunks_from_local -=
        std::min<std::uint64_t>(job.stats.chunks_from_local, failed->size());
    for (const ChunkRef& chunk : *failed)
      if (auto it = plan.find(chunk.h); it != plan.end())
        it->second.source = ChunkSource{ChunkSourceKind::cached, {}, 0};
    if (pass == kAssemblyPasses) break;
  }
  std::size_t staged;
  {
    std::lock_guard lock(assembled.mutex);
    staged = assembled.paths.size();
  }
  if (staged != job.files.write_list.size())
    return fail(ErrorKind::corrupt, "could not assemble every file");
  if (job.token.is_cancelled()) return fail(ErrorKind::cancelled);
  return {};
}

// The old record names a kept build whose backup folder this commit is about
// to empty (a channel switch between equal build numbers): the record forgets
// it first, so that no record ever names a backup that is gone.
Status forget_overwritten_previous(Job& job, std::string_view backup_name) {
  if (!job.old || !job.old->state.previous) return {};
  if (fmt::format("backup/{}", job.old->state.previous->build_id) != backup_name) return {};
  auto there = entry_present(job.folder.vlt, backup_name, "backup");
  if (!there) return fail(there.error());
  if (!*there) return {};
  InstalledState state = job.old->state;
  state.previous.reset();
  if (auto r = write_installed_state(job.folder.vlt, state); !r) return r;
  job.old->state = std::move(state);
  return {};
}

// Undoes the commit after a failure. The rollback's own failure wins, with
// the failure that called for it kept in its text.
Status roll_back(const Job& job, const Journal& journal, CoreError cause) {
  if (auto r = rollback_journal(job.folder, journal); !r) {
    log::error(kEngineTarget, "rollback failed: {}; it undid: {}", r.error().debug(),
               cause.debug());
    return fail(r.error().with_cause(cause));
  }
  return fail(std::move(cause));
}

// Writes the records of the new build: previous-manifest.json (only with a
// backup to go with it), manifest.json with its signature, installed.json,
// then makes them and the moved files durable.
Status write_records(Job& job, bool repair, std::string_view backup_name, const Journal& journal) {
  const InstalledState* old = job.old_state();
  std::optional<PreviousInfo> previous;
  if (repair) {
    previous = previous_identity(old);
  } else if (old != nullptr && job.folder.vlt.stat(backup_name)) {
    // The old build's manifest goes beside its backup; without it the backup
    // cannot be restored, so it is recorded only when this write succeeds.
    if (link_record(job.folder.vlt, kManifestName, job.folder.vlt, kPreviousManifestName))
      previous = installed_identity(old);
  }
  // The job's own copy, written at its start, is the new manifest.json.
  if (auto r = link_record(job.folder.vlt, kJobManifestName, job.folder.vlt, kManifestName); !r)
    return r;
  if (auto r = write_file_atomic(job.folder.vlt, kSignatureName, job.signature_bytes); !r) return r;
  InstalledState state;
  state.schema_version = 1;
  state.game_id = job.manifest.game_id;
  state.channel = job.manifest.channel;
  state.build_id = job.manifest.build_id;
  state.version = job.manifest.version;
  state.installed_at = now_rfc3339();
  state.network_compat_id = job.manifest.network_compat_id;
  state.previous = std::move(previous);
  state.first_launch_ok = repair && old != nullptr && old->first_launch_ok;
  state.last_verified_at = now_rfc3339();
  if (auto r = write_installed_state(job.folder.vlt, state); !r) return r;
  // The journal goes next: the moves of the commit must be on disk first, or a
  // power cut could bring back a folder with nothing left to undo it. The
  // records flushed themselves, the files' contents before the journal.
  return flush_journal_folders(job.folder, journal, "write state");
}

// Backups of builds before the one just replaced; a repair keeps them.
void remove_older_backups(const Job& job, std::string_view backup_name) {
  auto backups = find_private_dir(job.folder.vlt, kBackupName, "backup");
  if (!backups || !*backups) return;
  auto names = (*backups)->list();
  if (!names) return;
  for (const std::string& name : *names)
    if (name != name_of(backup_name)) (void)(*backups)->remove_tree(name);
}

// Removes the empty folders of the game, leaving `.vlt` alone: while a
// journal stands, its saved records (an empty set for a first install
// included) are what a rollback puts back.
void prune_game_folders(const Dir& game) {
  auto names = game.list();
  if (!names) return;
  for (const std::string& name : *names) {
    if (name == kVltDirName) continue;
    auto st = game.stat(name);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    auto folder = game.open_dir(name);
    if (!folder) continue;
    prune_empty_dirs(*folder);
    (void)game.remove_dir(name);  // only an empty folder goes
  }
}

// The staged files' contents go to disk before the journal that moves them
// into the game: once it is gone they are the build. Their writing started as
// each was assembled; flushing them one by one leaves the chunk cache, which
// is deleted soon, unwritten. The flushes run side by side, so that the file
// system commits many of them at once; the first failure in list order is the
// one reported.
Status flush_staged_files(const Job& job) {
  const FileList& writes = job.files.write_list;
  FolderCache staging(job.staging);
  FileFlushes flushes(writes.size(), kFlushWorkers, [&]() -> FileFlushes::Work {
    return [&](std::size_t i, FileFlushes::Item&) -> Status {
      if (auto ok = check_relative_path(writes[i].path); !ok) return ok;
      auto fd = staging.open_file(writes[i].path, O_RDONLY);
      if (!fd) return fail_io(fd.error(), "staging");
      if (auto r = platform::flush_fd(fd->get()); !r) return fail_io(r.error(), "staging");
      return {};
    };
  });
  for (std::size_t i = 0; i < writes.size(); ++i) {
    auto flushed = *flushes.take(i, ignore_event);
    if (!flushed) return fail(flushed.error());
  }
  return {};
}

// The chunk cache holds thousands of files whose contents were mostly never
// written to disk; unlinking them side by side frees their pages on several
// cores instead of one. What is left, the folder itself included, goes after.
void remove_chunk_cache(const Job& job) {
  if (auto names = job.cache.list(); names && !names->empty()) {
    using Unlinks = OrderedWork<bool, bool>;
    Unlinks unlinks(names->size(), file_workers(), [&]() -> Unlinks::Work {
      return [&](std::size_t i, Unlinks::Item&) {
        return job.cache.remove_file((*names)[i]).has_value();
      };
    });
    for (std::size_t i = 0; i < names->size(); ++i) (void)unlinks.take(i, ignore_event);
  }
  (void)job.folder.vlt.remove_tree(kCacheName);
}

// The digest of every written file, read back through the opened game folder
// by the workers; each failure as the check reports it.
Result<Digest> written_file_digest(FolderCache& game, const FileEntry& file) {
  if (auto ok = check_relative_path(file.path); !ok) return std::unexpected(ok.error());
  auto fd = game.open_file(file.path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail_io(fd.error(), "verify");
  auto hash = sha256_fd(fd->get());
  if (!hash) return fail_io(hash.error(), "verify");
  return *hash;
}

CoreError interfered() {
  return CoreError(ErrorKind::io,
                   "journal.json was removed by another process during the commit; the folder "
                   "is left for the next recovery");
}

// Empties the commit's backup folder name: a link or a foreign folder there
// or at `backup` is refused, never followed.
Status clear_backup_folder(const GameFolder& folder, std::string_view backup_name) {
  auto backup = find_private_dir(folder.vlt, backup_name, "backup");
  if (!backup) return fail(backup.error());
  if (!*backup) return {};
  if (auto r = folder.vlt.remove_tree(backup_name); !r) return fail_io(r.error(), "backup");
  return {};
}

// The commit under the journal, the check of every written file, the records
// and the clean-up. The cancellation token is no longer looked at.
Status commit_check_finish(Job& job) {
  const FileList& writes = job.files.write_list;
  if (!find_running_processes(job.game_dir).empty()) return fail(ErrorKind::gameRunning);
  report_progress(job.sink,
                  JobProgress{.files_total = writes.size(), .phase = JobPhase::committing});

  const bool repair = same_build(job.old_state(), job.manifest).value_or(false);
  const std::string backup_name = backup_folder_name(job.old_state(), job.manifest);
  // The commit's backup folder must start empty: a stale copy in it would be
  // "restored" by a rollback. Older backups stay until the new build is
  // final, so that a rollback finds the records' `previous` still there.
  if (!repair) {
    if (auto r = forget_overwritten_previous(job, backup_name); !r) return r;
  }
  if (auto r = clear_backup_folder(job.folder, backup_name); !r) return r;

  const Journal journal{job.old ? job.old->state.build_id : 0, job.manifest.build_id, backup_name,
                        list_present_files(writes, job.folder.root), job.files.stale};
  // The records as they are now go beside the journal, so that a rollback
  // restores them with the files; the staged files and those copies are made
  // durable before the journal that relies on them exists.
  if (auto r = save_journal_records(job.folder); !r) return r;
  if (auto r = flush_staged_files(job); !r) return r;
  if (job.unreadable_journal) {
    if (auto r = clear_unreadable_journal(job.folder); !r) return fail(r.error());
  }
  if (auto r = write_file_atomic(job.folder.vlt, kJournalName, journal_to_json(journal)); !r)
    return r;

  if (auto r = apply_journal(job.folder, job.staging, backup_name, journal.ops, journal.removed);
      !r)
    return roll_back(job, journal, r.error());

  // Every written file is read back before the build is recorded, the files
  // hashed side by side and their outcomes taken in list order.
  std::vector<std::string> failures;
  FolderCache game(job.folder.root);
  FileDigests digests(writes.size(), file_workers(), [&]() -> FileDigests::Work {
    return [&](std::size_t i, FileDigests::Item&) { return written_file_digest(game, writes[i]); };
  });
  for (std::size_t i = 0; i < writes.size(); ++i) {
    auto hash = *digests.take(i, ignore_event);
    if (!hash) return fail(hash.error());
    if (*hash != writes[i].sha256) failures.push_back(writes[i].path);
    report_progress(job.sink, JobProgress{.files_done = i + 1,
                                          .files_total = writes.size(),
                                          .phase = JobPhase::verifying});
  }
  if (job.options.force_verify_failure && !writes.empty()) failures.push_back(writes.front().path);
  if (!failures.empty())
    return roll_back(job, journal,
                     CoreError(ErrorKind::corrupt,
                               fmt::format("verification after install failed for {} file(s); "
                                           "the previous version was restored",
                                           failures.size())));

  // Only this job, under its lock, may remove its journal. One that is gone
  // was rolled back by someone else: the records must not name the new build
  // over the old files, and nothing a recovery may need is deleted.
  auto there = entry_present(job.folder.vlt, kJournalName, "write state");
  if (!there) return roll_back(job, journal, there.error());
  if (!*there) return fail(interfered());
  // A record that cannot be written leaves the records half old, half new:
  // the commit is undone at once, the old records with it.
  if (auto r = write_records(job, repair, backup_name, journal); !r)
    return roll_back(job, journal, r.error());
  // The folders the new build no longer has go while the journal still
  // stands: a stop right after its removal must already find the new build
  // alone in the folder. A rollback recreates any folder it needs.
  prune_game_folders(job.folder.root);

  // The journal's removal makes the new build final. Only once that is on
  // disk may anything a rollback would need go: the saved records and the
  // backups the old records name.
  const Dir& vlt = job.folder.vlt;
  auto removed = vlt.remove_file(kJournalName);
  if (!removed && removed.error().code == ENOENT) return fail(interfered());
  const bool final = removed && vlt.flush();
  for (std::string_view name : {kJobStateName, kJobManifestName, kJobSignatureName})
    (void)vlt.remove_file(name);
  remove_chunk_cache(job);
  (void)vlt.remove_tree(kStagingName);
  if (final) {
    (void)vlt.remove_tree(kJournalRecordsName);
    if (repair)
      (void)vlt.remove_tree(backup_name);
    else
      remove_older_backups(job, backup_name);
  }
  // The game's own folders were pruned above and have not changed since: only
  // the clean-up of `.vlt` can have left empty folders.
  prune_empty_dirs(job.folder.vlt);

  // The whole download, as its reports counted it: a job that went on from
  // a pause ends on the figures it showed, not on its last run's share.
  const std::uint64_t downloaded = bytes_downloaded_in_all(job.stats);
  report_progress(job.sink, JobProgress{.bytes_done = downloaded,
                                        .bytes_total = downloaded,
                                        .files_done = writes.size(),
                                        .files_total = writes.size(),
                                        .phase = JobPhase::done});
  return {};
}

// A write that met a full disk knows neither amount; the job knows both: what
// it still has to store (chunks, staged files and the records of the new
// build) and what the file system has free now.
CoreError with_space_amounts(Job& job, CoreError error) {
  if (error.kind() != ErrorKind::diskFull || error.needed() != 0 || error.available() != 0)
    return error;
  return error.with_amounts(
      saturating_add(job.reporter.left_to_write(job.write_size), job.records_size),
      free_space(job));
}

Result<JobStats> run_locked(Job& job) {
  if (auto r = prepare_and_stage(job); !r) return fail(with_space_amounts(job, r.error()));
  if (auto r = commit_check_finish(job); !r) return fail(with_space_amounts(job, r.error()));
  return job.stats;
}

}  // namespace

Result<JobStats> run_install_job(const Fetcher& fetcher, const fs::path& game_dir,
                                 const Manifest& manifest, std::string manifest_bytes,
                                 std::string_view signature_bytes, const JobOptions& options,
                                 const ProgressSink& sink, const CancellationToken& token) {
  const Clock::time_point start = Clock::now();
  const std::uint64_t records_size = manifest_bytes.size() + signature_bytes.size();
  if (auto r = validate_manifest(manifest); !r) return fail(r.error());
  if (auto r = platform::make_dirs(game_dir); !r)
    return fail_io(r.error(), "create install folder");
  auto root = open_game_dir(game_dir);
  if (!root) return fail(root.error());
  auto lock = lock_game(*root);
  if (!lock) return fail(lock.error());
  auto vlt = make_vlt_dir(*root);
  if (!vlt) {
    unlock_game(*lock);
    return fail(vlt.error());
  }
  const GameFolder folder{std::move(*root), std::move(*vlt)};
  Job job{fetcher,
          manifest,
          std::move(manifest_bytes),
          signature_bytes,
          records_size,
          options,
          sink,
          token,
          game_dir,
          folder,
          {},
          {},
          {},
          {},
          0,
          {}};

  Result<JobStats> result = [&]() -> Result<JobStats> {
    try {
      return run_locked(job);
    } catch (const std::bad_alloc&) {
      // Whatever was under way stays as the failure table leaves it: a
      // journal on disk is rolled back by the next job or start-up.
      return fail(ErrorKind::other, "out of memory");
    }
  }();
  if (result)
    result->elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  unlock_game(*lock);
  return result;
}

}  // namespace vlt::core
