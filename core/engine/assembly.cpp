#include "core/engine/assembly.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/crypto/sha256.hpp"
#include "core/engine/chunk_codec.hpp"
#include "core/engine/ordered_work.hpp"
#include "core/layout.hpp"
#include "core/net/fetch.hpp"
#include "core/ops/game_dir.hpp"
#include "core/paths.hpp"
#include "core/platform/fs.hpp"

namespace vlt::core {
namespace {

constexpr std::size_t kWriteBufferBytes = 1'048'576;
// Installed files held open at once for chunk copies. Far below the usual
// descriptor limit of 1024, which the launcher shares with its connections
// and logs; a new file's chunks usually come from one or two old files in
// order, so the most recently used ones are the ones kept.
constexpr std::size_t kMaxOpenSources = 64;
// Folders of the staging tree and of the game tree a pass keeps open: as many
// as the folder handles its workers held for a moment each when every step
// walked its path.
constexpr std::size_t kPassFolders = kMostFileWorkers;

// The installed files a pass with `workers` threads may hold open: each
// worker beyond the first also holds a staged file and, for a moment, a cache
// file, which come out of this share. So a spread pass never holds more
// descriptors than one thread did.
std::size_t open_sources_limit(std::size_t workers) {
  return kMaxOpenSources - 2 * (std::clamp<std::size_t>(workers, 1, kMostFileWorkers) - 1);
}

// Read descriptors of installed files, the most recently used first, shared
// by the workers of a pass. A descriptor a worker is reading from is never
// closed under it. A file that cannot be opened is remembered, so that it is
// tried once per pass.
class SourceFiles {
  struct Entry {
    std::string key;
    platform::Fd fd;
    int users = 0;
  };
  using List = std::list<Entry>;

 public:
  // A descriptor held open while a worker reads from it.
  class Use {
   public:
    Use(SourceFiles& files, Entry& entry) : files_(&files), entry_(&entry) {}
    Use(Use&& other) noexcept
        : files_(other.files_), entry_(std::exchange(other.entry_, nullptr)) {}
    Use& operator=(Use&&) = delete;
    ~Use() {
      if (entry_ != nullptr) files_->release(*entry_);
    }
    int fd() const { return entry_->fd.get(); }

   private:
    SourceFiles* files_;
    Entry* entry_;
  };

  SourceFiles(FolderCache& game, std::size_t limit) : game_(game), limit_(limit) {}

  // The open descriptor, or nothing when the file cannot be opened.
  std::optional<Use> get(const std::filesystem::path& path) {
    const std::string& key = path.native();
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      open_.splice(open_.begin(), open_, it->second);
      ++it->second->users;
      return Use(*this, *it->second);
    }
    if (unopenable_.contains(key)) return std::nullopt;
    // Not blocking, so that a pipe planted in place of the file cannot
    // stall the pass; only a regular file is read.
    auto fd = game_.open_file(key, O_RDONLY | O_NONBLOCK);
    struct stat st;
    if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      unopenable_.insert(key);
      return std::nullopt;
    }
    if (open_.size() >= limit_) {
      // The least recently used file that no worker is reading from; there
      // are far fewer workers than open files, so there always is one.
      for (auto it = open_.end(); it != open_.begin();) {
        if ((--it)->users == 0) {
          index_.erase(it->key);
          open_.erase(it);
          break;
        }
      }
    }
    open_.push_front(Entry{key, std::move(*fd), 1});
    index_[key] = open_.begin();
    return Use(*this, open_.front());
  }

 private:
  void release(Entry& entry) {
    std::lock_guard lock(mutex_);
    --entry.users;
  }

  FolderCache& game_;
  const std::size_t limit_;
  std::mutex mutex_;
  List open_;
  std::unordered_map<std::string, List::iterator> index_;
  std::unordered_set<std::string> unopenable_;
};

// The 1 MiB write buffer in front of a staged file.
class StagedWriter {
 public:
  StagedWriter() : buffer_(std::make_unique<char[]>(kWriteBufferBytes)) {}

  void start(int fd) {
    fd_ = fd;
    used_ = 0;
  }

  platform::IoStatus write(std::string_view data) {
    if (data.size() > kWriteBufferBytes - used_) {
      if (auto r = flush(); !r) return r;
      if (data.size() >= kWriteBufferBytes) return platform::write_all(fd_, data);
    }
    std::memcpy(buffer_.get() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }

  platform::IoStatus flush() {
    if (used_ == 0) return {};
    const std::size_t n = std::exchange(used_, 0);
    return platform::write_all(fd_, std::string_view(buffer_.get(), n));
  }

 private:
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  int fd_ = -1;
};

struct ChunkRead {
  std::string_view bytes;  // valid when ok
  bool ok = false;
  bool damaged_cache_file = false;  // read from the cache but unusable
};

bool read_exactly(int fd, char* out, std::uint64_t size, std::uint64_t offset) {
  std::uint64_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, static_cast<std::size_t>(size - got),
                              static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The chunk's bytes from the installed file, unchecked. Errors are only
// those that must end the pass (memory).
Result<ChunkRead> read_local_chunk(const ChunkRef& chunk, const ChunkSource& source,
                                   SourceFiles& sources, ChunkDecoder& decoder) {
  std::uint64_t end;
  if (__builtin_add_overflow(source.local_offset, chunk.s, &end) ||
      end > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return ChunkRead{};
  const auto file = sources.get(source.local_path);
  if (!file) return ChunkRead{};
  auto buffer = decoder.buffer(chunk);
  if (!buffer) return std::unexpected(buffer.error());
  if (!read_exactly(file->fd(), *buffer, chunk.s, source.local_offset)) return ChunkRead{};
  return ChunkRead{std::string_view(*buffer, static_cast<std::size_t>(chunk.s)), true, false};
}

// The chunk's bytes from its cache file, decompressed but unchecked.
Result<ChunkRead> read_cached_chunk(const ChunkRef& chunk, const platform::Dir& cache,
                                    const std::string& file, ChunkDecoder& decoder) {
  auto frame = cache.read_file(file, max_compressed_chunk_bytes() + kChunkSlackBytes);
  // Too large to be any chunk: as damaged as a frame that does not decompress.
  if (!frame) return ChunkRead{{}, false, frame.error().code == EFBIG};
  auto bytes = decoder.decompress(*frame, chunk);
  if (!bytes) {
    if (bytes.error().kind() != ErrorKind::corrupt) return std::unexpected(bytes.error());
    return ChunkRead{{}, false, true};
  }
  return ChunkRead{*bytes, true, false};
}

// What the workers of a pass share: the opened folders of the staging and
// game trees among them.
struct Pass {
  Pass(const AssemblyFolders& folders, const ChunkPlan& plan, AssembledSet& assembled,
       ChunkArrivals* arrivals, std::size_t open_sources)
      : folders(folders),
        plan(plan),
        assembled(assembled),
        arrivals(arrivals),
        staging(folders.staging, kPassFolders),
        game(folders.game, kPassFolders),
        sources(game, open_sources) {}

  const AssemblyFolders& folders;
  const ChunkPlan& plan;
  AssembledSet& assembled;
  ChunkArrivals* arrivals;  // while a download runs beside the pass
  FolderCache staging;
  FolderCache game;
  SourceFiles sources;
};

// One worker's buffers: at most one chunk and one write buffer.
struct WorkerBuffers {
  ChunkDecoder decoder;
  StagedWriter writer;
};

// How one file went. Chunk failures leave no staged file; an error ends the pass.
struct FileOutcome {
  bool skipped = false;            // finished by an earlier pass
  bool by_download = false;        // staged by the download beside the pass
  std::string staged;              // the file left in staging, if any
  std::vector<ChunkRef> failed;    // the file's unusable chunks
  std::optional<CoreError> error;  // ends the pass
};

FileOutcome failed_with(FileOutcome out, CoreError error) {
  out.error = std::move(error);
  return out;
}

using FileWork = OrderedWork<std::uint64_t, FileOutcome>;

// Reads one chunk of a file from the installed file the plan names, or else
// from the cache. A chunk that cannot be read, or that fails its hash when
// `check`, goes on the file's failed list (a damaged cache copy of our own is
// removed: the next job would plan it again; a freshly downloaded one was
// checked and is left for inspection); its read is then not ok.
Result<ChunkRead> take_chunk(Pass& pass, WorkerBuffers& buffers, const ChunkRef& chunk, bool check,
                             FileOutcome& out) {
  const auto planned = pass.plan.find(chunk.h);
  const bool local =
      planned != pass.plan.end() && planned->second.source.kind == ChunkSourceKind::local;
  const std::string cache_file = chunk_cache_name(chunk.h);
  auto read = local ? read_local_chunk(chunk, planned->second.source, pass.sources, buffers.decoder)
                    : read_cached_chunk(chunk, pass.folders.cache, cache_file, buffers.decoder);
  if (!read) return read;
  if (read->ok && check && !check_chunk_hash(read->bytes, chunk))
    *read = ChunkRead{{}, false, !local};
  if (!read->ok) {
    const bool ours =
        planned == pass.plan.end() || planned->second.source.kind == ChunkSourceKind::cached;
    if (read->damaged_cache_file && ours) (void)pass.folders.cache.remove_file(cache_file);
    out.failed.push_back(chunk);
  }
  return read;
}

// Checks each of the first `count` chunks on its own, listing those that
// fail. Errors are only those that must end the pass.
Status check_each_chunk(Pass& pass, WorkerBuffers& buffers, const std::vector<ChunkRef>& chunks,
                        std::size_t count, FileOutcome& out) {
  for (std::size_t i = 0; i < count; ++i) {
    if (auto read = take_chunk(pass, buffers, chunks[i], true, out); !read)
      return std::unexpected(read.error());
  }
  return {};
}

// Rebuilds one file in staging; reports the size of every chunk read.
//
// Every chunk is checked once here, by the file's own digest over the bytes
// as they are written: the bytes of a chunk are the file's bytes at its
// place, so a damaged chunk cannot give the file's digest. Only when
// something went wrong (a chunk unreadable, or the digest wrong) is each chunk
// checked on its own, to list exactly the bad ones as a check of every chunk
// would have.
FileOutcome stage_file(Pass& pass, WorkerBuffers& buffers, const FileEntry& file,
                       FileWork::Item& item) {
  FileOutcome out;
  {
    std::lock_guard lock(pass.assembled.mutex);
    out.skipped = pass.assembled.paths.contains(file.path);
  }
  if (out.skipped) return out;

  if (auto ok = check_relative_path(file.path); !ok) return failed_with(std::move(out), ok.error());
  // Beside a running download, a file is begun once every chunk it needs
  // from it is stored.
  if (pass.arrivals != nullptr) {
    // A file whose one chunk is the whole file is staged by the download,
    // which adds it to the set: no worker waits for it.
    if (file.chunks.size() == 1) {
      const auto planned = pass.plan.find(file.chunks.front().h);
      if (planned != pass.plan.end() && planned->second.whole_file == &file) {
        out.by_download = true;
        item.report(file.size);
        return out;
      }
    }
    for (const ChunkRef& chunk : file.chunks) {
      const auto planned = pass.plan.find(chunk.h);
      if (planned == pass.plan.end() || planned->second.source.kind != ChunkSourceKind::download)
        continue;
      if (!pass.arrivals->wait(chunk.h))
        return failed_with(std::move(out), CoreError(ErrorKind::cancelled));
    }
  }
  auto fd = create_staged_file(pass.staging, file.path);
  if (!fd) return failed_with(std::move(out), map_io_error(fd.error(), "staging"));
  out.staged = file.path;
  StagedWriter& writer = buffers.writer;
  writer.start(fd->get());
  Sha256 digest;
  bool checking = false;  // something went wrong: each chunk is checked on its own

  for (std::size_t i = 0; i < file.chunks.size(); ++i) {
    const ChunkRef& chunk = file.chunks[i];
    if (item.abandoned()) {
      // The pass ended before this file: what was written goes.
      fd->reset();
      (void)pass.folders.staging.remove_file(file.path);
      out.staged.clear();
      return out;
    }
    // The hash names a cache file and the size is allocated: both are checked first.
    if (auto ok = check_chunk_ref(chunk); !ok) return failed_with(std::move(out), ok.error());
    auto read = take_chunk(pass, buffers, chunk, checking, out);
    if (!read) return failed_with(std::move(out), read.error());
    if (!read->ok) {
      // Nothing more is written; the chunks written so far are checked too.
      // The list keeps the file's order.
      if (!checking) {
        checking = true;
        const ChunkRef here = std::move(out.failed.back());
        out.failed.pop_back();
        if (auto r = check_each_chunk(pass, buffers, file.chunks, i, out); !r)
          return failed_with(std::move(out), r.error());
        out.failed.push_back(here);
      }
      continue;
    }
    if (!checking) {
      digest.update(read->bytes);
      if (auto w = writer.write(read->bytes); !w)
        return failed_with(std::move(out), map_io_error(w.error(), "write staged file"));
    }
    item.report(chunk.s);
  }

  if (!checking) {
    if (auto w = writer.flush(); !w)
      return failed_with(std::move(out), map_io_error(w.error(), "write staged file"));
    // The disk writes while the next files are built; the commit's flush
    // then has little left to wait for.
    platform::start_writeback(fd->get());
    fd->reset();
    if (digest.finish() == file.sha256) return out;
    // A bad chunk, or a manifest whose file hash does not fit its chunks:
    // each chunk on its own tells which.
    if (auto r = check_each_chunk(pass, buffers, file.chunks, file.chunks.size(), out); !r)
      return failed_with(std::move(out), r.error());
    if (out.failed.empty())
      return failed_with(std::move(out),
                         CoreError(ErrorKind::corrupt,
                                   fmt::format("{} assembled with the wrong hash", file.path)));
  }
  fd->reset();
  (void)pass.folders.staging.remove_file(file.path);
  out.staged.clear();
  return out;
}

// A path listed twice would have two workers write one staged file.
bool has_repeated_path(const FileList& files) {
  std::unordered_set<std::string_view> seen;
  for (const FileEntry& f : files)
    if (!seen.insert(f.path).second) return true;
  return false;
}

Result<std::vector<ChunkRef>> assemble_pass(const AssemblyFolders& folders, const FileList& files,
                                            const ChunkPlan& plan, AssembledSet& assembled,
                                            std::uint64_t total_bytes, std::uint64_t total_files,
                                            const ProgressSink& sink,
                                            const CancellationToken& token, std::size_t workers,
                                            ChunkArrivals* arrivals) {
  if (has_repeated_path(files)) workers = 1;
  workers = std::min({workers, kMostFileWorkers, files.size()});
  Pass pass(folders, plan, assembled, arrivals, open_sources_limit(workers));
  // Files a worker finished beyond where the pass ended are not the pass's:
  // they go, so that staging holds what the one-thread pass would leave.
  FileWork work(
      files.size(), workers,
      [&]() -> FileWork::Work {
        auto buffers = std::make_shared<WorkerBuffers>();
        return [&pass, &files, buffers](std::size_t i, FileWork::Item& item) {
          return stage_file(pass, *buffers, files[i], item);
        };
      },
      &token,
      [&folders](FileOutcome& out) {
        if (!out.staged.empty()) (void)folders.staging.remove_file(out.staged);
      });

  // However the pass ends, its workers waiting for chunks of the download
  // stop waiting: the pass no longer needs them.
  struct StopWaiting {
    ChunkArrivals* arrivals;
    ~StopWaiting() {
      if (arrivals != nullptr) arrivals->close();
    }
  } stop_waiting{arrivals};

  std::vector<ChunkRef> failed;
  std::uint64_t running = 0;

  auto report = [&](std::uint64_t chunk_size) {
    running = saturating_add(running, chunk_size);
    std::lock_guard lock(assembled.mutex);
    JobProgress p;
    p.phase = JobPhase::assembling;
    p.bytes_done = std::min(running, total_bytes);
    p.bytes_total = total_bytes;
    p.files_done = assembled.paths.size();
    p.files_total = total_files;
    report_progress(sink, p);
  };

  // The outcomes in list order, as one thread would have met them.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry& file = files[i];
    {
      std::lock_guard lock(assembled.mutex);
      if (assembled.paths.contains(file.path)) {
        running = saturating_add(running, file.size);
        continue;
      }
    }
    if (token.is_cancelled()) return fail(ErrorKind::cancelled);
    auto out = work.take(i, report);
    if (!out) return fail(ErrorKind::cancelled);
    if (out->error) return std::unexpected(std::move(*out->error));
    if (!out->failed.empty()) {
      failed.insert(failed.end(), out->failed.begin(), out->failed.end());
      continue;
    }
    if (out->by_download) continue;
    std::lock_guard lock(assembled.mutex);
    assembled.paths.insert(file.path);
  }

  std::unordered_set<Digest> seen;
  std::vector<ChunkRef> unique;
  for (auto& chunk : failed)
    if (seen.insert(chunk.h).second) unique.push_back(std::move(chunk));
  return unique;
}

}  // namespace

platform::IoResult<platform::Fd> create_staged_file(FolderCache& staging, std::string_view path) {
  auto at = staging.leaf(path, true);
  if (!at) return std::unexpected(at.error());
  auto fd = at->dir->create_file(at->name);
  if (!fd && fd.error().code == ELOOP) {
    if (auto r = at->dir->remove_file(at->name); !r) return std::unexpected(r.error());
    fd = at->dir->create_file(at->name);
  }
  return fd;
}

Result<std::vector<ChunkRef>> assemble_staged_files(
    const AssemblyFolders& folders, const FileList& files, const ChunkPlan& plan,
    AssembledSet& assembled, std::uint64_t total_bytes, std::uint64_t total_files,
    const ProgressSink& sink, const CancellationToken& token, std::size_t workers,
    ChunkArrivals* arrivals) {
  try {
    return assemble_pass(folders, files, plan, assembled, total_bytes, total_files, sink, token,
                         workers, arrivals);
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::other, "out of memory assembling the staged files");
  }
}

}  // namespace vlt::core
