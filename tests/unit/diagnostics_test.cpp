/*
 * Tests the diagnostics helpers: ASCII case-insensitive replacement, redaction of report text
 * driven by an environment map, and reading the tail of the newest log file. Redaction turns the
 * profile folder into $HOME and the user name into <user>, and turns key-like tokens and mail
 * addresses into <redacted>. The LogTailTest fixture writes numbered lines into a temporary logs
 * folder, and its lines() helper builds the expected text joined by LF, with no final newline.
 */
#include "core/diagnostics.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

TEST(DiagnosticsTest, ReplaceCaseInsensitive) {
  EXPECT_EQ(replace_case_insensitive("Bobsled bob BOB", "bob", "<user>"),
            "<user>sled <user> <user>");
  // Matches are taken left to right without overlap, so "aaaa" holds two "aa" matches and becomes
  // "bb".
  EXPECT_EQ(replace_case_insensitive("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(replace_case_insensitive("nothing here", "bob", "x"), "nothing here");
  // Only ASCII letters fold; other bytes must match exactly.
  EXPECT_EQ(replace_case_insensitive("\xC3\x89t\xC3\xA9", "\xC3\xA9", "e"), "\xC3\x89te");
}

struct RedactCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(DiagnosticsTest, RedactionTable) {
  // The profile is matched in any letter case and with either slash. A user name also matches
  // inside a word.
  const platform::MapEnv env{{"USERPROFILE", "C:\\Users\\player"}, {"USERNAME", "bob"}};
  const std::string hex64(64, 'a');
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::string hex31 = hex32.substr(1);
  const std::vector<RedactCase> cases = {
      {"backslash profile, any case", "c:\\users\\PLAYER\\AppData", "$HOME\\AppData"},
      {"forward-slash profile", "C:/Users/player/AppData", "$HOME/AppData"},
      {"user name inside a word", "Bobsled", "<user>sled"},
      {"64-digit digest", "sha " + hex64 + " ok", "sha <redacted> ok"},
      {"install id", "id: " + hex32, "id: <redacted>"},
      {"'=' joins a key-like token", "id=" + hex31, "<redacted>"},
      {"32 key characters", hex32, "<redacted>"},
      {"31 key characters", hex31, hex31},
      {"key characters + / = _ -", "Ab+/=_-" + std::string(25, 'x'), "<redacted>"},
      {"mail then comma", "mail a@b.c, next", "mail <redacted>, next"},
      {"leading at sign", "@b.c", "@b.c"},
      {"at sign without dot", "a@b", "a@b"},
      {"url with colon", "https:" + std::string(40, 'x'), "https:" + std::string(40, 'x')},
      {"url with a mail", "https://x@" + std::string(40, 'y') + ".z", "<redacted>"},
      {"quotes and tabs separate", "\"" + hex32 + "\"\t" + hex31, "\"<redacted>\"\t" + hex31},
      {"unicode space separates", "a@b\u3000c.d", "a@b\u3000c.d"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_report(c.in, env), c.out) << c.name;
}

TEST(DiagnosticsTest, ProfileAndNameFallBackToTheLinuxNames) {
  const platform::MapEnv linux_env{{"HOME", "/home/Player"}, {"USER", "player"}};
  // The profile is replaced before the name: the path becomes $HOME, not /home/<user>, and its
  // letter case differs from the text's.
  EXPECT_EQ(redact_report("/home/player/x and player", linux_env), "$HOME/x and <user>");

  // The Windows names win when set; a name under 3 bytes and an empty profile are left alone.
  const platform::MapEnv short_env{
      {"USERPROFILE", ""}, {"HOME", "/home/al"}, {"USERNAME", "al"}, {"USER", "alice"}};
  // USERPROFILE is set but empty, and it still wins over HOME, so no path is replaced. USERNAME
  // "al" wins over USER but is under three bytes, so "alice" stays too.
  EXPECT_EQ(redact_report("/home/al alice al", short_env), "/home/al alice al");
}

TEST(DiagnosticsTest, OnlyARealProfileFolderIsReplacedAndOnlyAsAWholePath) {
  struct Case {
    const char* name;
    std::string home;
    std::string in;
    std::string out;
  };
  // A profile of "/" or "//" is never replaced, and a trailing slash is dropped from the profile.
  // After the profile path, a letter, '.' or '-' means another name, while a quote, a newline or
  // the end of the text ends the match.
  const std::vector<Case> cases = {
      {"the root names no one's folder", "/", "Library: /srv/games", "Library: /srv/games"},
      {"nor does a run of slashes", "//", "Library: /srv/games", "Library: /srv/games"},
      {"a final slash is not part of the match", "/home/pat/", "/home/pat/x and /home/pat",
       "$HOME/x and $HOME"},
      {"a longer name is another folder", "/home/pat", "/home/patricia/x /home/pat.old /home/pat-2",
       "/home/patricia/x /home/pat.old /home/pat-2"},
      {"a Windows profile in both slash forms", "C:\\Users\\Pat",
       "C:\\users\\pat\\a C:/Users/Pat/b", "$HOME\\a $HOME/b"},
      {"ends of a line and quotes are boundaries", "/home/pat", "\"/home/pat\"\n/home/pat",
       "\"$HOME\"\n$HOME"},
  };
  for (const auto& c : cases) {
    const platform::MapEnv env{{"HOME", c.home}};
    EXPECT_EQ(redact_report(c.in, env), c.out) << c.name;
  }
}

class LogTailTest : public ::testing::Test {
 protected:
  std::filesystem::path logs() const { return dir_ / "logs"; }
  void write_lines(const std::string& name, int count, std::string_view end = "\n") {
    std::string text;
    for (int i = 1; i <= count; ++i) text += fmt::format("line {}{}", i, end);
    test::write_text(logs() / name, text);
  }
  static std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += fmt::format("{}line {}", i == from ? "" : "\n", i);
    return out;
  }
  test::TempDir dir_;
};

TEST_F(LogTailTest, Edges) {
  // A missing folder gives an empty string, not an error.
  EXPECT_EQ(read_log_tail(logs()), "");  // no log folder

  write_lines("launcher.log.2030-01-01", 5);
  write_lines("launcher.log.2030-01-02", 150);
  // The greatest name is the newest day. Its 150 lines are under the 200-line default, so it comes
  // back whole.
  EXPECT_EQ(read_log_tail(logs()), lines(1, 150));  // the newest day, whole

  write_lines("launcher.log.2030-01-03", 1000, "\r\n");
  // With 1000 lines, the last 200 (801 to 1000) come back, and each CRLF is reduced to LF.
  EXPECT_EQ(read_log_tail(logs()), lines(801, 1000));

  test::write_text(logs() / "launcher.log.2030-01-04", "a\n\nb");  // empty line kept, no final LF
  EXPECT_EQ(read_log_tail(logs()), "a\n\nb");

  test::write_text(logs() / "launcher.log.2030-01-05", "bad \xff byte\n");
  // A file holding a 0xFF byte gives an empty tail.
  EXPECT_EQ(read_log_tail(logs()), "");
  std::filesystem::create_directories(logs() / "zz-folder");  // the greatest entry is a folder
  // The greatest entry is now a folder, so the result is empty instead of falling back to an older
  // file.
  EXPECT_EQ(read_log_tail(logs()), "");
}

// A named pipe as the newest entry holds no log: it is passed over at once
// instead of waiting for a writer that never comes.
TEST_F(LogTailTest, ANamedPipeIsNoLog) {
  write_lines("launcher.log.2030-01-01", 5);
  const std::filesystem::path pipe = logs() / "launcher.log.2030-01-02";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The read runs on its own thread so the test can notice if opening the FIFO blocks.
  auto tail = std::async(std::launch::async, [&] { return read_log_tail(logs()); });
  if (tail.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting on the pipe";
    // A writer that comes and goes lets the reader end.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  EXPECT_EQ(tail.get(), "");
}

TEST_F(LogTailTest, AHugeLogIsReadOnlyFromItsEnd) {
  write_lines("launcher.log.2030-01-01", 1000);
  // Lines 991 to 1000 are the last 91 bytes. A window that cuts into line
  // 990 starts at the next line; one that starts exactly at a line keeps it.
  const std::uint64_t window = 91 + 4;
  EXPECT_EQ(read_log_tail(logs(), 200, window), lines(991, 1000));
  EXPECT_EQ(read_log_tail(logs(), 200, 91), lines(991, 1000));
  EXPECT_EQ(read_log_tail(logs(), 200, 91 + 9), lines(990, 1000));
  EXPECT_EQ(read_log_tail(logs(), 3, window), lines(998, 1000));
}

}  // namespace
}  // namespace vlt::core
