/*
 * Builds entries that are not regular files where code expects a file, and frees threads that a
 * planted pipe has blocked. plant_entry first removes whatever stands at the path, then makes one
 * of four kinds and reports each failed step through gtest assertions. A failing ASSERT returns
 * from the void function at once, so the later steps are not done. unblock_pipes is what
 * finish_within_bound calls again and again while the work hangs.
 */
#include "tests/support/planted.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace vlt::test {

const char* planted_name(Planted what) {
  switch (what) {
    case Planted::fifo:
      return "fifo";
    case Planted::link:
      return "link";
    case Planted::folder:
      return "folder";
    case Planted::socket:
      return "socket";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

void plant_entry(Planted what, const std::filesystem::path& at,
                 const std::filesystem::path& link_target, int& socket_fd) {
  // Clears a file, link or whole folder left there, so each kind is made on a free name.
  std::filesystem::remove_all(at);
  switch (what) {
    case Planted::fifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      break;
    case Planted::link:
      std::filesystem::create_symlink(link_target, at);
      break;
    case Planted::folder:
      write_text(at / "inside", "x");
      break;
    case Planted::socket: {
      socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(socket_fd, 0);
      // A socket's address holds about 100 bytes, less than a folder under
      // a long TMPDIR needs: it is bound through the folder opened here
      // (/proc/self/fd/N/<name>), whatever the folder's path.
      const int folder = ::open(at.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(folder, 0) << at.parent_path();
      const std::string via =
          "/proc/self/fd/" + std::to_string(folder) + "/" + at.filename().string();
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // With folder descriptor 7 and the name "x", `via` is "/proc/self/fd/7/x", 17 characters,
      // well within sun_path; only a very long file name fails to fit.
      const bool fits = via.size() < sizeof(addr.sun_path);
      if (fits) std::memcpy(addr.sun_path, via.c_str(), via.size() + 1);
      const int bound =
          fits ? ::bind(socket_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) : -1;
      // errno is saved before close, which may overwrite it.
      const int bind_error = errno;
      ::close(folder);
      // The checks come after the folder descriptor is closed, because a failing ASSERT returns at
      // once and would leak it.
      ASSERT_TRUE(fits) << "the name " << at.filename() << " is too long for a socket's address";
      ASSERT_EQ(bound, 0) << at << ": " << std::strerror(bind_error);
      ASSERT_TRUE(std::filesystem::is_socket(at)) << at;
      ASSERT_EQ(::listen(socket_fd, 1), 0);
      break;
    }
  }
}

void unblock_pipes(const std::vector<std::filesystem::path>& planted) {
  // A writer let go on may find the reader gone: a failed write, not the end
  // of the test program.
  ::signal(SIGPIPE, SIG_IGN);
  for (const auto& at : planted) {
    // Opening the read end without blocking frees a writer waiting for a reader, and draining
    // frees one blocked on a full pipe.
    const int reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader >= 0) {
      char sink[4096];
      while (::read(reader, sink, sizeof sink) > 0) {
      }
      ::close(reader);
    }
    // Opening the write end frees a reader blocked in open, and closing it gives that reader end
    // of file; with no reader the non-blocking open fails and nothing happens.
    const int writer = ::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
}

}  // namespace vlt::test
