#include "app/desktop/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <utility>

#include "core/crypto/sha256.hpp"
#include "core/log/log.hpp"
#include "core/platform/fs.hpp"

namespace vlt::app {
namespace fs = std::filesystem;
using core::platform::Fd;

namespace {

constexpr std::string_view kTarget = "vlt_launcher";
constexpr std::string_view kMagic = "vlt1";
// A hand-over is a few paths and flags; anything longer is not ours.
constexpr std::size_t kMaxMessage = 64 * 1024;

core::CoreError io_failure(std::string_view what) {
  return core::map_io_error(core::platform::last_io_error(), what);
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// The socket's address; a path beyond the address's length limit is reached
// through the folder opened in `dir_fd` (/proc/self/fd/N/<name>).
std::optional<sockaddr_un> socket_address_via(const fs::path& socket_path, Fd& dir_fd) {
  if (auto addr = socket_address(socket_path)) return addr;
  dir_fd = Fd(::open(socket_path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return std::nullopt;
  return socket_address(fs::path(fmt::format("/proc/self/fd/{}", dir_fd.get())) /
                        socket_path.filename());
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

constexpr char kTaken = '1';
constexpr char kTryAgain = '0';

// The answer to a start, without waiting: the start waits for it.
void answer_start(int fd, char answer) {
  (void)!::send(fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// How a hand-over went: taken, taken without an answer in time, nobody
// listening (yet or any more), the launcher there is ending, or failed.
enum class Sent { taken, unanswered, nobody, again, failed };

// Sends the whole message to the launcher listening at `addr`, once its
// process is found to be this user's, and waits for its answer.
Sent send_to(const sockaddr_un& addr, socklen_t addr_len, const std::string& message,
             const HandOverTiming& timing, std::string& error) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    error = core::platform::last_io_error().text;
    return Sent::failed;
  }
  timeval timeout{3, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    error = core::platform::last_io_error().text;
    return errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN ? Sent::nobody
                                                                       : Sent::failed;
  }
  // The arguments and the folder go only to a launcher of this user.
  if (!same_user(fd.get())) {
    error = "the socket is held by another user's process";
    return Sent::failed;
  }
  std::string_view rest = message;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = core::platform::last_io_error().text;
      // The launcher stopped listening while this was sent: it is ending.
      return errno == EPIPE || errno == ECONNRESET ? Sent::again : Sent::failed;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd.get(), SHUT_WR);

  const auto deadline = std::chrono::steady_clock::now() + timing.answer;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      error = fmt::format("no answer within {} ms", timing.answer.count());
      return Sent::unanswered;
    }
    char answer = 0;
    const ssize_t n = ::recv(fd.get(), &answer, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1) {
      if (answer == kTaken) return Sent::taken;
      error = "the running launcher is ending";
      return Sent::again;
    }
    // Read and closed without an answer: a launcher from before answers.
    if (n == 0) return Sent::taken;
    error = core::platform::last_io_error().text;
    // Closed without reading the message: it is ending.
    return errno == ECONNRESET ? Sent::again : Sent::failed;
  }
}

Sent send_hand_over(const fs::path& socket_path, const std::string& message,
                    const HandOverTiming& timing, std::string& error) {
  Fd dir_fd;
  const auto addr = socket_address_via(socket_path, dir_fd);
  if (!addr) {
    error = core::platform::last_io_error().text;
    return Sent::failed;
  }
  return send_to(*addr, sizeof *addr, message, timing, error);
}

void warn_unanswered(std::string_view error) {
  log::warn(kTarget, "the running launcher did not answer: {}", error);
}

void warn_unreachable(std::string_view error) {
  log::warn(kTarget, "the running launcher could not be reached: {}", error);
}

// Reads the rest of a start's message (it shuts its side for writing once it
// is sent) until `deadline`; nothing when it does not come whole in time.
std::optional<HandOver> read_message(int fd, std::string buffer,
                                     std::chrono::steady_clock::time_point deadline) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      if (buffer.size() > kMaxMessage) return std::nullopt;
      continue;
    }
    if (n == 0) return decode_hand_over(buffer);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) == 0) return std::nullopt;
  }
}

}  // namespace

// The listening socket's source on the main context and one source per
// connection being read.
struct InstanceGuard::Watch {
  struct Connection {
    Watch* owner;
    Fd fd;
    std::string buffer;
    GSource* source = nullptr;
  };

  std::function<void(HandOver)> on_second;
  GSource* listener = nullptr;
  GMainContext* context = nullptr;
  std::vector<std::unique_ptr<Connection>> connections;

  ~Watch() {
    for (auto& c : connections) {
      // Not read whole yet: the start tries again once the instance is free.
      answer_start(c->fd.get(), kTryAgain);
      g_source_destroy(c->source);
      g_source_unref(c->source);
    }
    stop();
  }

  void stop() {
    if (!listener) return;
    g_source_destroy(listener);
    g_source_unref(listener);
    listener = nullptr;
  }

  void drop(Connection* c) {
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if (it->get() != c) continue;
      g_source_destroy(c->source);
      g_source_unref(c->source);
      connections.erase(it);
      return;
    }
  }

  static gboolean on_readable(gint, GIOCondition, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    Watch* self = c->owner;
    char chunk[4096];
    while (true) {
      const ssize_t n = ::read(c->fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        c->buffer.append(chunk, static_cast<std::size_t>(n));
        if (c->buffer.size() > kMaxMessage) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      if (n == 0) {
        auto hand_over = decode_hand_over(c->buffer);
        if (hand_over) answer_start(c->fd.get(), kTaken);
        auto callback = self->on_second;
        self->drop(c);  // `c` is gone from here on
        if (hand_over && callback) callback(std::move(*hand_over));
        return G_SOURCE_REMOVE;
      }
      break;
    }
    self->drop(c);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_connection(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<Watch*>(data);
    while (true) {
      Fd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!peer.valid()) break;
      if (!same_user(peer.get())) continue;
      auto c = std::make_unique<Connection>();
      c->owner = self;
      c->fd = std::move(peer);
      c->source = g_unix_fd_source_new(c->fd.get(),
                                       static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
      g_source_set_callback(c->source, G_SOURCE_FUNC(on_readable), c.get(), nullptr);
      g_source_attach(c->source, self->context);
      self->connections.push_back(std::move(c));
    }
    return G_SOURCE_CONTINUE;
  }
};

WaitingStart::WaitingStart(HandOver hand_over, Fd connection)
    : hand_over_(std::move(hand_over)), connection_(std::move(connection)) {}

WaitingStart::~WaitingStart() { answer(false); }

void WaitingStart::answer(bool taken) {
  if (!connection_.valid()) return;
  answer_start(connection_.get(), taken ? kTaken : kTryAgain);
  connection_.reset();
}

InstanceGuard::InstanceGuard(Fd lock, Fd listener, fs::path socket_path)
    : lock_(std::move(lock)),
      listener_(std::move(listener)),
      socket_path_(std::move(socket_path)) {}

InstanceGuard::~InstanceGuard() {
  watch_.reset();
  also_.reset();
  // Removed while the lock is still held: a later start makes its own. The
  // listeners close before the lock (members in reverse order), so a start
  // that finds the lock free finds no old listener either.
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
}

void InstanceGuard::also_hold(std::unique_ptr<InstanceGuard> other) {
  if (also_)
    also_->also_hold(std::move(other));
  else
    also_ = std::move(other);
}

void InstanceGuard::listen(GMainContext* context, std::function<void(HandOver)> on_second) {
  if (listener_.valid()) {
    watch_ = std::make_shared<Watch>();
    watch_->on_second = on_second;
    watch_->context = context;
    watch_->listener = g_unix_fd_source_new(listener_.get(), G_IO_IN);
    g_source_set_callback(watch_->listener, G_SOURCE_FUNC(Watch::on_connection), watch_.get(),
                          nullptr);
    g_source_attach(watch_->listener, context);
  }
  if (also_) also_->listen(context, std::move(on_second));
}

std::vector<WaitingStart> InstanceGuard::stop_listening(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<WaitingStart> out;
  auto take = [&](Fd fd, std::string buffer) {
    if (auto hand_over = read_message(fd.get(), std::move(buffer), deadline))
      out.emplace_back(std::move(*hand_over), std::move(fd));
    else
      answer_start(fd.get(), kTryAgain);
  };
  // The ones the main loop had begun to read, then the ones not accepted yet.
  if (watch_) {
    watch_->stop();
    for (auto& c : watch_->connections) {
      g_source_destroy(c->source);
      g_source_unref(c->source);
      take(std::move(c->fd), std::move(c->buffer));
    }
    watch_->connections.clear();
    watch_.reset();
  }
  if (listener_.valid()) {
    for (;;) {
      Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!peer.valid()) break;
      if (same_user(peer.get())) take(std::move(peer), {});
    }
    listener_.reset();
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    socket_path_.clear();
  }
  if (also_) {
    auto more =
        also_->stop_listening(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
            deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
    for (auto& start : more) out.push_back(std::move(start));
  }
  return out;
}

namespace {
// A real folder (no link) of this user that nobody else can reach.
bool private_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// `dir` made (0700) when missing, and a folder of this user that others could
// enter tightened to 0700, as the log folder is; a link, a file or another
// user's folder is refused with the cause.
core::Result<fs::path> own_private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(io_failure(fmt::format("runtime folder {}", dir.string())));
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return core::fail(core::ErrorKind::permissionDenied,
                      fmt::format("runtime folder {} is not private to this user", dir.string()));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
    return std::unexpected(io_failure(fmt::format("runtime folder {}", dir.string())));
  return dir;
}

}  // namespace

core::Result<fs::path> instance_runtime_dir(const core::platform::Env& env,
                                            const fs::path& data_dir) {
  struct stat st {};
  // su, sudo -u and some remote sessions leave the variable naming another
  // user's folder or none: a lock there would not be the one other starts see.
  if (auto runtime = env.get("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute() &&
                                                 ::lstat(runtime->c_str(), &st) == 0 &&
                                                 private_folder(st))
    return fs::path(*runtime);
  // Another user must not be able to plant the lock or the socket first.
  auto temp =
      own_private_folder(core::platform::temp_folder(env) / fmt::format("vlt-{}", ::getuid()));
  if (temp) return temp;
  // A temporary folder that another user can plant the name in: the data
  // folder is the player's own, and every start of this user finds it.
  auto own = own_private_folder(data_dir / "run");
  if (!own)
    return core::fail(
        core::ErrorKind::permissionDenied,
        fmt::format("{}; {}", core::error_detail(temp.error()), core::error_detail(own.error())));
  log::warn(kTarget, "single instance: {}; using {}", core::error_detail(temp.error()),
            own->string());
  return own;
}

std::string abstract_instance_name(const fs::path& data_dir, std::string_view identifier) {
  // The folder itself, not the text that reached it: a home reached through
  // a link (or a bind mount) is the same data folder. A folder that cannot
  // be looked at is named by its text.
  struct stat st {};
  const std::string folder =
      ::stat(data_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
          ? fmt::format("folder {}:{}", static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino))
          : data_dir.lexically_normal().native();
  return fmt::format("{}-{}-{}", identifier, ::getuid(), core::sha256_hex(folder).substr(0, 16));
}

namespace {

// The address of a name in the abstract socket space (sun_path[0] is 0).
std::optional<std::pair<sockaddr_un, socklen_t>> abstract_address(std::string_view name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return std::pair{addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

}  // namespace

namespace {

// Holding the lock: listens on the socket beside it.
core::Result<InstanceClaim> listen_at(Fd lock, const fs::path& socket_path) {
  // Any socket file left here is stale.
  Fd dir_fd;
  const auto addr = socket_address_via(socket_path, dir_fd);
  if (!addr) return std::unexpected(io_failure("instance socket"));
  ::unlink(socket_path.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) return std::unexpected(io_failure("instance socket"));
  // The folder is private to the user, so the socket is too.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listener.get(), 8) != 0)
    return std::unexpected(io_failure("instance socket"));
  return InstanceClaim{
      std::make_unique<InstanceGuard>(std::move(lock), std::move(listener), socket_path)};
}

}  // namespace

bool hand_over_to_abstract_instance(std::string_view name, const HandOver& hand_over,
                                    const HandOverTiming& timing) {
  const auto address = abstract_address(name);
  if (!address) return false;
  std::string error;
  switch (send_to(address->first, address->second, encode_hand_over(hand_over), timing, error)) {
    case Sent::taken:
      return true;
    case Sent::unanswered:
      warn_unanswered(error);
      return true;
    default:
      return false;
  }
}

core::Result<InstanceClaim> claim_abstract_instance(std::string_view name,
                                                    const HandOver& hand_over,
                                                    const HandOverTiming& timing) {
  const auto address = abstract_address(name);
  if (!address)
    return core::fail(core::ErrorKind::other, fmt::format("instance name {} too long", name));
  const auto& [addr, addr_len] = *address;
  const std::string message = encode_hand_over(hand_over);
  std::string error;
  // The name is taken by binding it (the kernel lets one socket hold it and
  // frees it with the process); a holder that is not listening yet, or is
  // ending, is tried again for a bounded time.
  const auto deadline = std::chrono::steady_clock::now() + timing.retry;
  for (bool first = true;; first = false) {
    if (!first) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid()) return std::unexpected(io_failure("instance socket"));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len) == 0) {
      if (::listen(listener.get(), 8) != 0) return std::unexpected(io_failure("instance socket"));
      return InstanceClaim{std::make_unique<InstanceGuard>(Fd(), std::move(listener))};
    }
    if (errno != EADDRINUSE) return std::unexpected(io_failure("instance socket"));
    switch (send_to(addr, addr_len, message, timing, error)) {
      case Sent::taken:
        return InstanceClaim{};
      case Sent::unanswered:
        warn_unanswered(error);
        return InstanceClaim{};
      case Sent::failed:
        return core::fail(core::ErrorKind::permissionDenied,
                          fmt::format("instance socket @{}: {}", name, error));
      case Sent::nobody:
      case Sent::again:
        break;
    }
  }
  return core::fail(core::ErrorKind::other, fmt::format("instance socket @{}: {}", name, error));
}

core::Result<InstanceClaim> claim_single_instance(const fs::path& runtime_dir,
                                                  std::string_view identifier,
                                                  const HandOver& hand_over,
                                                  const HandOverTiming& timing) {
  const fs::path lock_path = runtime_dir / fmt::format("{}.lock", identifier);
  const fs::path socket_path = runtime_dir / fmt::format("{}.sock", identifier);
  const std::string message = encode_hand_over(hand_over);
  const auto deadline = std::chrono::steady_clock::now() + timing.retry;
  std::string error;
  for (bool first = true;; first = false) {
    if (!first) {
      if (std::chrono::steady_clock::now() >= deadline) {
        warn_unreachable(error);
        return InstanceClaim{};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Opened again at each try: the file may have been removed and made anew.
    auto lock = core::platform::open_cloexec(lock_path.string(), O_RDWR | O_CREAT, 0600);
    if (!lock) return std::unexpected(core::map_io_error(lock.error(), "instance lock"));
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0)
      return listen_at(std::move(*lock), socket_path);
    if (errno != EWOULDBLOCK) return std::unexpected(io_failure("instance lock"));
    switch (send_hand_over(socket_path, message, timing, error)) {
      case Sent::taken:
        return InstanceClaim{};
      case Sent::unanswered:
        warn_unanswered(error);
        return InstanceClaim{};
      case Sent::failed:
        warn_unreachable(error);
        return InstanceClaim{};
      case Sent::nobody:  // holds the lock, not listening yet or any more
      case Sent::again:   // ending
        break;
    }
  }
}

std::string encode_hand_over(const HandOver& hand_over) {
  std::string out;
  auto field = [&out](std::string_view s) {
    out += s;
    out += '\0';
  };
  field(kMagic);
  field(hand_over.working_dir);
  field(hand_over.activation_token);
  for (const auto& a : hand_over.args) field(a);
  return out;
}

std::optional<HandOver> decode_hand_over(std::string_view message) {
  std::vector<std::string> fields;
  while (!message.empty()) {
    const auto end = message.find('\0');
    if (end == std::string_view::npos) return std::nullopt;  // unterminated field
    fields.emplace_back(message.substr(0, end));
    message.remove_prefix(end + 1);
  }
  if (fields.size() < 3 || fields[0] != kMagic) return std::nullopt;
  return HandOver{{fields.begin() + 3, fields.end()}, std::move(fields[1]), std::move(fields[2])};
}

}  // namespace vlt::app
