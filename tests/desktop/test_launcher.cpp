// The launcher program on its real start path (run_launcher), trusting a
// test service's keys and certificate authority in place of the compiled-in
// ones, handed in through the API. Never shipped. Its own arguments come
// first and are not seen by the launcher:
//   --trust=DIR       every DIR/*.key.json is a key document, in name order;
//                     DIR/ca.pem is the authority; DIR/updater.pub, when
//                     there, the key launcher updates are signed with
//   --hold-exit=FILE  once the main loop has ended, FILE is written and the
//                     exit waits there until a signal ends the process
//   --hold-install=FILE  when an installer of a launcher update is about to
//                     start, FILE is written and the install waits until it
//                     is removed (at most two minutes)
//   --hold-log=FILE   just before the day's log is opened, FILE is written
//                     and the start waits until it is removed (at most two
//                     minutes)
// Started without them (as an installer starts the launcher it installed),
// it takes them from VLT_TEST_LAUNCHER_OPTIONS, one a line.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/shell/launcher.hpp"
#include "core/crypto/signature.hpp"
#include "core/platform/fs.hpp"

namespace {
namespace fs = std::filesystem;

std::vector<fs::path> key_documents(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().ends_with(".key.json")) out.push_back(e.path());
  std::ranges::sort(out);
  return out;
}

// Writes `file` and waits until it is removed, at most two minutes.
std::function<void()> hold_until_removed(const std::string& file, const char* what) {
  return [file, what] {
    std::ofstream(file) << what;
    for (int i = 0; i < 2400 && fs::exists(file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
}

// The options of VLT_TEST_LAUNCHER_OPTIONS, one a line.
std::vector<std::string> options_from_environment() {
  std::vector<std::string> out;
  const char* text = std::getenv("VLT_TEST_LAUNCHER_OPTIONS");
  for (std::string_view rest = text ? text : ""; !rest.empty();) {
    const auto end = rest.find('\n');
    if (end != 0) out.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path trust_dir;
  std::string hold_exit;
  std::string hold_install;
  std::string hold_log;
  std::vector<std::string> own = options_from_environment();
  std::vector<char*> launcher_args;
  const bool given = std::any_of(argv + 1, argv + argc, [](const char* a) {
    return std::string_view(a).starts_with("--trust=");
  });
  std::vector<char*> all(argv, argv + argc);
  if (!given)
    for (std::size_t k = 0; k < own.size(); ++k) all.insert(all.begin() + 1 + k, own[k].data());
  for (int i = 0; i < static_cast<int>(all.size()); ++i) {
    const std::string_view arg = all[i];
    if (i > 0 && arg.starts_with("--trust=")) {
      trust_dir = arg.substr(8);
    } else if (i > 0 && arg.starts_with("--hold-exit=")) {
      hold_exit = arg.substr(12);
    } else if (i > 0 && arg.starts_with("--hold-install=")) {
      hold_install = arg.substr(15);
    } else if (i > 0 && arg.starts_with("--hold-log=")) {
      hold_log = arg.substr(11);
    } else {
      launcher_args.push_back(all[i]);
    }
  }
  if (trust_dir.empty()) {
    std::fputs("--trust=DIR is needed\n", stderr);
    return 2;
  }
  vlt::app::LauncherTrust trust;
  for (const auto& path : key_documents(trust_dir)) {
    auto key = vlt::core::read_trusted_key(vlt::core::platform::read_file(path).value_or(""));
    if (!key) {
      std::fprintf(stderr, "bad key document %s\n", path.c_str());
      return 2;
    }
    trust.keys.push_back(std::move(*key));
  }
  trust.extra_root_certificates = vlt::core::platform::read_file(trust_dir / "ca.pem").value_or("");
  trust.updater_public_key = vlt::core::platform::read_file(trust_dir / "updater.pub").value_or("");
  if (trust.keys.empty() || trust.extra_root_certificates.empty()) {
    std::fprintf(stderr, "no keys or no authority in %s\n", trust_dir.c_str());
    return 2;
  }

  vlt::app::shell::LauncherObserver observer;
  if (!hold_exit.empty()) {
    observer.exiting = [hold_exit] {
      std::ofstream(hold_exit) << "exiting\n";
      for (;;) ::pause();
    };
  }
  if (!hold_install.empty()) {
    observer.taking_waiting_starts = hold_until_removed(hold_install, "installing\n");
  }
  if (!hold_log.empty()) observer.opening_log = hold_until_removed(hold_log, "opening the log\n");
  launcher_args.push_back(nullptr);
  vlt::app::shell::run_launcher(static_cast<int>(launcher_args.size()) - 1, launcher_args.data(),
                                std::move(trust), observer);
}
