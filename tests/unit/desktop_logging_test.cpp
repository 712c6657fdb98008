/*
 * Tests the desktop launcher's logging: the level filter built from a setting string, the log
 * files named by UTC date, pruning of the log folder, the bounded queue of the file sink, the
 * refusal of a log folder that is not a real folder of this user, and the process-wide log that
 * also takes in GLib messages. The helpers read a file's lines, list a folder's sorted names and
 * read permission bits. A fake wall clock is shared through a pointer with every clock function it
 * hands out, so a test can move the sink's day across midnight while each record keeps its own
 * fixed timestamp. Writes go through a queue, so each test drains or stops the sink before it
 * reads a file.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/desktop/logging.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using log::Level;

// Lines come back without their newline; a file that cannot be opened gives an empty vector
// because the first getline already fails.
std::vector<std::string> file_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Only direct entries are listed. They are sorted so comparisons do not depend on directory order,
// and fs::directory_iterator throws if the folder cannot be opened.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The stat buffer starts zeroed, so a failed stat reads as mode 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Masking with 0777 drops the file-type bits, so a folder made with 0700 compares equal to
  // 0700u.
  return st.st_mode & 0777;
}

// A wall clock that moves only when told to.
struct FakeWallClock {
  // The time point sits behind a shared_ptr, so every WallClock that fn() returned sees later
  // set() calls, even after the sink has copied it.
  std::shared_ptr<std::atomic<system_clock::time_point>> now =
      std::make_shared<std::atomic<system_clock::time_point>>();
  WallClock fn() const {
    // The lambda captures the shared_ptr by value, so it stays valid after the FakeWallClock
    // itself is gone.
    return [n = now] { return n->load(); };
  }
  void set(system_clock::time_point t) { now->store(t); }
};

// Civil fields are turned into a UTC time point through sys_days. For example, at(2030, 3, 3, 0,
// 0, 0) is the first instant of 3 March UTC.
system_clock::time_point at(int y, unsigned m, unsigned d, int h, int min, int s) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

// Every record carries 2030-03-02T07:15:04.512093Z, whatever the fake clock says. File lines
// therefore show this stamp, while the file a line lands in follows the clock.
log::Record record(Level level, std::string target, std::string message) {
  return {at(2030, 3, 2, 7, 15, 4) + microseconds{512093}, level, std::move(target),
          std::move(message)};
}

// Each row gives the setting, the record's level and target, and whether the record passes.
TEST(LogFilterTest, LevelSettingAndLibraryCaps) {
  struct Case {
    std::string_view setting;
    Level level;
    std::string_view target;
    bool written;
  };
  // "DEBUG" shows that level words ignore case. The "loud!", "net=loud" and "=info" rows do not
  // parse, and their rows show info passing for capped libraries too.
  const Case cases[] = {
      {"info", Level::info, "vlt_launcher", true},
      {"info", Level::debug, "vlt_launcher::commands", false},
      {"info", Level::info, "Gtk", false},
      {"info", Level::warn, "Gtk", true},
      {"info", Level::info, "GLib-GIO", false},  // a cap covers the domains under its name
      {"info", Level::error, "WebKit", true},
      {"info", Level::info, "libnotify", true},  // no cap: follows the setting
      {"warn", Level::info, "vlt_launcher", false},
      {"warn", Level::warn, "net", true},
      {"debug", Level::debug, "vlt_core::engine", true},
      {"debug", Level::info, "Gdk", false},
      {"DEBUG", Level::debug, "net", true},
      {"", Level::error, "vlt_launcher", false},  // an empty setting leaves only the caps
      {"", Level::warn, "GLib", true},
      {"off", Level::error, "vlt_launcher", false},
      {"vlt_launcher::state=debug,warn", Level::debug, "vlt_launcher::state", true},
      {"vlt_launcher::state=debug,warn", Level::info, "vlt_launcher::commands", false},
      {"net", Level::trace, "net", true},  // a bare target: everything of it, nothing else
      {"net", Level::error, "vlt_launcher", false},
      // Not a filter: "info" for every target, the libraries included.
      {"loud!", Level::info, "Gtk", true},
      {"loud!", Level::debug, "vlt_launcher", false},
      {"net=loud", Level::info, "WebKit", true},
      {"=info", Level::info, "libsoup", true},
  };
  // A fresh filter is built for each row, so rows share no state. The failure message names the
  // setting, level and target.
  for (const auto& c : cases) {
    const LogFilter filter = filter_for_log_level(c.setting);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.written)
        << "setting '" << c.setting << "', " << log::level_label(c.level) << " " << c.target;
  }
}

TEST(LogFilterTest, LongestTargetWinsAndLaterDirectiveOfSameTarget) {
  // "vlt_launcher::notify" is the longer match for notify records, so info passes there. Tray
  // records only match vlt_launcher=error, so warn is blocked. For net, the later net=debug
  // replaces net=warn, and spaces around a directive are trimmed.
  const auto filter =
      LogFilter::parse("vlt_launcher=error, vlt_launcher::notify=info ,net=warn,net=debug");
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled(Level::info, "vlt_launcher::notify"));
  EXPECT_FALSE(filter->enabled(Level::warn, "vlt_launcher::tray"));
  EXPECT_TRUE(filter->enabled(Level::debug, "net"));
  // A directive with two '=' signs, or a bare target containing a space, makes the whole parse
  // fail.
  EXPECT_FALSE(LogFilter::parse("a=b=c"));
  EXPECT_FALSE(LogFilter::parse("some target"));
}

TEST(LogFileTest, DailyNameIsTheUtcDate) {
  // The two times are one second apart but get different names, because the name follows the UTC
  // calendar date.
  EXPECT_EQ(daily_log_name(at(2030, 3, 2, 23, 59, 59)), "launcher.log.2030-03-02");
  EXPECT_EQ(daily_log_name(at(2030, 3, 3, 0, 0, 0)), "launcher.log.2030-03-03");
}

TEST(LogFileTest, PruneKeepsTheSevenFirstSortingEntries) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::vector<std::string> left;
  };
  // day(3) gives "launcher.log.2030-03-03". Zero padding keeps byte order equal to date order.
  auto day = [](int d) { return fmt::format("launcher.log.2030-03-{:02}", d); };
  std::vector<std::string> seven, eight, twelve;
  for (int d = 1; d <= 12; ++d) {
    if (d <= 7) seven.push_back(day(d));
    if (d <= 8) eight.push_back(day(d));
    twelve.push_back(day(d));
  }
  // Pruning removes entries from the front of the byte-sorted list until seven remain. Eight dated
  // files lose day 1, and twelve keep days 6 to 12. In the mixed case, "ZZ" (upper case) and
  // "launcher.log" (a prefix) sort before the dates and are removed, while "misc" sorts after them
  // and stays. "a-folder" sorts first, so its failed removal uses up the only removal.
  const Case cases[] = {
      {seven, {}, seven},
      {eight, {}, {eight.begin() + 1, eight.end()}},
      {twelve, {}, {twelve.begin() + 5, twelve.end()}},
      // Undated and upper-case names sort first and go first; one after the dates stays.
      {{"launcher.log", "ZZ", day(1), day(2), day(3), day(4), day(5), day(6), "misc"},
       {},
       {day(1), day(2), day(3), day(4), day(5), day(6), "misc"}},
      // A sub-folder cannot be removed as a file: it stays and uses up a removal.
      {{day(2), day(3), day(4), day(5), day(6), day(7), day(8)},
       {"a-folder"},
       {"a-folder", day(2), day(3), day(4), day(5), day(6), day(7), day(8)}},
  };
  // Each case starts from an empty temporary folder. The expected list is sorted because names_in
  // returns names in sorted order.
  for (const auto& c : cases) {
    test::TempDir tmp;
    for (const auto& f : c.files) test::write_text(tmp / f, "x");
    for (const auto& d : c.folders) fs::create_directory(tmp / d);
    prune_log_folder(tmp.path());
    auto want = c.left;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(tmp.path()), want);
  }
  // The call must simply return; nothing at that path exists to list.
  prune_log_folder("/nonexistent/logs");  // an unreadable folder is left alone
}

TEST(LogFileTest, LinesGoToThePrivateFileOfTheCurrentUtcDay) {
  test::TempDir tmp;
  FakeWallClock clock;
  // Two seconds before midnight UTC, so the first line belongs to the 2 March file.
  clock.set(at(2030, 3, 2, 23, 59, 58));
  auto sink = DailyFileSink::open(tmp / "logs", LogFilter::everything_at_info(), clock.fn());
  ASSERT_TRUE(sink) << sink.error();
  ASSERT_TRUE((*sink)->start());
  (*sink)->write(record(Level::warn, "net", "before midnight"));
  // Draining before the clock moves makes sure the writer handled the first line while it was
  // still 2 March.
  ASSERT_TRUE((*sink)->drain(seconds(30)));
  // One second past midnight, the next line opens the 3 March file, even though the record's own
  // stamp is still 2 March.
  clock.set(at(2030, 3, 3, 0, 0, 1));
  (*sink)->write(record(Level::info, "vlt_launcher", "after midnight"));
  (*sink)->stop();

  // Line format: the 27-character timestamp, a space, the level padded to five characters, the
  // target, a colon and the message.
  EXPECT_EQ(file_lines(tmp / "logs/launcher.log.2030-03-02"),
            std::vector<std::string>{"2030-03-02T07:15:04.512093Z  WARN net: before midnight"});
  EXPECT_EQ(
      file_lines(tmp / "logs/launcher.log.2030-03-03"),
      std::vector<std::string>{"2030-03-02T07:15:04.512093Z  INFO vlt_launcher: after midnight"});
  // The sink creates the folder with 0700 and the day's file with 0600.
  EXPECT_EQ(mode_of(tmp / "logs"), 0700u);
  EXPECT_EQ(mode_of(tmp / "logs/launcher.log.2030-03-03"), 0600u);
}

TEST(LogFileTest, AppendsToTheDaysFileAndTightensAnOpenFolder) {
  test::TempDir tmp;
  test::write_text(tmp / "logs/launcher.log.2030-03-02", "earlier start\n");
  // The folder and file start more open than the sink wants, to show that opening them narrows
  // both.
  fs::permissions(tmp / "logs", fs::perms(0755));
  fs::permissions(tmp / "logs/launcher.log.2030-03-02", fs::perms(0644));
  FakeWallClock clock;
  clock.set(at(2030, 3, 2, 12, 0, 0));
  auto sink = DailyFileSink::open(tmp / "logs", LogFilter::everything_at_info(), clock.fn());
  ASSERT_TRUE(sink);
  ASSERT_TRUE((*sink)->start());
  (*sink)->write(record(Level::error, "vlt_launcher", "later start"));
  (*sink)->stop();
  const auto lines = file_lines(tmp / "logs/launcher.log.2030-03-02");
  // Two lines means the day's file was appended to, not truncated.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier start");
  EXPECT_EQ(mode_of(tmp / "logs"), 0700u);
  EXPECT_EQ(mode_of(tmp / "logs/launcher.log.2030-03-02"), 0600u);
}

TEST(LogFileTest, AFullQueueDropsTheNewestLines) {
  test::TempDir tmp;
  FakeWallClock clock;
  clock.set(at(2030, 3, 2, 12, 0, 0));
  // The fourth argument caps the queue at three records.
  auto sink = DailyFileSink::open(tmp.path(), LogFilter::everything_at_info(), clock.fn(), 3);
  ASSERT_TRUE(sink);
  // Not started yet: nothing leaves the queue.
  for (int i = 0; i < 5; ++i) (*sink)->write(record(Level::info, "net", fmt::format("line {}", i)));
  ASSERT_TRUE((*sink)->start());
  (*sink)->stop();
  const auto lines = file_lines(tmp / "launcher.log.2030-03-02");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].ends_with("line 2"));
}

TEST(LogFileTest, UnopenableFileIsAnError) {
  test::TempDir tmp;
  // A regular file named "logs" sits where the folder should be created, so opening the log file
  // fails.
  test::write_text(tmp / "logs", "a file where the folder should be");
  auto sink = init_logging(tmp.path(), "info", [] { return system_clock::now(); });
  ASSERT_FALSE(sink);
  // The error text must name the logs path, so a user can find it.
  EXPECT_NE(sink.error().find("logs"), std::string::npos);
}

// A link (or anything but a real folder of this user) where the logs folder
// belongs is an unusable log folder: nothing reached through it is chmod-ed,
// pruned or written.
TEST(LogFileTest, LinkedOrForeignLogsFolderIsAnError) {
  test::TempDir tmp;
  const fs::path elsewhere = tmp / "elsewhere";
  // Nine files is more than the seven that pruning keeps. Any pruning that went through a link
  // would show up as fewer names.
  for (int d = 1; d <= 9; ++d) test::write_text(elsewhere / fmt::format("keep-{}", d), "");
  // Mode 0755 would become 0700 if the folder were chmod-ed through the link.
  fs::permissions(elsewhere, fs::perms(0755));
  struct Case {
    std::string name;
    std::function<bool(const fs::path& logs)> make;
  } cases[] = {
      {"link to a folder",
       [&](const fs::path& logs) {
         fs::create_directory_symlink(elsewhere, logs);
         return true;
       }},
      {"dangling link",
       [&](const fs::path& logs) {
         fs::create_directory_symlink(tmp / "nowhere", logs);
         return true;
       }},
      {"another user's folder",
       [&](const fs::path& logs) {
         fs::create_directory(logs);
         // Giving the folder to another uid needs privilege. Without it the case returns false and
         // is skipped.
         return ::chown(logs.c_str(), ::getuid() + 1, ::getgid()) == 0;  // only where the test may
       }},
  };
  for (const auto& c : cases) {
    const fs::path data = tmp / c.name;
    fs::create_directory(data);
    if (!c.make(data / "logs")) continue;
    // The real clock is fine here, since no file may be written in any of these cases.
    auto sink = init_logging(data, "info", [] { return system_clock::now(); });
    ASSERT_FALSE(sink) << c.name;
    EXPECT_NE(sink.error().find("logs"), std::string::npos) << sink.error();
    // Both checks on the linked folder must hold after each case, including the dangling link,
    // which points away from it.
    EXPECT_EQ(mode_of(elsewhere), 0755u) << c.name;
    EXPECT_EQ(names_in(elsewhere).size(), 9u) << c.name;
  }
}

// Installs the daily log for the rest of this test process and checks what
// reaches the file: the filter, GLib's messages under their domain, pruning.
TEST(InitLoggingTest, InstallsTheFilteredFileLogAndTakesLibraryMessagesIn) {
  test::TempDir tmp;
  // Nine old dated files, 1 to 9 January 2000, so pruning has two to remove.
  for (int d = 1; d <= 9; ++d)
    test::write_text(tmp / fmt::format("logs/launcher.log.2000-01-{:02}", d), "");
  FakeWallClock clock;
  clock.set(at(2030, 3, 2, 12, 0, 0));
  auto sink = init_logging(tmp.path(), "info", clock.fn());
  ASSERT_TRUE(sink) << sink.error();
  // Uses {} formatting: the argument is placed into the message before it is queued.
  log::info("vlt_launcher", "launcher {} starting ({})", "0.1.3", "UNSIGNED");
  log::emit(Level::debug, "vlt_launcher", "not written");
  // Gtk is capped, and this message is missing from the expected file lines.
  g_log("Gtk", G_LOG_LEVEL_MESSAGE, "gtk chatter");
  // GLib's printf-style arguments are formatted, giving "gtk trouble 7" at WARN.
  g_log("Gtk", G_LOG_LEVEL_WARNING, "gtk trouble %d", 7);
  g_log("libnotify", G_LOG_LEVEL_INFO, "notify info");
  // A message with no domain is filed under "GLib", and CRITICAL shows as ERROR.
  g_log(nullptr, G_LOG_LEVEL_CRITICAL, "assertion failed");
  ASSERT_TRUE((*sink)->drain(seconds(30)));
  // Removes the process-wide sink, so later tests in this process do not write into this temporary
  // folder.
  log::set_sink(nullptr);

  std::vector<std::string> got;
  for (const auto& line : file_lines(tmp / "logs/launcher.log.2030-03-02"))
    got.push_back(line.substr(28));
  EXPECT_EQ(got,
            (std::vector<std::string>{" INFO vlt_launcher: launcher 0.1.3 starting (UNSIGNED)",
                                      " WARN Gtk: gtk trouble 7", " INFO libnotify: notify info",
                                      "ERROR GLib: assertion failed"}));
  // 9 old files and the new one: pruned to 7 before today's file was opened.
  EXPECT_EQ(names_in(tmp / "logs").size(), 8u);
  // The 1 and 2 January files sort first, so they are the two removed.
  EXPECT_FALSE(fs::exists(tmp / "logs/launcher.log.2000-01-02"));
}

// Death tests run first, in a forked child, while this process has one thread.
TEST(ExitProcessDeathTest, WritesOutTheQueuedLinesBeforeEnding) {
  // EXPECT_EXIT runs the block in a forked child. The parent only checks its exit code, then reads
  // the file the child left behind.
  test::TempDir tmp;
  EXPECT_EXIT(
      {
        auto sink = init_logging(tmp.path(), "info", [] { return at(2030, 3, 2, 12, 0, 0); });
        if (!sink) ::_exit(9);
        for (int i = 0; i < 2000; ++i) log::info("vlt_launcher", "line {}", i);
        exit_process(3);
      },
      ::testing::ExitedWithCode(3), "");
  const auto lines = file_lines(tmp / "logs/launcher.log.2030-03-02");
  // All 2000 lines are present: exit_process wrote out the queue before the process ended with
  // code 3. A failed init exits with 9 instead, so it cannot pass as success.
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_TRUE(lines.back().ends_with("line 1999"));
}

}  // namespace
}  // namespace vlt::app
