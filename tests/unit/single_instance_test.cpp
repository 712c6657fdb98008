#include "app/desktop/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/log/log.hpp"
#include "core/platform/fs.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::app {
namespace {
namespace fs = std::filesystem;

// Runs `claim` (a second start) on a thread of its own while `context` (the
// first's main loop) runs here, as two processes would.
core::Result<InstanceClaim> while_serving(
    GMainContext* context, const std::function<core::Result<InstanceClaim>()>& claim) {
  std::atomic<bool> done{false};
  core::Result<InstanceClaim> result;
  std::thread second([&] {
    result = claim();
    done = true;
    g_main_context_wakeup(context);
  });
  while (!done) g_main_context_iteration(context, TRUE);
  second.join();
  return result;
}

using core::platform::Fd;

// A socket's address: a name in the abstract space, or a path, reached
// through its folder (/proc/self/fd/N/<name>, `folder` kept open while the
// address is used) as a path under a long TMPDIR is longer than an
// address holds.
struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
  Fd folder;
};

Address address_of(const std::string& path_or_name, bool abstract) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  std::string text = path_or_name;
  if (!abstract) {
    const std::filesystem::path path(path_or_name);
    a.folder = Fd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(a.folder.valid()) << path.parent_path();
    text = "/proc/self/fd/" + std::to_string(a.folder.get()) + "/" + path.filename().string();
  }
  const std::size_t at = abstract ? 1 : 0;
  const std::size_t room = sizeof(a.addr.sun_path) - at - (abstract ? 0 : 1);
  EXPECT_LE(text.size(), room) << text << " is longer than a socket's address holds";
  text.resize(std::min(text.size(), room));
  std::memcpy(a.addr.sun_path + at, text.data(), text.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + text.size() +
                                 (abstract ? 0 : 1));
  return a;
}

// A start's connection to a launcher, with `message` sent (the side shut
// for writing when `whole`); invalid when nobody listens.
Fd send_start(const std::string& path_or_name, bool abstract, const std::string& message,
              bool whole = true) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const Address to = address_of(path_or_name, abstract);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.addr), to.len) != 0) return Fd();
  EXPECT_EQ(::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(message.size()));
  if (whole) ::shutdown(fd.get(), SHUT_WR);
  return fd;
}

// The launcher's answer on a start's connection: '1', '0', 'R' for a
// connection reset, 'E' for an end without an answer, '-' for none in time.
char answer_on(const Fd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 10'000) != 1) return '-';
  char c = 0;
  const ssize_t n = ::recv(fd.get(), &c, 1, 0);
  if (n == 1) return c;
  if (n == 0) return 'E';
  return errno == ECONNRESET ? 'R' : '?';
}

void hands_over_in(const fs::path& tmp);

// Also in a folder whose socket path is beyond the address's length limit
// (a data folder deep down), where the socket is reached through the folder.
TEST(SingleInstanceTest, SecondStartHandsOverToTheFirst) {
  test::TempDir root;
  const fs::path deep = root / std::string(60, 'd') / std::string(60, 'e');
  fs::create_directories(deep);
  for (const fs::path& folder : {root.path(), deep}) {
    SCOPED_TRACE(folder.string());
    hands_over_in(folder);
  }
}

void hands_over_in(const fs::path& tmp) {
  auto first = claim_single_instance(tmp, "example.test.launcher", {});
  ASSERT_THAT(first, test::Succeeded());
  ASSERT_FALSE(first->handed_over());

  GMainContext* context = g_main_context_new();
  std::vector<HandOver> received;
  bool done = false;
  first->guard->listen(context, [&](HandOver h) {
    received.push_back(std::move(h));
    done = true;
  });

  const HandOver sent{
      {"/usr/bin/veltrane-launcher", "--minimized", "with\nnewline"}, "/home/p", "tok-1"};
  log::Capture capture;
  auto second = while_serving(
      context, [&] { return claim_single_instance(tmp, "example.test.launcher", sent); });
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->handed_over());
  EXPECT_TRUE(done);
  EXPECT_TRUE(capture.messages(log::Level::warn, "vlt_launcher").empty()) << "answered";
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args, sent.args);
  EXPECT_EQ(received[0].working_dir, "/home/p");
  EXPECT_EQ(received[0].activation_token, "tok-1");

  // The first's socket goes with it; the next start is the first again, also
  // over a stale socket file (one left by a launcher that was killed).
  first->guard.reset();
  g_main_context_unref(context);
  EXPECT_FALSE(fs::exists(tmp / "example.test.launcher.sock"));
  ASSERT_TRUE(core::platform::write_file(tmp / "example.test.launcher.sock", ""));
  auto third = claim_single_instance(tmp, "example.test.launcher", {});
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->handed_over());
}

TEST(SingleInstanceTest, AnUnreachableFirstStillEndsTheSecondStart) {
  test::TempDir tmp;
  // A holder of the lock that never listens.
  const int fd = ::open((tmp / "id.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  log::Capture capture;
  auto claim = claim_single_instance(tmp.path(), "id", {{"x"}, "/", ""},
                                     {std::chrono::seconds(10), std::chrono::milliseconds(300)});
  ::close(fd);
  ASSERT_TRUE(claim);
  EXPECT_TRUE(claim->handed_over());
  const auto warnings = capture.messages(log::Level::warn, "vlt_launcher");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("the running launcher could not be reached: "))
      << warnings[0];
}

// Both runtime folders planted: the error names both causes, and the
// abstract name (tied to the user and the data folder) holds the instance:
// a second start hands over to the first, another data folder is another
// launcher, and the name freed with the first is the next start's.
TEST(SingleInstanceTest, WithBothFoldersPlantedTheAbstractNameHoldsTheInstance) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  ASSERT_TRUE(core::platform::write_file(data / "run", "a file"));
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / fmt::format("vlt-{}", ::getuid()));
  auto dir = instance_runtime_dir(core::platform::MapEnv{{"TMPDIR", tmp.path().string()}}, data);
  ASSERT_FALSE(dir);
  EXPECT_EQ(
      core::error_detail(dir.error()),
      fmt::format("runtime folder {} is not private to this user; runtime folder {} is not "
                  "private to this user",
                  (tmp / fmt::format("vlt-{}", ::getuid())).string(), (data / "run").string()));

  const std::string name = abstract_instance_name(data, "example.test.launcher");
  EXPECT_NE(name, abstract_instance_name(tmp / "other", "example.test.launcher"));
  // The folder names the instance, whatever path reaches it.
  fs::create_directory_symlink(tmp / "data", tmp / "data-link");
  for (const fs::path& same : {tmp / "data-link", tmp / "data/./", tmp / "elsewhere/../data"})
    EXPECT_EQ(abstract_instance_name(same, "example.test.launcher"), name) << same;
  auto first = claim_abstract_instance(name, {});
  ASSERT_THAT(first, test::Succeeded());
  ASSERT_FALSE(first->handed_over());
  GMainContext* context = g_main_context_new();
  std::vector<HandOver> received;
  bool done = false;
  first->guard->listen(context, [&](HandOver h) {
    received.push_back(std::move(h));
    done = true;
  });
  const HandOver sent{{"veltrane-launcher", "--minimized"}, "/home/p", "tok-2"};
  auto second = while_serving(context, [&] { return claim_abstract_instance(name, sent); });
  ASSERT_THAT(second, test::Succeeded());
  EXPECT_TRUE(second->handed_over());
  EXPECT_TRUE(done);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args, sent.args);
  EXPECT_EQ(received[0].activation_token, "tok-2");

  auto other =
      claim_abstract_instance(abstract_instance_name(tmp / "other", "example.test.launcher"), {});
  ASSERT_THAT(other, test::Succeeded());
  EXPECT_FALSE(other->handed_over());

  first->guard.reset();
  g_main_context_unref(context);
  auto third = claim_abstract_instance(name, {});
  ASSERT_THAT(third, test::Succeeded());
  EXPECT_FALSE(third->handed_over());
}

// Any user can bind any abstract name: one held by another user's process
// gets nothing of this start (no arguments, no folder), and the start is
// refused with the cause.
TEST(SingleInstanceTest, AnAbstractNameHeldByAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "planting another user's socket needs root";
  const std::string name = fmt::format("example.test.planted-{}", ::getpid());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t planter = ::fork();
  ASSERT_GE(planter, 0);
  if (planter == 0) {
    // Another user's process holding the name.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0)
      ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool planted = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  auto claim = planted ? claim_abstract_instance(name, {{"secret-arg"}, "/home/p", ""})
                       : core::Result<InstanceClaim>(InstanceClaim{});
  ::kill(planter, SIGKILL);
  ::waitpid(planter, nullptr, 0);
  ASSERT_TRUE(planted);
  ASSERT_FALSE(claim);
  EXPECT_EQ(core::error_detail(claim.error()),
            fmt::format("instance socket @{}: the socket is held by another user's process", name));
}

// The exit under way (the main loop no longer runs): the starts that came
// through the runtime folder's socket and through the abstract name are
// taken, read, and wait for their answer; one that has not sent its whole
// message in time is told to try again, and so is one left unanswered. No
// start is taken after that: nobody listens any more.
TEST(SingleInstanceTest, TheExitTakesTheStartsWaitingOnIt) {
  test::TempDir tmp;
  auto first = claim_single_instance(tmp.path(), "id", {});
  ASSERT_THAT(first, test::Succeeded());
  const std::string name = fmt::format("example.test.exit-{}", ::getpid());
  auto named = claim_abstract_instance(name, {});
  ASSERT_THAT(named, test::Succeeded());
  ASSERT_FALSE(named->handed_over());
  first->guard->also_hold(std::move(named->guard));
  GMainContext* context = g_main_context_new();
  first->guard->listen(context, [](HandOver) { ADD_FAILURE() << "the main loop has ended"; });

  const std::string socket_path = (tmp / "id.sock").string();
  Fd through_folder = send_start(socket_path, false, encode_hand_over({{"a"}, "/a", ""}));
  Fd in_part = send_start(socket_path, false, "vlt1", false);
  Fd through_name = send_start(name, true, encode_hand_over({{"b"}, "/b", "tok"}));
  ASSERT_TRUE(through_folder.valid() && in_part.valid() && through_name.valid());

  auto waiting = first->guard->stop_listening(std::chrono::milliseconds(300));
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].hand_over().args, std::vector<std::string>{"a"});
  EXPECT_EQ(waiting[1].hand_over().args, std::vector<std::string>{"b"});
  EXPECT_EQ(waiting[1].hand_over().activation_token, "tok");
  EXPECT_EQ(answer_on(in_part), '0');
  EXPECT_FALSE(send_start(socket_path, false, "x").valid());
  EXPECT_FALSE(send_start(name, true, "x").valid());

  waiting[0].answer(true);
  EXPECT_EQ(answer_on(through_folder), '1');
  waiting.clear();
  EXPECT_EQ(answer_on(through_name), '0');
  first->guard.reset();
  g_main_context_unref(context);
}

// A start that meets a launcher that is ending (it answers "try again",
// closes without reading, or stops listening before it accepts) tries again
// and is the first itself once that launcher has let go of the lock; one
// whose hand-over is taken (answered, or read and closed by a launcher from
// before answers) ends as handed over.
TEST(SingleInstanceTest, AStartThatMeetsAnEndingLauncherTriesAgain) {
  auto accept_start = [](int listener) {
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10'000), 1);
    return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  };
  auto read_whole = [](const Fd& fd) {
    std::string message;
    char chunk[256];
    for (ssize_t n; (n = ::read(fd.get(), chunk, sizeof chunk)) > 0;)
      message.append(chunk, static_cast<std::size_t>(n));
    return message;
  };
  struct Case {
    std::string name;
    std::function<void(int listener)> end;
    bool handed_over;
  } cases[] = {
      {"answered taken",
       [&](int l) {
         Fd c = accept_start(l);
         EXPECT_TRUE(decode_hand_over(read_whole(c)));
         ASSERT_EQ(::send(c.get(), "1", 1, MSG_NOSIGNAL), 1);
       },
       true},
      {"read and closed without an answer", [&](int l) { (void)read_whole(accept_start(l)); },
       true},
      {"answered try again",
       [&](int l) {
         Fd c = accept_start(l);
         (void)read_whole(c);
         ASSERT_EQ(::send(c.get(), "0", 1, MSG_NOSIGNAL), 1);
       },
       false},
      {"closed without reading",
       [&](int l) {
         Fd c = accept_start(l);
         pollfd p{c.get(), POLLIN, 0};
         EXPECT_EQ(::poll(&p, 1, 10'000), 1);
       },
       false},
      {"stopped listening before it accepted",
       [](int l) {
         pollfd p{l, POLLIN, 0};
         EXPECT_EQ(::poll(&p, 1, 10'000), 1);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    // The running launcher, as far as a start sees it.
    Fd lock(::open((tmp / "id.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const Address at = address_of((tmp / "id.sock").string(), false);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&at.addr), at.len), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);

    core::Result<InstanceClaim> second;
    std::thread start([&] {
      second = claim_single_instance(tmp.path(), "id", {{"veltrane-launcher"}, "/", ""},
                                     {std::chrono::seconds(10), std::chrono::seconds(20)});
    });
    c.end(listener.get());
    // It ends: the listener, then the lock.
    listener.reset();
    ::unlink((tmp / "id.sock").c_str());
    lock.reset();
    start.join();
    ASSERT_THAT(second, test::Succeeded());
    EXPECT_EQ(second->handed_over(), c.handed_over);
  }
}

TEST(SingleInstanceTest, HandOverMessageForm) {
  const HandOver h{{"a", ""}, "/w", ""};
  const std::string encoded = encode_hand_over(h);
  EXPECT_EQ(encoded, std::string("vlt1\0/w\0\0a\0\0", 12));
  const auto back = decode_hand_over(encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, h.args);

  for (std::string_view bad :
       {std::string_view(""), std::string_view("vlt1\0/w\0", 8),
        std::string_view("vlt2\0/w\0\0", 9), std::string_view("vlt1\0/w\0\0tail", 13)})
    EXPECT_FALSE(decode_hand_over(bad)) << bad.size();
}

TEST(SingleInstanceTest, RuntimeFolder) {
  test::TempDir tmp;
  using core::platform::MapEnv;
  const fs::path fallback_dir = tmp / fmt::format("vlt-{}", ::getuid());
  const fs::path runtime = tmp / "runtime";
  const fs::path data = tmp / "data";
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all);
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  fs::create_directory(tmp / "open");
  fs::permissions(tmp / "open", fs::perms(0755));
  fs::create_directory_symlink(runtime, tmp / "link");
  ASSERT_TRUE(core::platform::write_file(tmp / "file", "x"));
  // The runtime folder is used only when it is a real folder of this user
  // that nobody else can reach (su, sudo -u and some remote sessions leave
  // it naming another user's folder, or none at all).
  struct Case {
    std::optional<std::string> value;
    fs::path expected;
  } cases[] = {
      {runtime.string(), runtime},
      {std::nullopt, fallback_dir},
      {"relative", fallback_dir},
      {(tmp / "missing").string(), fallback_dir},
      {(tmp / "open").string(), fallback_dir},
      {(tmp / "link").string(), fallback_dir},
      {(tmp / "file").string(), fallback_dir},
  };
  for (const auto& c : cases) {
    MapEnv env{{"TMPDIR", tmp.path().string()}};
    if (c.value) env.set("XDG_RUNTIME_DIR", *c.value);
    auto dir = instance_runtime_dir(env, data);
    ASSERT_THAT(dir, test::Succeeded()) << c.value.value_or("unset");
    EXPECT_EQ(*dir, c.expected) << c.value.value_or("unset");
  }
  // Another user's private folder: made here when the test may hand it over.
  const fs::path theirs = tmp / "theirs";
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms::owner_all);
  if (::chown(theirs.c_str(), ::getuid() + 1, ::getgid()) == 0) {
    auto dir = instance_runtime_dir(
        MapEnv{{"XDG_RUNTIME_DIR", theirs.string()}, {"TMPDIR", tmp.path().string()}}, data);
    ASSERT_THAT(dir, test::Succeeded());
    EXPECT_EQ(*dir, fallback_dir);
  }

  const MapEnv fallback{{"XDG_RUNTIME_DIR", "relative"}, {"TMPDIR", tmp.path().string()}};
  auto made = instance_runtime_dir(fallback, data);
  ASSERT_THAT(made, test::Succeeded());
  EXPECT_EQ(*made, fallback_dir);
  EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all, fs::perms::owner_all);

  // The player's own folder that others can enter is tightened.
  fs::permissions(*made, fs::perms(0755));
  EXPECT_EQ(instance_runtime_dir(fallback, data).value_or(""), fallback_dir);
  EXPECT_EQ(fs::status(fallback_dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // One that another user could plant (a link, a file, another user's
  // folder) or none that can be made (a missing temporary folder): the data
  // folder's own "run" folder, with the cause in the log. A second start
  // finds the first there.
  const fs::path own = data / "run";
  struct Planted {
    std::string name;
    std::function<bool()> plant;
    std::string cause;
  } planted[] = {
      {"link",
       [&] {
         fs::create_directory_symlink(runtime, fallback_dir);
         return true;
       },
       fmt::format("runtime folder {} is not private to this user", fallback_dir.string())},
      {"file", [&] { return core::platform::write_file(fallback_dir, "x").has_value(); },
       fmt::format("runtime folder {} is not private to this user", fallback_dir.string())},
      {"another user's folder",
       [&] {
         fs::create_directory(fallback_dir);
         fs::permissions(fallback_dir, fs::perms::owner_all);
         return ::chown(fallback_dir.c_str(), ::getuid() + 1, ::getgid()) == 0;
       },
       fmt::format("runtime folder {} is not private to this user", fallback_dir.string())},
  };
  for (const auto& p : planted) {
    SCOPED_TRACE(p.name);
    fs::remove_all(fallback_dir);
    fs::remove_all(own);
    if (!p.plant()) continue;  // another user's folder needs the right to hand it over
    log::Capture capture;
    auto dir = instance_runtime_dir(fallback, data);
    ASSERT_THAT(dir, test::Succeeded());
    EXPECT_EQ(*dir, own);
    EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(capture.messages(log::Level::warn, "vlt_launcher"),
              std::vector<std::string>{
                  fmt::format("single instance: {}; using {}", p.cause, own.string())});
    auto first = claim_single_instance(*dir, "id", {});
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->handed_over());
    // The first never answers here: the second counts it as taken after a while.
    auto second = claim_single_instance(*instance_runtime_dir(fallback, data), "id", {},
                                        {std::chrono::milliseconds(100), std::chrono::seconds(10)});
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->handed_over());
  }
  fs::remove_all(fallback_dir);
  log::Capture capture;
  const MapEnv missing_temp{{"TMPDIR", (tmp / "missing").string()}};
  EXPECT_EQ(instance_runtime_dir(missing_temp, data).value_or(""), own);
  const auto warnings = capture.messages(log::Level::warn, "vlt_launcher");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("No such file or directory"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace vlt::app
