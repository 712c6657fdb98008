#include "core/engine/assembly.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/crypto/sha256.hpp"
#include "core/engine/chunk_codec.hpp"
#include "core/net/fetch.hpp"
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

std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Read descriptors of installed files, the most recently used first. A file
// that cannot be opened is remembered, so that it is tried once per pass.
class SourceFiles {
 public:
  // The open descriptor, or -1 when the file cannot be opened.
  int get(const std::filesystem::path& path) {
    const std::string& key = path.native();
    if (auto it = index_.find(key); it != index_.end()) {
      open_.splice(open_.begin(), open_, it->second);
      return it->second->second.get();
    }
    if (unopenable_.contains(key)) return -1;
    auto fd = platform::open_cloexec(key, O_RDONLY);
    if (!fd) {
      unopenable_.insert(key);
      return -1;
    }
    if (open_.size() >= kMaxOpenSources) {
      index_.erase(open_.back().first);
      open_.pop_back();
    }
    open_.emplace_front(key, std::move(*fd));
    index_[key] = open_.begin();
    return open_.front().second.get();
  }

 private:
  std::list<std::pair<std::string, platform::Fd>> open_;
  std::unordered_map<std::string, std::list<std::pair<std::string, platform::Fd>>::iterator> index_;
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

// The chunk's bytes from the installed file. Errors are only those that must
// end the pass (memory).
Result<ChunkRead> read_local_chunk(const ChunkRef& chunk, const ChunkSource& source,
                                   SourceFiles& sources, ChunkDecoder& decoder) {
  std::uint64_t end;
  if (__builtin_add_overflow(source.local_offset, chunk.s, &end) ||
      end > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return ChunkRead{};
  const int fd = sources.get(source.local_path);
  if (fd < 0) return ChunkRead{};
  auto buffer = decoder.buffer(chunk);
  if (!buffer) return std::unexpected(buffer.error());
  if (!read_exactly(fd, *buffer, chunk.s, source.local_offset)) return ChunkRead{};
  const std::string_view bytes(*buffer, static_cast<std::size_t>(chunk.s));
  if (!check_chunk_hash(bytes, chunk)) return ChunkRead{};
  return ChunkRead{bytes, true, false};
}

Result<ChunkRead> read_cached_chunk(const ChunkRef& chunk, const std::filesystem::path& file,
                                    ChunkDecoder& decoder) {
  auto frame = platform::read_file(file, max_compressed_chunk_bytes() + kChunkSlackBytes);
  if (!frame) return ChunkRead{};
  auto bytes = decoder.decompress(*frame, chunk);
  if (!bytes) {
    if (bytes.error().kind() != ErrorKind::corrupt) return std::unexpected(bytes.error());
    return ChunkRead{{}, false, true};
  }
  if (!check_chunk_hash(*bytes, chunk)) return ChunkRead{{}, false, true};
  return ChunkRead{*bytes, true, false};
}

Result<std::vector<ChunkRef>> assemble_pass(const std::filesystem::path& staging_dir,
                                            const std::filesystem::path& cache_dir,
                                            const std::vector<FileEntry>& files,
                                            const ChunkPlan& plan, AssembledSet& assembled,
                                            std::uint64_t total_bytes, std::uint64_t total_files,
                                            const ProgressSink& sink,
                                            const CancellationToken& token) {
  ChunkDecoder decoder;
  SourceFiles sources;
  StagedWriter writer;
  std::vector<ChunkRef> failed;
  std::uint64_t running = 0;

  auto report = [&] {
    std::lock_guard lock(assembled.mutex);
    JobProgress p;
    p.phase = JobPhase::assembling;
    p.bytes_done = std::min(running, total_bytes);
    p.bytes_total = total_bytes;
    p.files_done = assembled.paths.size();
    p.files_total = total_files;
    try {
      report_progress(sink, p);
    } catch (...) {
      // The job goes on the same whatever the caller's sink does.
    }
  };

  for (const FileEntry& file : files) {
    {
      std::lock_guard lock(assembled.mutex);
      if (assembled.paths.contains(file.path)) {
        running = add_capped(running, file.size);
        continue;
      }
    }
    if (token.is_cancelled()) return fail(ErrorKind::cancelled);

    auto staged = safe_join(staging_dir, file.path);
    if (!staged) return std::unexpected(staged.error());
    if (auto r = platform::make_dirs(staged->parent_path()); !r)
      return fail(map_io_error(r.error(), "staging"));
    auto fd = platform::create_file(*staged);
    if (!fd) return fail(map_io_error(fd.error(), "staging"));
    writer.start(fd->get());
    // A file of one chunk is that chunk's bytes, whose digest was just checked
    // against its hash: it is not hashed a second time.
    const bool one_chunk = file.chunks.size() == 1;
    Sha256 digest;

    std::vector<ChunkRef> file_failed;
    for (const ChunkRef& chunk : file.chunks) {
      // The hash names a cache file and the size is allocated: both are checked first.
      if (auto ok = check_chunk_ref(chunk); !ok) return std::unexpected(ok.error());
      const auto planned = plan.find(chunk.h);
      const bool local =
          planned != plan.end() && planned->second.source.kind == ChunkSourceKind::local;
      const auto cache_file = cache_dir / (chunk.h + ".zst");
      auto read = local ? read_local_chunk(chunk, planned->second.source, sources, decoder)
                        : read_cached_chunk(chunk, cache_file, decoder);
      if (!read) return std::unexpected(read.error());

      if (!read->ok) {
        // A damaged copy of our own would be planned again by the next job;
        // a freshly downloaded one was checked and is left for inspection.
        const bool ours =
            planned == plan.end() || planned->second.source.kind == ChunkSourceKind::cached;
        if (read->damaged_cache_file && ours) (void)platform::remove_file(cache_file);
        file_failed.push_back(chunk);
        continue;
      }
      if (file_failed.empty()) {
        if (!one_chunk) digest.update(read->bytes);
        if (auto w = writer.write(read->bytes); !w)
          return fail(map_io_error(w.error(), "write staged file"));
      }
      running = add_capped(running, chunk.s);
      report();
    }

    if (!file_failed.empty()) {
      fd->reset();
      (void)platform::remove_file(*staged);
      failed.insert(failed.end(), file_failed.begin(), file_failed.end());
      continue;
    }
    if (auto w = writer.flush(); !w) return fail(map_io_error(w.error(), "write staged file"));
    // The disk writes while the next files are built; the commit's flush
    // then has little left to wait for.
    platform::start_writeback(fd->get());
    fd->reset();
    if ((one_chunk ? file.chunks.front().h : digest.finish_hex()) != file.sha256)
      return fail(ErrorKind::corrupt, fmt::format("{} assembled with the wrong hash", file.path));
    std::lock_guard lock(assembled.mutex);
    assembled.paths.insert(file.path);
  }

  std::unordered_set<std::string> seen;
  std::vector<ChunkRef> unique;
  for (auto& chunk : failed)
    if (seen.insert(chunk.h).second) unique.push_back(std::move(chunk));
  return unique;
}

}  // namespace

Result<std::vector<ChunkRef>> assemble_staged_files(
    const std::filesystem::path& staging_dir, const std::filesystem::path& cache_dir,
    const std::vector<FileEntry>& files, const ChunkPlan& plan, AssembledSet& assembled,
    std::uint64_t total_bytes, std::uint64_t total_files, const ProgressSink& sink,
    const CancellationToken& token) {
  try {
    return assemble_pass(staging_dir, cache_dir, files, plan, assembled, total_bytes, total_files,
                         sink, token);
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::other, "out of memory assembling the staged files");
  }
}

}  // namespace vlt::core
