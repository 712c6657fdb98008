// Entries in `.vlt` that are not regular files, as any program of the player
// could plant them: a named pipe, a symbolic link, a folder, a socket. Every
// record read or write ends within a bound: a record gives its reader's error
// (the entry stays), a temporary name is replaced by the next write.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/durable.hpp"
#include "core/engine/journal.hpp"
#include "core/installed.hpp"
#include "core/jobfiles.hpp"
#include "core/ops/game_dir.hpp"
#include "core/ops/lock.hpp"
#include "core/platform/io.hpp"
#include "tests/support/installed_state.hpp"
#include "tests/support/planted.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far beyond what any of these steps takes; a step still waiting then hangs.
constexpr auto kBound = 20s;

using test::Planted;
using test::planted_name;

class VltEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(vlt());
    fs::permissions(vlt(), fs::perms::owner_all);
    ASSERT_TRUE(write_installed_state(game(), test::sample_installed_state()));
    test::write_text(dir_ / "elsewhere", "outside");
  }
  void TearDown() override {
    if (socket_ >= 0) ::close(socket_);
  }

  fs::path game() const { return dir_ / "game"; }
  fs::path vlt() const { return game() / ".vlt"; }

  void plant(Planted what, const std::string& name) {
    test::plant_entry(what, vlt() / name, dir_ / "elsewhere", socket_);
  }

  // Runs `step` on a thread of its own; when it is still waiting after the
  // bound, the pipe at `name` gets a partner so that the test can end.
  std::string bounded(const std::string& name, std::function<std::string()> step) {
    auto done = std::async(std::launch::async, std::move(step));
    if (done.wait_for(kBound) == std::future_status::ready) return done.get();
    const int partner = ::open((vlt() / name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::this_thread::sleep_for(100ms);
    if (partner >= 0) ::close(partner);
    done.wait();
    return "hung";
  }

  test::TempDir dir_;
  int socket_ = -1;
};

std::string kind_of(const Status& s) { return s ? "ok" : std::string(kind_code(s.error().kind())); }

TEST_F(VltEntriesTest, RecordsThatAreNotFilesAreErrorsAndTemporaryNamesAreReplaced) {
  struct Case {
    std::string name;  // the planted entry in `.vlt`
    std::function<std::string(const fs::path& game)> step;
    std::string outcome;
    bool replaced;  // the planted entry is gone (a temporary name), or stays (a record)
  };
  const auto installed = [](const fs::path& game) {
    auto r = read_installed_state(game);
    return r ? std::string(*r ? "read" : "none") : std::string(kind_code(r.error().kind()));
  };
  const auto write_record = [](std::string name) {
    return [name](const fs::path& game) {
      auto vlt = find_game_folder(game);
      if (!vlt || !*vlt) return std::string("no folder");
      return kind_of(write_file_atomic((*vlt)->vlt, name, "{}"));
    };
  };
  const std::vector<Case> cases = {
      {"installed.json", installed, "io", false},
      {"manifest.json", installed, "io", false},
      {"job.json", [](const fs::path& game) { return read_job_state(game) ? "read" : "none"; },
       "none", false},
      {"journal.json",
       [](const fs::path& game) {
         auto r = recover_interrupted_commit(game);
         return r ? std::string("ok") : std::string(kind_code(r.error().kind()));
       },
       "io", false},
      {"installed.tmp",
       [](const fs::path& game) {
         return kind_of(write_installed_state(game, test::sample_installed_state()));
       },
       "ok", true},
      {"journal.tmp", write_record("journal.json"), "ok", true},
      {"job.tmp", write_record("job.json"), "ok", true},
      {"manifest.tmp", write_record("manifest.json"), "ok", true},
  };
  for (const auto& c : cases) {
    for (Planted what : {Planted::fifo, Planted::link, Planted::folder, Planted::socket}) {
      SCOPED_TRACE(c.name + " as a " + planted_name(what));
      plant(what, c.name);
      EXPECT_EQ(bounded(c.name, [&] { return c.step(game()); }), c.outcome);
      std::error_code ec;
      EXPECT_EQ(fs::exists(fs::symlink_status(vlt() / c.name, ec)), !c.replaced);
      EXPECT_EQ(test::read_text(dir_ / "elsewhere"), "outside");
      if (c.replaced) {
        EXPECT_TRUE(fs::is_regular_file(vlt() / fs::path(c.name).replace_extension("json")));
      }
      fs::remove_all(vlt() / c.name);
      if (socket_ >= 0) ::close(std::exchange(socket_, -1));
      ASSERT_TRUE(write_installed_state(game(), test::sample_installed_state()));
    }
  }
}

// The records a commit saves first: an entry that is not a file at a name
// the commit writes anew goes as itself; at a record it reads, it is an
// error that names the file.
TEST_F(VltEntriesTest, SavedRecordsReplaceWhatIsNoRecordAndNameTheFileInErrors) {
  for (Planted what : {Planted::fifo, Planted::link, Planted::folder, Planted::socket}) {
    for (const std::string name : {"previous-manifest.json", "manifest.json.sig"}) {
      SCOPED_TRACE(name + " as a " + planted_name(what));
      plant(what, name);
      EXPECT_EQ(bounded(name, [&] { return kind_of(save_journal_records(game())); }), "ok");
      std::error_code ec;
      EXPECT_FALSE(fs::exists(fs::symlink_status(vlt() / name, ec)));
      if (socket_ >= 0) ::close(std::exchange(socket_, -1));
    }
    SCOPED_TRACE(std::string("manifest.json as a ") + planted_name(what));
    plant(what, "manifest.json");
    const std::string message = bounded("manifest.json", [&] {
      auto saved = save_journal_records(game());
      return saved ? std::string("ok") : to_error_info(saved.error()).message;
    });
    EXPECT_NE(message.find((vlt() / "manifest.json").string()), std::string::npos) << message;
    fs::remove_all(vlt() / "manifest.json");
    if (socket_ >= 0) ::close(std::exchange(socket_, -1));
    EXPECT_EQ(test::read_text(dir_ / "elsewhere"), "outside");
  }
}

// A brief hold that never ends (its holder stuck) makes a job answer busy
// after a bounded wait instead of waiting with it.
TEST_F(VltEntriesTest, AStuckBriefHoldMakesTheLockBusy) {
  auto root = open_game_dir(game());
  ASSERT_TRUE(root);
  auto held = lock_game_briefly(*root);
  ASSERT_TRUE(held && *held);
  const std::string outcome = [&] {
    auto done = std::async(std::launch::async, [&] {
      auto lock = lock_game(game());
      return lock ? std::string("locked") : std::string(kind_code(lock.error().kind()));
    });
    if (done.wait_for(kBound) == std::future_status::ready) return done.get();
    unlock_game(**held);
    done.wait();
    return std::string("hung");
  }();
  EXPECT_EQ(outcome, "busy");
  unlock_game(**held);
  EXPECT_TRUE(lock_game(game()));
}

}  // namespace
}  // namespace vlt::core
