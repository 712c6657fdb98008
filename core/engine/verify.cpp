#include "core/engine/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>

#include "core/crypto/sha256.hpp"
#include "core/engine/journal.hpp"
#include "core/engine/ordered_work.hpp"
#include "core/installed.hpp"
#include "core/layout.hpp"
#include "core/ops/game_dir.hpp"
#include "core/ops/lock.hpp"
#include "core/paths.hpp"
#include "core/timestamp.hpp"

namespace vlt::core {
namespace {

constexpr std::size_t kReadBuffer = 1 << 20;
// While a file is read, a report goes out whenever the whole MiB read so far
// are a multiple of this: once for a small file, every 64 MiB of a large one.
constexpr std::uint64_t kReportEveryMiB = 64;

using Clock = std::chrono::steady_clock;

// Records the time of a clean check. A job, a rollback or the headless run of
// another process may be rewriting installed.json at this moment; writing our
// copy over theirs would name a build whose files are gone. So the record is
// read and written again under a brief hold of the folder lock (a job that
// starts meanwhile waits for it), and the stamp is skipped, like any stamp
// that cannot be written, while someone else holds the folder. Under the same
// hold go the leftovers of a job that ended during its clean-up: a check that
// finds nothing to repair runs no job that would clear them.
void stamp_verified(const GameFolder& game) {
  auto lock = lock_game_briefly(game.root);
  if (!lock || !*lock) return;
  clear_job_leftovers(game);
  // Only the record changes; a build whose manifest is gone meanwhile is not
  // stamped.
  if (auto state = read_installed_record(game.vlt);
      state && *state && game.vlt.stat(kManifestName)) {
    (*state)->last_verified_at = now_rfc3339();
    // A stamp that cannot be written does not make intact files damaged.
    (void)write_installed_state(game.vlt, **state);
  }
  unlock_game(**lock);
}

enum class FileState : std::uint8_t { intact, missing, damaged };

// Reads of one file while it is hashed: the bytes read so far, at the points
// where a report is due.
using FileHashes = OrderedWork<std::uint64_t, Result<FileState>>;

// One worker's read buffer and digest.
struct HashBuffers {
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadBuffer);
  Sha256 hash;
};

// Checks one file: missing, damaged by its size without a read, or hashed.
// Only a regular file is read; a link there or where one of its folders
// belongs is damaged, and never followed.
Result<FileState> check_file(FolderCache& game, const FileEntry& entry, HashBuffers& buffers,
                             FileHashes::Item& item) {
  if (auto ok = check_relative_path(entry.path); !ok) return std::unexpected(ok.error());
  auto at = game.leaf(entry.path);
  auto st = at ? at->dir->stat(at->name) : std::unexpected(at.error());
  if (!st) return st.error().code == ELOOP ? FileState::damaged : FileState::missing;
  // A wrong length settles it; the file is not read.
  if (!S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) != entry.size)
    return FileState::damaged;
  auto fd = at->dir->open_file(at->name, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error().code == ELOOP) return FileState::damaged;
    return fail_io(fd.error(), "verify");
  }
  std::uint64_t read_so_far = 0;
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffers.buffer.get(), kReadBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_io(platform::last_io_error(), "verify");
    }
    if (n == 0) break;
    buffers.hash.update(std::string_view(buffers.buffer.get(), static_cast<std::size_t>(n)));
    read_so_far += static_cast<std::uint64_t>(n);
    if ((read_so_far / kReadBuffer) % kReportEveryMiB == 0) item.report(read_so_far);
  }
  return buffers.hash.finish() == entry.sha256 ? FileState::intact : FileState::damaged;
}

}  // namespace

Result<VerifyReport> verify_install_files(const std::filesystem::path& game_dir,
                                          const ProgressSink& sink, const CancellationToken& token,
                                          std::size_t workers) {
  auto game = find_game_folder(game_dir);
  if (!game) return std::unexpected(std::move(game.error()));
  if (!*game) return fail(ErrorKind::notInstalled);
  auto installed = read_installed_state((*game)->vlt);
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (!*installed) return fail(ErrorKind::notInstalled);
  return verify_installed_files(**game, (*installed)->manifest, sink, token, workers);
}

Result<VerifyReport> verify_installed_files(const GameFolder& game, const Manifest& manifest,
                                            const ProgressSink& sink,
                                            const CancellationToken& token, std::size_t workers) {
  const std::vector<FileEntry>& files = manifest.files;
  VerifyReport report;
  report.file_count = files.size();
  for (const FileEntry& f : files) report.byte_count += f.size;
  const auto start = Clock::now();

  std::uint64_t bytes_done = 0;
  std::uint64_t files_done = 0;
  // The files are read by the workers; their reports and findings are taken
  // here in manifest order.
  FolderCache root(game.root);
  FileHashes hashes(
      files.size(), workers,
      [&]() -> FileHashes::Work {
        auto buffers = std::make_shared<HashBuffers>();
        return [&root, &files, buffers](std::size_t i, FileHashes::Item& item) {
          return check_file(root, files[i], *buffers, item);
        };
      },
      &token);
  const auto report_read = [&](std::uint64_t read_so_far) {
    JobProgress p;
    p.phase = JobPhase::verifying;
    p.bytes_done = bytes_done + read_so_far;
    p.bytes_total = report.byte_count;
    p.files_done = files_done;
    p.files_total = report.file_count;
    p.rate_bps = rate_bps(p.bytes_done, Clock::now() - start);
    report_progress(sink, p);
  };

  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry& entry = files[i];
    if (token.is_cancelled()) return fail(ErrorKind::cancelled);
    auto state = hashes.take(i, report_read);
    if (!state) return fail(ErrorKind::cancelled);
    if (!*state) return std::unexpected(std::move(state->error()));
    if (**state == FileState::missing) report.missing.push_back(entry.path);
    if (**state == FileState::damaged) report.damaged.push_back(entry.path);
    bytes_done += entry.size;
    ++files_done;
  }

  JobProgress done;
  done.phase = JobPhase::done;
  done.bytes_done = done.bytes_total = report.byte_count;
  done.files_done = done.files_total = report.file_count;
  report_progress(sink, done);

  if (report.damaged.empty() && report.missing.empty()) {
    // The record may have gone meanwhile (an uninstall): nothing to stamp then.
    auto again = read_installed_record(game.vlt);
    if (!again) return std::unexpected(std::move(again.error()));
    if (*again) stamp_verified(game);
  }
  return report;
}

}  // namespace vlt::core
