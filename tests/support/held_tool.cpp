#include "tests/support/held_tool.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace vlt::test {
namespace fs = std::filesystem;

void write_tool(const fs::path& bin, const std::string& tool, const std::string& work) {
  fs::create_directories(bin);
  write_text(bin / tool, "#!/bin/sh\n" + work + "\n");
  // The owner may read, write and run the script, which a PATH lookup needs before it can start
  // the tool.
  fs::permissions(bin / tool, fs::perms::owner_all);
}

HeldTool::HeldTool(const fs::path& bin, const std::string& tool, const std::string& work,
                   const std::string& before)
    : gate_(bin / (tool + ".gate")) {
  fs::create_directories(bin);
  // The pipe must exist before the script that tests for it runs; if something already stands at
  // that name, mkfifo fails and the constructor throws.
  if (::mkfifo(gate_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + gate_.string());
  write_tool(bin, tool,
             fmt::format("{0}if [ -p '{1}' ]; then read -r _ <'{1}'; rm -f '{1}'; fi\n{2}", before,
                         gate_.string(), work));
}

HeldTool::~HeldTool() {
  if (release_fd_ >= 0) ::close(release_fd_);
}

bool HeldTool::reached(const std::function<bool()>& ended) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (release_fd_ < 0 && std::chrono::steady_clock::now() < end) {
    // Opening the pipe for writing without blocking succeeds once the tool reads it.
    release_fd_ = ::open(gate_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // `ended` stops the wait early, for example when the script ended without reaching the held
    // step.
    if (release_fd_ < 0 && ended()) break;
    if (release_fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return release_fd_ >= 0;
}

bool HeldTool::release() {
  if (release_fd_ < 0) return false;
  // The script's `read -r` takes one line, so writing "go\n" and closing lets it return.
  const bool written = ::write(release_fd_, "go\n", 3) == 3;
  ::close(release_fd_);
  release_fd_ = -1;
  return written;
}

}  // namespace vlt::test
