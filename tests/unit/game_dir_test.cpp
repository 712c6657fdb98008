#include "core/ops/game_dir.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/platform/fs.hpp"
#include "tests/support/fault_guard.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;
using platform::Dir;

using test::FaultGuard;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

Dir open(const fs::path& p) {
  auto dir = Dir::open(p);
  EXPECT_TRUE(dir) << p;
  return dir ? std::move(*dir) : Dir();
}

// A game folder beside a sentinel folder that links inside it point at.
class GameDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(game());
    test::write_text(outside() / "file.txt", "outside");
  }
  fs::path game() const { return dir_ / "game"; }
  fs::path outside() const { return dir_ / "outside"; }

  test::TempDir dir_;
};

TEST_F(GameDirTest, PrivateFoldersAreRealFoldersOfThePlayer) {
  const Dir root = open(game());
  auto made = make_private_dir(root, ".vlt/backup/1", "backup");
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_EQ(mode_of(game() / ".vlt"), 0700u);
  EXPECT_EQ(mode_of(game() / ".vlt/backup/1"), 0700u);
  // One already there is fine (a second process may just have made it) and
  // keeps its mode.
  ASSERT_EQ(::chmod((game() / ".vlt").c_str(), 0755), 0);
  EXPECT_TRUE(make_private_dir(root, ".vlt", "create .vlt"));
  EXPECT_EQ(mode_of(game() / ".vlt"), 0755u);
  auto found = find_private_dir(root, ".vlt/staging", "staging");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);

  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases{
      {"a link to a folder",
       [&] { fs::create_directory_symlink(outside(), game() / ".vlt/cache"); }},
      {"a dangling link", [&] { fs::create_symlink(dir_ / "none", game() / ".vlt/cache"); }},
      {"a file", [&] { test::write_text(game() / ".vlt/cache", "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto made = make_private_dir(root, ".vlt/cache", "cache");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), ErrorKind::unsafePath) << made.error().debug();
    auto found = find_private_dir(root, ".vlt/cache", "cache");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), ErrorKind::unsafePath) << found.error().debug();
    EXPECT_FALSE(fs::exists(outside() / "cache"));
    EXPECT_FALSE(fs::exists(dir_ / "none"));
    fs::remove(game() / ".vlt/cache");
  }
  if (::geteuid() == 0) {
    // Someone else's folder is not the player's, even with the right name.
    fs::create_directory(game() / ".vlt/staging");
    ASSERT_EQ(::chown((game() / ".vlt/staging").c_str(), 65534, 65534), 0);
    auto r = make_private_dir(root, ".vlt/staging", "staging");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::unsafePath);
  }
}

TEST_F(GameDirTest, CreationFailureIsMappedWithTheContext) {
  FaultGuard guard;
  const Dir root = open(game());
  platform::set_fault({platform::FileStep::mkdir, 1, EACCES});
  auto r = make_vlt_dir(root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::permissionDenied);
  EXPECT_EQ(r.error().text().rfind("create .vlt: ", 0), 0u) << r.error().text();
}

TEST_F(GameDirTest, StepsNeverFollowALinkInsideTheFolder) {
  fs::create_directory_symlink(outside(), game() / "data");
  fs::create_symlink(outside() / "file.txt", game() / "file.lnk");
  const Dir root = open(game());

  // Through a linked folder: refused, whatever the step.
  EXPECT_EQ(root.stat("data/file.txt").error().code, ELOOP);
  EXPECT_EQ(root.open_file("data/file.txt", O_RDONLY).error().code, ELOOP);
  EXPECT_EQ(root.create_file("data/new.txt").error().code, ELOOP);
  EXPECT_EQ(root.remove_file("data/file.txt").error().code, ELOOP);
  EXPECT_EQ(root.open_dir("data").error().code, ELOOP);
  EXPECT_EQ(root.make_dirs("data/sub").error().code, ELOOP);
  test::write_text(game() / "mine.txt", "mine");
  EXPECT_EQ(root.rename("mine.txt", root, "data/mine.txt").error().code, ELOOP);
  // A link as the last name is an entry of its own.
  auto st = root.stat("file.lnk");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_EQ(root.open_file("file.lnk", O_RDONLY).error().code, ELOOP);
  EXPECT_EQ(root.read_file("file.lnk").error().code, ELOOP);
  // Names that could climb out are not names.
  EXPECT_EQ(root.stat("../outside").error().code, EINVAL);
  EXPECT_EQ(root.stat("/etc").error().code, EINVAL);
  EXPECT_EQ(root.stat("a//b").error().code, EINVAL);
  EXPECT_EQ(entry_present(root, "data/file.txt", "x"), false);
  EXPECT_EQ(entry_present(root, "file.lnk", "x"), true);

  // Removing a tree removes the links in it, never what they point to.
  fs::create_directories(game() / "tree");
  fs::create_directory_symlink(outside(), game() / "tree/link");
  EXPECT_TRUE(root.remove_tree("tree"));
  EXPECT_TRUE(root.remove_tree("file.lnk"));
  EXPECT_FALSE(fs::exists(game() / "tree"));
  EXPECT_FALSE(fs::is_symlink(game() / "file.lnk"));

  // A game folder on the way is made real: the link goes, its target stays.
  EXPECT_TRUE(make_game_dirs(root, "data/sub", "create folder"));
  EXPECT_FALSE(fs::is_symlink(game() / "data"));
  EXPECT_TRUE(fs::is_directory(game() / "data/sub"));
  EXPECT_EQ(test::read_text(outside() / "file.txt"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside()), fs::directory_iterator()), 1);
}

// The folders a job keeps open for its file steps confine them as the steps
// of an opened folder do.
TEST_F(GameDirTest, TheFolderCacheNeverFollowsALinkEither) {
  fs::create_directories(game() / "real/sub");
  test::write_text(game() / "real/sub/file.txt", "inside");
  fs::create_directory_symlink(outside(), game() / "data");
  fs::create_symlink(outside() / "file.txt", game() / "real/file.lnk");
  const Dir root = open(game());
  FolderCache folders(root);

  EXPECT_EQ(folders.stat("data/file.txt").error().code, ELOOP);
  EXPECT_EQ(folders.open_file("data/file.txt", O_RDONLY).error().code, ELOOP);
  EXPECT_EQ(folders.folder("data").error().code, ELOOP);
  auto st = folders.stat("real/file.lnk");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_EQ(folders.open_file("real/file.lnk", O_RDONLY).error().code, ELOOP);
  for (const char* bad : {"../outside/file.txt", "/etc/passwd", "real//sub/file.txt",
                          "real/./sub/file.txt", "real/sub/", ""})
    EXPECT_EQ(folders.stat(bad).error().code, EINVAL) << bad;
  auto fd = folders.open_file("real/sub/file.txt", O_RDONLY);
  ASSERT_TRUE(fd);
  EXPECT_EQ(platform::read_all(fd->get()).value_or(""), "inside");

  // Made as the job needs them: a link where a folder belongs is replaced,
  // what it pointed to stays as it was.
  auto leaf = folders.leaf("data/new/file.txt", true);
  ASSERT_TRUE(leaf) << leaf.error().text;
  EXPECT_EQ(leaf->name, "file.txt");
  EXPECT_FALSE(fs::is_symlink(game() / "data"));
  EXPECT_TRUE(fs::is_directory(game() / "data/new"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside()), fs::directory_iterator()), 1);
}

// Beyond its bound the cache lets folders go and opens them again.
TEST_F(GameDirTest, TheFolderCacheStaysWithinItsBound) {
  for (int i = 0; i < 10; ++i) test::write_text(game() / fmt::format("d{}/e/f.txt", i), "x");
  const Dir root = open(game());
  FolderCache folders(root, 3);
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(folders.stat(fmt::format("d{}/e/f.txt", i))) << i;
}

}  // namespace
}  // namespace vlt::core
