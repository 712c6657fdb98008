// Two processes on one game folder, as a player's machine runs them: a second
// launcher, the headless update run and the window's own jobs. Every process
// here is a real one (the driver, started with posix_spawn); they meet at the
// lock, inside a commit, at a verify's stamp and after a job ended in its
// clean-up.

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/engine/job.hpp"
#include "core/engine/verify.hpp"
#include "core/installed.hpp"
#include "core/platform/fs.hpp"
#include "tests/integration/install_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/publisher.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_service.hpp"

extern char** environ;

namespace vlt::core {
namespace {

namespace fs = std::filesystem;
using test::BuildTree;
using test::game_tree;
using test::PublishedBuild;

// A driver process with a pipe to its stdin and one from its stdout.
class Driver {
 public:
  explicit Driver(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    args.insert(args.begin(), VLT_FOLDER_DRIVER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, VLT_FOLDER_DRIVER, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
    // Unbuffered, so that nothing past the line read waits in the stream
    // where the poll before the next line cannot see it.
    if (stdout_ != nullptr) ::setvbuf(stdout_, nullptr, _IONBF, 0);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver() {
    release();
    if (pid_ > 0) (void)wait();
    if (stdout_ != nullptr) ::fclose(stdout_);
  }

  // The next line the driver printed; "" at its end, or when none came within
  // the bound (a driver that hangs fails the test rather than holding it).
  std::string line() {
    pollfd p{::fileno(stdout_), POLLIN, 0};
    if (::poll(&p, 1, 120'000) <= 0) {
      ADD_FAILURE() << "the driver printed no line within 120 s";
      return "";
    }
    char* text = nullptr;
    std::size_t size = 0;
    const ssize_t n = ::getline(&text, &size, stdout_);
    std::string out = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "";
    ::free(text);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Lets a holding driver go on.
  void release() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  bool running() {
    int status = 0;
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = status;
    pid_ = -1;
    return false;
  }

  int wait() {
    if (pid_ > 0) {
      const int status = test::wait_child_within(pid_, std::chrono::seconds(180));
      if (status == -1)
        ADD_FAILURE() << "the driver " << pid_ << " did not end within 180 s; killed";
      status_ = status;
      pid_ = -1;
    }
    return status_;
  }

  // The file steps and the outcome a job driver prints last.
  std::string outcome() {
    (void)line();
    return line();
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

const std::vector<std::pair<std::string, std::string>> kBuild1{
    {"game.bin", "game of build one"}, {"data/a.bin", "a of one"}, {"data/old.bin", "old"}};
const std::vector<std::pair<std::string, std::string>> kBuild2{
    {"game.bin", "game of build two!"}, {"data/a.bin", "a of one"}, {"data/b.bin", "new b"}};

class TwoProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.serve_folder(pub_.root());
    b1_ = pub_.publish_build(test::small_recipe(1, kBuild1));
    b2_ = pub_.publish_build(test::small_recipe(2, kBuild2));
    for (const PublishedBuild* b : {&b1_, &b2_}) {
      test::write_text(dir_ / fmt::format("m{}.json", b->build_id), b->manifest_bytes);
      test::write_text(dir_ / fmt::format("m{}.sig", b->build_id), b->signature_bytes);
    }
    test::write_text(dir_ / "ca.pem", service_.ca_pem());
  }

  fs::path game() const { return dir_ / "game"; }
  fs::path vlt() const { return game() / ".vlt"; }

  std::vector<std::string> job_args(const PublishedBuild& b, const fs::path& folder) const {
    return {"job",
            "--game",
            folder.string(),
            "--manifest",
            (dir_ / fmt::format("m{}.json", b.build_id)).string(),
            "--signature",
            (dir_ / fmt::format("m{}.sig", b.build_id)).string(),
            "--url",
            service_.base_url(),
            "--ca",
            (dir_ / "ca.pem").string()};
  }

  std::vector<std::string> with(std::vector<std::string> args, std::string key,
                                std::string value) const {
    args.push_back(std::move(key));
    args.push_back(std::move(value));
    return args;
  }

  std::string install(const PublishedBuild& b, const fs::path& folder) {
    Driver job(job_args(b, folder));
    return job.outcome();
  }

  void expect_build2_installed() const {
    EXPECT_EQ(game_tree(game()), BuildTree(kBuild2.begin(), kBuild2.end()));
    auto s = read_installed_state(game());
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->state.build_id, 2u);
    ASSERT_TRUE((*s)->state.previous);
    EXPECT_EQ((*s)->state.previous->build_id, 1u);
    EXPECT_TRUE(fs::is_directory(vlt() / "backup/1"));
    EXPECT_EQ(test::read_text(vlt() / "manifest.json"), b2_.manifest_bytes);
    EXPECT_FALSE(fs::exists(vlt() / "journal.json"));
  }

  test::TempDir dir_;
  test::Publisher pub_{dir_ / "service"};
  test::TestService service_;
  PublishedBuild b1_, b2_;
};

TEST_F(TwoProcessesTest, TwoInstallsIntoOneNewFolderOneProceedsTheOtherIsBusy) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const fs::path folder = dir_ / fmt::format("new-{}", round);
    const auto args = with(job_args(b1_, folder), "--hold-at", "downloading");
    Driver a(args), b(args);
    const std::string first_a = a.line(), first_b = b.line();
    // The winner holds inside its job; the loser has printed its step count.
    ASSERT_TRUE((first_a == "held") != (first_b == "held")) << first_a << " / " << first_b;
    Driver& winner = first_a == "held" ? a : b;
    Driver& loser = first_a == "held" ? b : a;
    EXPECT_EQ(loser.line(), "busy");
    winner.release();
    EXPECT_EQ(winner.outcome(), "ok");
  }
}

TEST_F(TwoProcessesTest, StartUpRecoverySkipsAFolderInsideAnotherProcessCommit) {
  ASSERT_EQ(install(b1_, game()), "ok");
  Driver update(with(job_args(b2_, game()), "--hold-at", "verifying"));
  ASSERT_EQ(update.line(), "held");
  ASSERT_TRUE(fs::exists(vlt() / "journal.json"));  // inside the commit
  Driver recovery({"recover", "--game", game().string()});
  EXPECT_EQ(recovery.line(), "busy");
  EXPECT_EQ(recovery.wait(), 0);
  update.release();
  EXPECT_EQ(update.outcome(), "ok");
  expect_build2_installed();
}

// Whether some process waits for a lock on the file (a " -> " entry of
// /proc/locks for its inode).
bool someone_waits_for(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = fmt::format(":{} ", st.st_ino);
  for (std::string entry; std::getline(locks, entry);)
    if (entry.find(" -> ") != std::string::npos && (entry + " ").find(inode) != std::string::npos)
      return true;
  return false;
}

TEST_F(TwoProcessesTest, AnUpdateStartedDuringAVerifyStampWaitsForItAndProceeds) {
  ASSERT_EQ(install(b1_, game()), "ok");
  Driver stamp({"hold-brief", "--game", game().string()});
  ASSERT_EQ(stamp.line(), "held");
  Driver update(job_args(b2_, game()));
  // The stamp lets go only once the update stands at the lock; an update that
  // gave up instead has ended by then.
  while (update.running() && !someone_waits_for(vlt() / "brief.lock"))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stamp.release();
  EXPECT_EQ(update.outcome(), "ok");
  expect_build2_installed();
}

TEST_F(TwoProcessesTest, LeftoversOfAJobEndedInItsCleanUpGoWithTheNextCleanVerify) {
  ASSERT_EQ(install(b1_, game()), "ok");
  const fs::path start = dir_ / "start";
  fs::copy(game(), start, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  auto steps = [&] {
    Driver job(job_args(b2_, game()));
    std::uint64_t n = 0;
    std::istringstream(job.line()) >> n;
    return n;
  }();
  ASSERT_GT(steps, 0u);
  auto leftovers = [&] {
    std::set<std::string> out;
    for (const char* name : {"cache", "staging", "job.json", "job-manifest.json",
                             "job-manifest.json.sig", "journal-records", "repair-backup"})
      if (fs::exists(fs::symlink_status(vlt() / name))) out.insert(name);
    return out;
  };
  // From the last step back: the first end that leaves the build committed
  // (no journal) with leftovers is one inside the clean-up.
  bool found = false;
  for (std::uint64_t k = steps; k > 0 && !found; --k) {
    fs::remove_all(game());
    fs::copy(start, game(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    Driver job(with(job_args(b2_, game()), "--crash-at", std::to_string(k)));
    const int status = job.wait();
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) != platform::kInjectedCrashExitCode) continue;
    found = !fs::exists(vlt() / "journal.json") && !leftovers().empty();
  }
  ASSERT_TRUE(found) << "no end inside the clean-up";
  // A repair that finds nothing damaged runs no job; its check clears them.
  auto report = verify_install_files(game(), silent_progress_sink(), {});
  ASSERT_TRUE(report) << report.error().debug();
  EXPECT_TRUE(report->damaged.empty() && report->missing.empty());
  EXPECT_EQ(leftovers(), std::set<std::string>{});
  expect_build2_installed();
}

}  // namespace
}  // namespace vlt::core
