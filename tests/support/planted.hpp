#pragma once
// Entries that are not regular files, as any program of the player's could
// plant them where the launcher expects a file: a named pipe, a symbolic
// link, a folder, a socket.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace vlt::test {

enum class Planted { fifo, link, folder, socket };

const char* planted_name(Planted what);

// Replaces whatever is at `at` by `what`: a link points to `link_target`, a
// folder holds one file, a socket is bound and listening on `socket_fd`
// (the caller closes it). A step that fails is a test failure.
void plant_entry(Planted what, const std::filesystem::path& at,
                 const std::filesystem::path& link_target, int& socket_fd);

// Lets a pipe at each of `planted` go on once: a reader drained and a
// writer, each opened without waiting and closed again.
void unblock_pipes(const std::vector<std::filesystem::path>& planted);

// Runs `work` on a thread of its own. Work still running after 20 s fails the
// test naming `what`; pipes at `planted` are then unblocked until it ends, so
// that the test ends even when the fault is back.
template <typename F>
auto finish_within_bound(const std::string& what, const std::vector<std::filesystem::path>& planted,
                         F work) {
  using namespace std::chrono_literals;
  auto done = std::async(std::launch::async, std::move(work));
  if (done.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << what << " still waits on what stands where it writes";
    while (done.wait_for(100ms) != std::future_status::ready) unblock_pipes(planted);
  }
  return done.get();
}

}  // namespace vlt::test
