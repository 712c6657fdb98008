#include "core/settings.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/crypto/sha256.hpp"
#include "core/folders.hpp"
#include "core/platform/fs.hpp"

namespace vlt::core {
namespace {

constexpr std::string_view kSaveContext = "settings";

// One mutex per saved file, for the life of the process.
std::mutex& save_mutex_for(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> registry;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[key.lexically_normal().native()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Holds an exclusive advisory lock on a file until destroyed (closing the
// descriptor releases it).
platform::IoResult<platform::Fd> lock_file(const std::filesystem::path& path) {
  auto fd = platform::open_cloexec(path, O_RDWR | O_CREAT, 0644);
  if (!fd) return fd;
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(platform::last_io_error());
  }
  return fd;
}

}  // namespace

GameSettings default_game_settings() { return GameSettings{}; }

std::string new_install_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return to_hex(bytes, sizeof bytes);
}

Settings default_settings(const platform::Env& env) {
  Settings s;
  s.install_id = new_install_id();
  s.library_dir = path_to_text(local_app_data_dir(env) / "Veltrane" / "Games");
  return s;
}

Settings clone_settings(const Settings& settings) { return settings; }

Status save_text_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto io_fail = [](const platform::IoError& e) { return fail(map_io_error(e, kSaveContext)); };
  if (path.has_parent_path()) {
    if (auto r = platform::make_dirs(path.parent_path()); !r) return io_fail(r.error());
  }
  std::filesystem::path tmp = path, lock_path = path;
  tmp.replace_extension("tmp");
  lock_path.replace_extension("lock");

  std::lock_guard in_process(save_mutex_for(path));
  auto lock = lock_file(lock_path);
  if (!lock) return io_fail(lock.error());
  {
    auto fd = platform::create_file(tmp);
    if (!fd) return io_fail(fd.error());
    if (auto r = platform::write_all(fd->get(), bytes); !r) return io_fail(r.error());
    // Without the flush a crash soon after the rename can leave an empty file,
    // which would silently reset consent, the install id and the library folder.
    if (auto r = platform::flush_fd(fd->get()); !r) return io_fail(r.error());
  }
  if (auto r = platform::rename_path(tmp, path); !r) return io_fail(r.error());
  return {};
}

}  // namespace vlt::core
