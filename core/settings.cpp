#include "core/settings.hpp"

#include <errno.h>
#include <sys/random.h>

#include <cstdlib>

#include "core/crypto/sha256.hpp"
#include "core/folders.hpp"

namespace vlt::core {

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

}  // namespace vlt::core
