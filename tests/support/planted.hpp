#pragma once
// Entries that are not regular files, as any program of the player's could
// plant them where the launcher expects a file: a named pipe, a symbolic
// link, a folder, a socket.

#include <filesystem>

namespace vlt::test {

enum class Planted { fifo, link, folder, socket };

const char* planted_name(Planted what);

// Replaces whatever is at `at` by `what`: a link points to `link_target`, a
// folder holds one file, a socket is bound and listening on `socket_fd`
// (the caller closes it). A step that fails is a test failure.
void plant_entry(Planted what, const std::filesystem::path& at,
                 const std::filesystem::path& link_target, int& socket_fd);

}  // namespace vlt::test
