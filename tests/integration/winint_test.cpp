// The settings side effects on the desktop: the autostart entry, the daily
// timer through a recording systemctl, the tray and the held Fetcher.

#include "app/desktop/winint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log/log.hpp"
#include "core/platform/fs.hpp"
#include "core/settings.hpp"
#include "tests/support/command_harness.hpp"
#include "tests/support/planted.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::test {
namespace {

namespace fs = std::filesystem;
using vlt::log::Level;

// This is the unit file name; the service unit shares its base with a .service suffix.
constexpr std::string_view kTimer = "example.veltrane.launcher.timer";
// The path contains a space, so the checks below also see it quoted in the Exec lines.
constexpr std::string_view kProgram = "/opt/Veltrane Launcher/bin/launcher";

// A systemctl that records its arguments (one line per run) and answers
// each verb with the exit code and standard error the test left for it.
class FakeSystemctl {
 public:
  explicit FakeSystemctl(const fs::path& dir) : dir_(dir) {
    // The script appends its argument list to dir/calls and takes the last of is-enabled, enable
    // or disable among its arguments as the verb. It then prints verb.err to standard error and
    // exits with verb.code when those files exist, and with 0 otherwise.
    const std::string script = fmt::format(
        "#!/bin/sh\n"
        "dir='{}'\n"
        "echo \"$*\" >> \"$dir/calls\"\n"
        "for a in \"$@\"; do case \"$a\" in is-enabled|enable|disable) verb=$a;; esac; done\n"
        "[ -f \"$dir/$verb.err\" ] && cat \"$dir/$verb.err\" >&2\n"
        "[ -f \"$dir/$verb.code\" ] && exit \"$(cat \"$dir/$verb.code\")\"\n"
        "exit 0\n",
        dir.string());
    EXPECT_TRUE(core::platform::write_file(path(), script));
    ::chmod(path().c_str(), 0700);
    // By default is-enabled answers 1, so the timer reads as absent until a test says otherwise.
    answer("is-enabled", 1);
  }
  fs::path path() const { return dir_ / "systemctl"; }
  // Both files are written every time, so a call without error text clears an earlier one.
  void answer(std::string_view verb, int code, std::string_view error = {}) {
    EXPECT_TRUE(
        core::platform::write_file(dir_ / fmt::format("{}.code", verb), std::to_string(code)));
    EXPECT_TRUE(core::platform::write_file(dir_ / fmt::format("{}.err", verb), error));
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    // With no calls file yet there were no runs, which gives an empty list.
    std::string text = core::platform::read_file(dir_ / "calls").value_or("");
    // The text is split on newlines; a trailing piece without one would be dropped, but echo ends
    // every line.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  }
  // Removing the file resets the record; a missing file is ignored.
  void clear() { (void)core::platform::remove_file(dir_ / "calls"); }

 private:
  fs::path dir_;
};

struct WinIntTest : ::testing::Test {
  // The fake systemctl lives in the temp dir, and the config points at it, at a config home under
  // the temp dir, and at kProgram.
  WinIntTest() : systemctl(tmp.path()) {
    config.config_home = tmp.path() / "config";
    config.systemctl = systemctl.path();
    config.program = std::string(kProgram);
  }
  fs::path autostart() const {
    return *config.config_home / "autostart/example.veltrane.launcher.desktop";
  }
  fs::path units() const { return *config.config_home / "systemd/user"; }
  std::string read(const fs::path& p) const {
    // A missing file reads as <missing>, so a failed comparison prints something readable.
    return core::platform::read_file(p).value_or("<missing>");
  }

  TempDir tmp;
  FakeSystemctl systemctl;
  app::WinIntConfig config;
  log::Capture logs;
};

TEST_F(WinIntTest, AutostartEntryWrittenOnEveryPassAndRemovedWhenOff) {
  app::sync_autostart(config, false);  // never written: nothing to say
  EXPECT_FALSE(core::platform::path_exists(autostart()));

  app::sync_autostart(config, true);
  const std::string entry = read(autostart());
  EXPECT_NE(entry.find("\nExec=\"/opt/Veltrane Launcher/bin/launcher\" --minimized\n"),
            std::string::npos)
      << entry;
  // Overwriting the entry with stale content shows that each pass rewrites it in full, not only
  // when it is absent.
  ASSERT_TRUE(core::platform::write_file(autostart(), "stale"));
  app::sync_autostart(config, true);
  EXPECT_EQ(read(autostart()), entry);

  app::sync_autostart(config, false);
  EXPECT_FALSE(core::platform::path_exists(autostart()));
  // Neither writing nor removing the entry logs anything.
  EXPECT_TRUE(logs.lines().empty());
}

// Whatever stands at the temporary name the entry and the units are written
// through goes as itself: nothing waits on a pipe there or writes through a
// link (the file it points to stays as it was).
TEST_F(WinIntTest, EntriesAreWrittenWhateverStandsAtTheirTemporaryName) {
  // This file lies outside the config home, and a planted link points to it; it must keep its
  // content.
  const fs::path victim = tmp / "elsewhere/own.txt";
  const fs::path temps[] = {autostart().parent_path() / "example.veltrane.launcher.tmp",
                            units() / "example.veltrane.launcher.tmp"};
  // Each kind of entry is planted at both temporary names in turn, after the config home is wiped.
  for (const Planted what : {Planted::fifo, Planted::link, Planted::folder, Planted::socket}) {
    SCOPED_TRACE(planted_name(what));
    // This guard keeps the remove_all below from reaching outside the temp dir.
    ASSERT_TRUE(config.config_home->string().starts_with(tmp.path().string()));
    fs::remove_all(*config.config_home);
    write_text(victim, "a file of the player's");
    for (const fs::path& temp : temps) fs::create_directories(temp.parent_path());
    // The descriptors stay -1 unless plant_entry opens a socket, and they are closed at the end of
    // the round.
    int sockets[2] = {-1, -1};
    plant_entry(what, temps[0], victim, sockets[0]);
    plant_entry(what, temps[1], victim, sockets[1]);
    finish_within_bound("the autostart entry and the timer's units", {temps[0], temps[1]}, [&] {
      app::sync_autostart(config, true);
      app::sync_update_timer(config, true);
      return 0;
    });
    for (const fs::path& written :
         {autostart(), units() / "example.veltrane.launcher.service", units() / kTimer})
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written))) << written;
    EXPECT_NE(read(autostart()).find(kProgram), std::string::npos);
    EXPECT_NE(read(units() / "example.veltrane.launcher.service").find(kProgram),
              std::string::npos);
    EXPECT_NE(read(units() / kTimer).find("[Timer]"), std::string::npos);
    EXPECT_EQ(read(victim), "a file of the player's");
    // Nothing may be left at either temporary name.
    for (const fs::path& temp : temps) EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << temp;
    for (int fd : sockets)
      if (fd >= 0) ::close(fd);
  }
}

TEST_F(WinIntTest, ProgramPathsAreQuotedAsOneArgument) {
  // The quote, dollar, percent, backslash and backtick in this path need different escaping in the
  // desktop entry and in the unit file.
  config.program = R"(/opt/a"b$c%d\e`f)";
  app::sync_autostart(config, true);
  app::sync_update_timer(config, true);
  // In the desktop entry, the quote, dollar, backtick and backslash are each preceded by a doubled
  // backslash, and % becomes %%.
  EXPECT_NE(read(autostart()).find(R"(Exec="/opt/a\\"b\\$c%%d\\\\e\\`f" --minimized)"),
            std::string::npos)
      << read(autostart());
  // In the unit file, the quote and the backslash take one escaping backslash each, $ becomes $$
  // and % becomes %%, while the backtick stays as it is.
  EXPECT_NE(read(units() / "example.veltrane.launcher.service")
                .find(R"(ExecStart="/opt/a\"b$$c%%d\\e`f" --background-update)"),
            std::string::npos);
}

TEST_F(WinIntTest, UnrepresentableProgramPathWritesNothing) {
  struct Case {
    std::string program, reason;
  } cases[] = {
      {"", "the launcher's program path cannot be determined"},
      {"/opt/evil\nExec=/bin/sh",
       "the launcher's program path cannot be written into a start entry: "
       "\"/opt/evil\\nExec=/bin/sh\""},
      {"relative/launcher",
       "the launcher's program path cannot be written into a start entry: "
       "\"relative/launcher\""},
  };
  // Each case resets the logs and the call record, then asks for both entries with a program path
  // that cannot go into them.
  for (const auto& c : cases) {
    logs.clear();
    systemctl.clear();
    config.program = c.program;
    app::sync_autostart(config, true);
    app::sync_update_timer(config, true);
    EXPECT_FALSE(core::platform::path_exists(autostart()));
    EXPECT_FALSE(core::platform::path_exists(units()));
    // Only the is-enabled query runs; no enable follows when the units cannot be written.
    EXPECT_EQ(systemctl.calls(),
              std::vector<std::string>{fmt::format("--user --quiet is-enabled {}", kTimer)});
    // There is one warning per pass, each carrying the case's reason.
    EXPECT_EQ(logs.messages(Level::warn, "vlt_launcher::commands"),
              (std::vector<std::string>{"start with Windows: " + c.reason,
                                        "scheduled update task: " + c.reason}));
  }
}

TEST_F(WinIntTest, TimerFollowsWhetherItIsWanted) {
  // Every pass starts with this query.
  const std::string query = fmt::format("--user --quiet is-enabled {}", kTimer);
  struct Case {
    std::string name;
    bool wanted;
    int query_code;
    int change_code;
    std::string change_error;
    std::vector<std::string> calls;
    std::vector<std::string> info;
    std::vector<std::string> warn;
    bool units_after;
  } cases[] = {
      {"wanted and absent",
       true,
       1,
       0,
       "",
       {query, fmt::format("--user enable --now {}", kTimer)},
       {fmt::format("created scheduled task {}", kTimer)},
       {},
       true},
      {"wanted and present", true, 0, 0, "", {query}, {}, {}, false},
      {"not wanted and present",
       false,
       0,
       0,
       "",
       {query, fmt::format("--user disable --now {}", kTimer)},
       {fmt::format("removed scheduled task {}", kTimer)},
       {},
       false},
      {"not wanted and absent", false, 1, 0, "", {query}, {}, {}, false},
      // A failed create is undone (the enable link, the unit files), so the next pass tries again.
      {"create fails",
       true,
       1,
       1,
       "  Failed to connect to bus\n",
       {query, fmt::format("--user enable --now {}", kTimer),
        fmt::format("--user disable {}", kTimer), "--user daemon-reload"},
       {},
       {"scheduled update task: systemctl --user enable --now failed: Failed to connect to bus"},
       false},
      {"delete fails",
       false,
       0,
       4,
       "\xff no such unit\n",
       {query, fmt::format("--user disable --now {}", kTimer)},
       {},
       {"scheduled update task: systemctl --user disable --now failed: \xEF\xBF\xBD no such unit"},
       false},
  };
  // Each case removes the units, sets the answers for is-enabled and for the verb it expects, and
  // then runs one pass.
  for (const auto& c : cases) {
    logs.clear();
    systemctl.clear();
    (void)core::platform::remove_tree(units());
    systemctl.answer("is-enabled", c.query_code);
    systemctl.answer(c.wanted ? "enable" : "disable", c.change_code, c.change_error);
    app::sync_update_timer(config, c.wanted);
    EXPECT_EQ(systemctl.calls(), c.calls) << c.name;
    EXPECT_EQ(logs.messages(Level::info, "vlt_launcher::winint"), c.info) << c.name;
    // Standard error is trimmed of surrounding whitespace before it goes into the warning, as the
    // create-fails case shows.
    EXPECT_EQ(logs.messages(Level::warn, "vlt_launcher::commands"), c.warn) << c.name;
    // Units are written only when a timer is created: a timer already present is not rewritten in
    // this pass, and a failed create removes them.
    EXPECT_EQ(core::platform::path_exists(units() / kTimer), c.units_after) << c.name;
    EXPECT_EQ(core::platform::path_exists(units() / "example.veltrane.launcher.service"),
              c.units_after)
        << c.name;
  }
  // The timer made runs the headless update daily at 04:00.
  systemctl.answer("is-enabled", 1);
  // With the timer absent and enable succeeding, the units are written again for the content
  // checks below.
  systemctl.answer("enable", 0);
  app::sync_update_timer(config, true);
  // An OnCalendar of *-*-* 04:00:00 fires every day at 04:00.
  EXPECT_NE(read(units() / kTimer).find("OnCalendar=*-*-* 04:00:00"), std::string::npos);
  EXPECT_NE(read(units() / "example.veltrane.launcher.service")
                .find("ExecStart=\"/opt/Veltrane Launcher/bin/launcher\" --background-update"),
            std::string::npos);
}

TEST_F(WinIntTest, MissingSystemctlIsLoggedOnlyWhenTheTimerIsWanted) {
  config.systemctl = tmp.path() / "no-such-tool";
  // When the timer is not wanted, the missing tool goes unreported.
  app::sync_update_timer(config, false);
  EXPECT_TRUE(logs.lines().empty());
  app::sync_update_timer(config, true);
  const auto warnings = logs.messages(Level::warn, "vlt_launcher::commands");
  ASSERT_EQ(warnings.size(), 1u);
  // The warning carries the system error for the missing program.
  EXPECT_TRUE(warnings[0].starts_with("scheduled update task: No such file or directory"))
      << warnings[0];
}

// "Update games when the launcher is closed" stays on only while a timer
// stands behind it: one that could not be made (no systemd user session, no
// systemctl) turns it off, in memory and in settings.json, so that the
// settings the page shows say what holds. Not wanted (offline) is no failure.
TEST_F(WinIntTest, ATimerThatCannotBeMadeTurnsTheSettingOff) {
  struct Case {
    std::string name;
    bool systemctl_there;
    int enable_code;
    bool offline;
    bool stays_on;
  } cases[] = {
      {"timer made", true, 0, false, true},
      {"no user session", true, 1, false, false},
      {"no systemctl", false, 0, false, false},
      {"offline: not wanted", false, 0, true, true},
  };
  // Each case uses a fresh harness, saves its settings to disk, and runs the whole settings pass
  // with no tray.
  for (const auto& c : cases) {
    CommandHarness h;
    {
      auto s = h.app().settings.lock();
      s->update_when_closed = true;
      s->consent.accepted_version = 1;
      s->offline_mode = c.offline;
    }
    app::save_settings_file(h.app());
    // A path with nothing there stands in for a system without systemctl.
    config.systemctl = c.systemctl_there ? systemctl.path() : tmp.path() / "no-such-tool";
    systemctl.answer("is-enabled", 1);
    systemctl.answer("enable", c.enable_code, "Failed to connect to bus: No medium found\n");
    logs.clear();
    app::apply_settings_effects(h.handle(), nullptr, config);
    EXPECT_EQ(h.app().settings.lock()->update_when_closed, c.stays_on) << c.name;
    // The setting is also turned off on disk, as read back through load_settings.
    EXPECT_EQ(core::load_settings(h.data_dir(), h.env()).update_when_closed, c.stays_on) << c.name;
    // A lost timer gives one warning and one info line; a kept setting gives neither.
    EXPECT_EQ(logs.messages(Level::warn, "vlt_launcher::commands").size(), c.stays_on ? 0u : 1u)
        << c.name;
    EXPECT_EQ(
        logs.messages(Level::info, "vlt_launcher::commands"),
        c.stays_on
            ? std::vector<std::string>{}
            : std::vector<
                  std::string>{"update when closed turned off: the daily timer could not be made"})
        << c.name;
  }
}

// This tray host only tracks whether an icon is present, and create always succeeds.
class RecordingTray final : public app::TrayHost {
 public:
  bool has_icon(std::string_view) override { return present; }
  void remove_icon(std::string_view) override { present = false; }
  std::expected<void, std::string> create_icon(const app::TrayIconSpec&) override {
    present = true;
    return {};
  }
  bool present = false;
};

TEST_F(WinIntTest, WholePassFollowsTheSettings) {
  CommandHarness h;
  RecordingTray tray;
  struct Case {
    std::string name;
    std::uint32_t consent;
    bool offline;
    bool timer_wanted;
  } cases[] = {
      {"consent given", 1, false, true},
      {"before consent", 0, false, false},
      {"offline", 1, true, false},
  };
  for (const auto& c : cases) {
    {
      auto s = h.app().settings.lock();
      s->start_with_windows = true;
      s->update_when_closed = true;
      s->tray = true;
      // Consent version 0 and offline mode each make the timer unwanted, so the pass disables it.
      s->consent.accepted_version = c.consent;
      s->offline_mode = c.offline;
    }
    // is-enabled reports the opposite of what is wanted, so every case ends in a change call.
    systemctl.answer("is-enabled", c.timer_wanted ? 1 : 0);
    systemctl.clear();
    app::apply_settings_effects(h.handle(), &tray, config);
    EXPECT_TRUE(core::platform::path_exists(autostart())) << c.name;
    EXPECT_TRUE(tray.present) << c.name;
    // The last call is the enable or disable that follows the query.
    ASSERT_FALSE(systemctl.calls().empty()) << c.name;
    EXPECT_EQ(systemctl.calls().back(),
              fmt::format("--user {} --now {}", c.timer_wanted ? "enable" : "disable", kTimer))
        << c.name;
  }

  // Only the bandwidth changed: the same Fetcher with the new limit.
  const auto client = h.app().fetcher.lock()->client;
  // Only bandwidth_limit changes before this pass.
  h.app().settings.lock()->bandwidth_limit = 4096;
  app::apply_settings_effects(h.handle(), nullptr, config);
  // The same client instance is kept, and only the limiter's rate is updated.
  EXPECT_EQ(h.app().fetcher.lock()->client, client);
  EXPECT_EQ(h.app().fetcher.lock()->limiter->bytes_per_second.load(), 4096u);
}

}  // namespace
}  // namespace vlt::test
