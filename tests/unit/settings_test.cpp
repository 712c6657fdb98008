/*
 * Checks the settings record and the atomic save beneath it. default_settings builds defaults from
 * the environment with a fresh random install id. save_text_atomic writes a sibling .tmp file,
 * flushes it and renames it over the target while holding an exclusive flock on a sibling .lock
 * file. save_json_atomic turns settings into exact bytes, and load_settings reads them back. The
 * loader falls back to the whole defaults on any fault, but keeps defaults only for keys that are
 * merely absent. Faults are injected through platform::set_fault while a FaultGuard is held.
 */
#include "core/settings.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <thread>

#include "core/platform/env.hpp"
#include "core/platform/fs.hpp"
#include "tests/support/fault_guard.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

using platform::MapEnv;

// Every default is pinned, including the library folder derived from HOME in the given environment
// map.
TEST(SettingsTest, DefaultsAndInstallId) {
  const MapEnv env{{"HOME", "/home/u"}};
  const Settings s = default_settings(env);
  EXPECT_EQ(s.schema_version, 1u);
  EXPECT_EQ(s.consent, Consent{});
  EXPECT_FALSE(s.consent.accepted_at);
  EXPECT_TRUE(s.check_on_open);
  EXPECT_TRUE(s.background_download);
  EXPECT_FALSE(s.tray);
  EXPECT_FALSE(s.start_with_windows);
  EXPECT_FALSE(s.update_when_closed);
  EXPECT_EQ(s.bandwidth_limit, 0u);
  EXPECT_TRUE(s.pause_on_metered);
  EXPECT_EQ(s.quiet_hours, (QuietHours{false, 23, 7}));
  EXPECT_EQ(s.library_dir, "/home/u/.local/share/Veltrane/Games");
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.theme, "dark");
  EXPECT_FALSE(s.offline_mode);
  EXPECT_EQ(s.log_level, "info");
  EXPECT_TRUE(s.clean_previous_after_launch);
  EXPECT_EQ(s.launcher_channel, "stable");
  EXPECT_TRUE(s.games.empty());
  EXPECT_EQ(s.base_url, "");
  EXPECT_TRUE(s.notifications);
  EXPECT_FALSE(s.tour_seen);
  EXPECT_EQ(default_game_settings(), (GameSettings{"stable", true, ""}));

  // The install id is 32 lowercase hex characters. A second default_settings call must draw a
  // different one, and clone_settings must give an equal record.
  ASSERT_EQ(s.install_id.size(), 32u);
  for (char c : s.install_id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  EXPECT_NE(default_settings(env).install_id, s.install_id);
  EXPECT_EQ(clone_settings(s), s);
}

using test::FaultGuard;

// save_text_atomic creates missing parent folders (a/b here), flushes exactly once per save and
// leaves no .tmp file behind after replacing an existing target.
TEST(SaveAtomicTest, CreatesFoldersFlushesAndReplaces) {
  FaultGuard guard;
  test::TempDir dir;
  const auto path = dir / "a/b/settings.json";
  // The fault is set for the thousandth flush, which this test never reaches, so it only counts.
  platform::set_fault({platform::FileStep::flush, 1000});  // counts flushes only
  ASSERT_TRUE(save_text_atomic(path, "{\n  \"x\": 1\n}"));
  EXPECT_EQ(platform::counted_steps(), 1u);
  EXPECT_EQ(test::read_text(path), "{\n  \"x\": 1\n}");
  ASSERT_TRUE(save_text_atomic(path, "{}"));
  EXPECT_EQ(test::read_text(path), "{}");
  EXPECT_FALSE(std::filesystem::exists(dir / "a/b/settings.tmp"));
}

TEST(SaveAtomicTest, AFailedStepKeepsTheOldFile) {
  struct Case {
    platform::FileStep step;
    int error;
    ErrorKind kind;
    bool tmp_left;
  };
  const std::vector<Case> cases = {
      {platform::FileStep::write, ENOSPC, ErrorKind::diskFull, true},
      {platform::FileStep::flush, EIO, ErrorKind::io, true},
      {platform::FileStep::rename, EBUSY, ErrorKind::fileLocked, true},
      {platform::FileStep::rename, EACCES, ErrorKind::permissionDenied, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    FaultGuard guard;
    test::TempDir dir;
    const auto path = dir / "state.json";
    test::write_text(path, "old");
    // Fails the first occurrence of the chosen step with the chosen errno.
    platform::set_fault({c.step, 1, c.error});
    auto r = save_text_atomic(path, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(test::read_text(path), "old");
    EXPECT_EQ(std::filesystem::exists(dir / "state.tmp"), c.tmp_left);
  }
  FaultGuard guard;
  test::TempDir dir;
  // The expected error text starts with the file's stem, settings, then gives the system's message
  // and the errno, here EIO, number 5.
  platform::set_fault({platform::FileStep::rename, 1, EIO});
  auto r = save_text_atomic(dir / "settings.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "settings: Input/output error (os error 5)");
}

// Four writers save either 200000 a's or 300000 b's to one path while a reader loops. The reader
// must only ever see one whole content, never a mix or a cut-off file.
TEST(SaveAtomicTest, ConcurrentSavesNeverInterleave) {
  test::TempDir dir;
  const auto path = dir / "state.json";
  const std::string a(200000, 'a'), b(300000, 'b');
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::error_code ec;
      // Until the first save lands the file does not exist, and that case is skipped instead of
      // read.
      if (!std::filesystem::exists(path, ec)) continue;
      const std::string got = test::read_text(path);
      ASSERT_TRUE(got == a || got == b) << got.size();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      // Odd t writes a and even t writes b, so both contents race in every round.
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(save_text_atomic(path, t % 2 ? a : b));
    });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
}

// The save must block on an exclusive flock of state.lock, beside the target, until the other
// holder releases it, and must not create state.json meanwhile.
TEST(SaveAtomicTest, WaitsForTheLockHeldByAnotherProcess) {
  test::TempDir dir;
  const auto path = dir / "state.json";
  // A separate open file description stands for the other process.
  const int other = ::open((dir / "state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::atomic<pid_t> saver_tid{0};
  std::thread saver([&] {
    // gettid gives this thread's entry under /proc/self/task, which is read below.
    saver_tid = ::gettid();
    EXPECT_TRUE(save_text_atomic(path, "{}"));
    done = true;
  });
  // The saver is seen blocked in flock(2) on the lock file: its current
  // system call, as the kernel reports it, is flock.
  bool waiting = false;
  // Polls until the saver is seen inside flock or has finished. The first field of the syscall
  // file is the number of the call in progress.
  while (!waiting && !done) {
    std::this_thread::yield();
    // The saver thread may not have stored its id yet.
    if (saver_tid == 0) continue;
    const std::string call =
        test::read_text(fmt::format("/proc/self/task/{}/syscall", saver_tid.load()));
    waiting = call.starts_with(std::to_string(SYS_flock) + " ");
  }
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(done);
  // Nothing is written while the lock is held elsewhere.
  EXPECT_FALSE(std::filesystem::exists(path));
  ::close(other);
  // Closing the other descriptor just above dropped its flock, so the saver can now finish.
  saver.join();
  EXPECT_EQ(test::read_text(path), "{}");
}

// ---- settings.json ----

constexpr std::string_view kDefaultGolden = R"({
  "schemaVersion": 1,
  "installId": "00000000000000000000000000000000",
  "consent": {
    "acceptedVersion": 0,
    "acceptedAt": null,
    "analytics": false,
    "crashReports": false
  },
  "checkOnOpen": true,
  "backgroundDownload": true,
  "tray": false,
  "startWithWindows": false,
  "updateWhenClosed": false,
  "bandwidthLimit": 0,
  "pauseOnMetered": true,
  "quietHours": {
    "enabled": false,
    "startHour": 23,
    "endHour": 7
  },
  "libraryDir": "/home/u/.local/share/Veltrane/Games",
  "language": "en",
  "theme": "dark",
  "offlineMode": false,
  "logLevel": "info",
  "cleanPreviousAfterLaunch": true,
  "launcherChannel": "stable",
  "games": {},
  "baseUrl": "",
  "notifications": true,
  "tourSeen": false
})";

// Every field is away from its default and at an extreme: the largest 32-bit schema version and
// 64-bit bandwidth, hours above 23 kept as stored, and a folder needing escapes for backslash,
// quote, tab and a control byte while non-ASCII text stays raw.
constexpr std::string_view kFullGolden = R"({
  "schemaVersion": 4294967295,
  "installId": "0123456789abcdef0123456789abcdef",
  "consent": {
    "acceptedVersion": 3,
    "acceptedAt": "2030-01-02T03:04:05Z",
    "analytics": true,
    "crashReports": false
  },
  "checkOnOpen": false,
  "backgroundDownload": false,
  "tray": true,
  "startWithWindows": true,
  "updateWhenClosed": true,
  "bandwidthLimit": 18446744073709551615,
  "pauseOnMetered": false,
  "quietHours": {
    "enabled": true,
    "startHour": 30,
    "endHour": 255
  },
  "libraryDir": "C:\\Games \"x\"\t\u0001é",
  "language": "de",
  "theme": "light",
  "offlineMode": true,
  "logLevel": "debug",
  "cleanPreviousAfterLaunch": false,
  "launcherChannel": "beta",
  "games": {
    "Zed": {
      "channel": "stable",
      "autoUpdate": true,
      "installDir": "/opt/zed"
    },
    "abc": {
      "channel": "",
      "autoUpdate": false,
      "installDir": ""
    }
  },
  "baseUrl": "https://e.test/",
  "notifications": false,
  "tourSeen": true
})";

// Inserts abc before Zed. The expected text lists Zed first, which shows games are written sorted
// by key bytes, not in insertion order.
Settings full_settings() {
  Settings s;
  s.schema_version = 4294967295u;
  s.install_id = "0123456789abcdef0123456789abcdef";
  s.consent = {3, "2030-01-02T03:04:05Z", true, false};
  s.check_on_open = false;
  s.background_download = false;
  s.tray = true;
  s.start_with_windows = true;
  s.update_when_closed = true;
  s.bandwidth_limit = UINT64_MAX;
  s.pause_on_metered = false;
  s.quiet_hours = {true, 30, 255};
  s.library_dir = "C:\\Games \"x\"\t\x01\xC3\xA9";
  s.language = "de";
  s.theme = "light";
  s.offline_mode = true;
  s.log_level = "debug";
  s.clean_previous_after_launch = false;
  s.launcher_channel = "beta";
  s.games["abc"] = {"", false, ""};
  s.games["Zed"] = {"stable", true, "/opt/zed"};
  s.base_url = "https://e.test/";
  s.notifications = false;
  s.tour_seen = true;
  return s;
}

// A fixed HOME makes the default library folder predictable.
const MapEnv kEnv{{"HOME", "/home/u"}};

// The defaults with the given install id (default_settings draws a new one).
Settings defaults_with_id(const std::string& id) {
  // Equality also compares install ids, so tests build the expected defaults around the id that
  // was actually loaded.
  Settings s = default_settings(kEnv);
  s.install_id = id;
  return s;
}

// Saving must give these exact bytes, indented by two spaces, with keys in a fixed order and no
// trailing newline. Loading them must give back an equal record.
TEST(SettingsFileTest, SavedBytesAreExactAndLoadBack) {
  test::TempDir dir;
  Settings defaults = defaults_with_id(std::string(32, '0'));
  ASSERT_TRUE(save_json_atomic(dir / "settings.json", defaults));
  EXPECT_EQ(test::read_text(dir / "settings.json"), kDefaultGolden);
  EXPECT_EQ(load_settings(dir.path(), kEnv), defaults);

  const Settings full = full_settings();
  ASSERT_TRUE(save_json_atomic(dir / "settings.json", full));
  EXPECT_EQ(test::read_text(dir / "settings.json"), kFullGolden);
  EXPECT_EQ(load_settings(dir.path(), kEnv), full);
}

// Any malformed content makes load_settings return the whole defaults with a fresh 32-character
// id, never a partial record, and the file is left untouched.
TEST(SettingsFileTest, AnyFaultGivesTheDefaults) {
  // Each broken case starts with a valid theme, so getting the default dark theme back proves the
  // valid part was discarded too.
  const std::string valid_start = R"({"theme": "light", )";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty file", ""},
      {"only the byte-order mark", "\xEF\xBB\xBF"},
      {"null", "null"},
      {"a number", "5"},
      {"theme a number", valid_start + R"("language": 5})"},
      {"startHour 256", valid_start + R"("quietHours": {"startHour": 256}})"},
      {"startHour -1", valid_start + R"("quietHours": {"startHour": -1}})"},
      {"fractional bandwidth", valid_start + R"("bandwidthLimit": 1.5})"},
      {"bandwidth above 64 bits", valid_start + R"("bandwidthLimit": 18446744073709551616})"},
      {"null boolean", valid_start + R"("tray": null})"},
      {"same key twice", R"({"theme": "light", "theme": "dark"})"},
      {"text after the document", valid_start + R"("tray": true} x)"},
      {"second document", valid_start + R"("tray": true} {})"},
      {"trailing comma", valid_start + R"("tray": true,})"},
      {"games not an object", valid_start + R"("games": []})"},
      {"bad game entry", valid_start + R"("games": {"a": {"autoUpdate": "yes"}}})"},
      {"acceptedAt a number", valid_start + R"("consent": {"acceptedAt": 5}})"},
      {"unknown key with broken value", valid_start + R"("x": [1,}})"},
      {"UTF-16 text", std::string("\xFF\xFE{\0}\0", 6)},
      // Every file call would cut the folder short at the NUL.
      {"library folder with a NUL", valid_start + R"("libraryDir": "/games\u0000/junk"})"},
      {"game folder with a NUL",
       valid_start + R"("games": {"irm": {"installDir": "/g/irm\u0000"}}})"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    test::write_text(dir / "settings.json", content);
    const Settings s = load_settings(dir.path(), kEnv);
    EXPECT_EQ(s, defaults_with_id(s.install_id));
    EXPECT_EQ(s.install_id.size(), 32u);
    EXPECT_EQ(test::read_text(dir / "settings.json"), content);  // never written back
  }
  {
    // A sparse file larger than memory, with a valid record at its start:
    // refused unread.
    SCOPED_TRACE("larger than any record");
    test::TempDir dir;
    test::write_text(dir / "settings.json", R"({"theme": "light"})");
    // The file is resized to 2 << 40 bytes, 2 TiB, mostly a hole. Its size alone must make the
    // loader refuse it without reading.
    std::filesystem::resize_file(dir / "settings.json", 2ull << 40);
    const Settings s = load_settings(dir.path(), kEnv);
    EXPECT_EQ(s, defaults_with_id(s.install_id));
  }
  {
    // The array form maps values to fields by position. There are 22 fields, so a 23rd value makes
    // the record invalid, which shows as the array's install id not being used.
    SCOPED_TRACE("23 values in the array form");
    test::TempDir dir;
    std::string arr =
        R"([1,"0123456789abcdef0123456789abcdef",{},true,true,false,false,false,0,true,{},"/l","en","dark",false,"info",true,"stable",{},"",true,false,1])";
    test::write_text(dir / "settings.json", arr);
    EXPECT_NE(load_settings(dir.path(), kEnv).install_id, "0123456789abcdef0123456789abcdef");
    // The array ends with ,false,1]. Erasing two characters from size minus 3 removes ,1 and
    // leaves 22 values.
    arr.erase(arr.size() - 3, 2);  // 22 values: accepted
    test::write_text(dir / "settings.json", arr);
    EXPECT_EQ(load_settings(dir.path(), kEnv).install_id, "0123456789abcdef0123456789abcdef");
  }
  // A missing file gives defaults with a new id on each load, and loading never creates the file.
  test::TempDir missing;
  const Settings a = load_settings(missing.path(), kEnv);
  const Settings b = load_settings(missing.path(), kEnv);
  EXPECT_EQ(a, defaults_with_id(a.install_id));
  EXPECT_NE(a.install_id, b.install_id);
  EXPECT_FALSE(std::filesystem::exists(missing / "settings.json"));
}

// Absent keys keep their defaults, at the top level and inside nested records. An install id is
// kept only when it is exactly 32 bytes, even if it is not hex; any other length gets a fresh id.
TEST(SettingsFileTest, PartialFilesKeepDefaultsForMissingKeys) {
  const std::string id32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string content;
    std::function<void(Settings&)> expect;  // changes from the defaults
    bool new_id;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", [](Settings&) {}, true},
      {"short install id", R"({"installId": "0123456789"})", [](Settings&) {}, true},
      {"long install id", R"({"installId": ")" + id32 + R"(0"})", [](Settings&) {}, true},
      {"32 bytes that are not hex stay", R"({"installId": "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"})",
       [](Settings& s) { s.install_id = std::string(32, 'z'); }, false},
      {"startHour only", R"({"quietHours": {"startHour": 30}})",
       [](Settings& s) { s.quiet_hours.start_hour = 30; }, true},
      {"game with only autoUpdate", R"({"games": {"x": {"autoUpdate": false}}})",
       [](Settings& s) {
         // Missing entry fields take the per-game defaults: channel stable, autoUpdate true and an
         // empty installDir.
         s.games["x"] = {"stable", false, ""};
       },
       true},
      {"later game entry wins",
       R"({"games": {"x": {"channel": "dev"}, "x": {"channel": "alpha"}}})",
       [](Settings& s) {
         // A repeated game id is not a fault, unlike a repeated top-level key. The later entry
         // replaces the earlier one whole, so autoUpdate returns to its default.
         s.games["x"] = {"alpha", true, ""};
       },
       true},
      {"unknown keys ignored", R"({"futureKey": {"a": [1, null]}, "tray": true})",
       [](Settings& s) { s.tray = true; }, true},
      {"acceptedAt null", R"({"consent": {"acceptedAt": null, "acceptedVersion": 2}})",
       [](Settings& s) { s.consent.accepted_version = 2; }, true},
      {"byte-order mark and blanks after", "\xEF\xBB\xBF{\"theme\": \"system\"} \r\n\t ",
       [](Settings& s) { s.theme = "system"; }, true},
      {"array form with trailing values left out", R"([2, ")" + id32 + R"(", [7]])",
       [id32](Settings& s) {
         // In the array form, nested records may be arrays too: [7] sets consent's first field,
         // acceptedVersion.
         s.schema_version = 2;
         s.install_id = id32;
         s.consent.accepted_version = 7;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_text(dir / "settings.json", c.content);
    const Settings got = load_settings(dir.path(), kEnv);
    // The expected settings are the defaults around the loaded id, with the case's changes
    // applied.
    Settings want = defaults_with_id(got.install_id);
    c.expect(want);
    EXPECT_EQ(got, want);
    ASSERT_EQ(got.install_id.size(), 32u);
    if (c.new_id) {
      // isxdigit also accepts uppercase, so this checks for hex digits only and not for case; the
      // defaults test pins lowercase.
      for (char ch : got.install_id) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch)));
    }
  }
}

// Keys the loader does not know are not kept. Saving a loaded record writes only known fields, and
// the result loads back equal.
TEST(SettingsFileTest, UnknownKeysAreGoneAfterTheNextSave) {
  test::TempDir dir;
  test::write_text(dir / "settings.json", R"({"futureKey": 1, "quietHours": {"startHour": 30}})");
  const Settings s = load_settings(dir.path(), kEnv);
  ASSERT_TRUE(save_json_atomic(dir / "settings.json", s));
  const std::string text = test::read_text(dir / "settings.json");
  EXPECT_EQ(text.find("futureKey"), std::string::npos);
  // The trailing comma shows that startHour is still followed by endHour, filled in from its
  // default.
  EXPECT_NE(text.find("\"startHour\": 30,"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(load_settings(dir.path(), kEnv), s);
}

// Field ids are positions in the field order, 0 to 21, matched case-sensitively. The value readers
// each parse one nested record and name the expected struct in their errors.
TEST(SettingsFileTest, FieldIdsAndValueReaders) {
  EXPECT_EQ(settings_field_id("schemaVersion"), 0u);
  EXPECT_EQ(settings_field_id("theme"), 13u);
  EXPECT_EQ(settings_field_id("tourSeen"), 21u);
  EXPECT_EQ(settings_field_id("Theme"), std::nullopt);
  EXPECT_EQ(settings_field_id(""), std::nullopt);

  // A game entry may also be an array: A's [""] sets only channel, to empty. The map iterates in
  // key byte order, so uppercase A comes first.
  auto games =
      game_settings_map_from_value(*json::parse(R"({"b": {"channel": "dev"}, "A": [""]})"));
  ASSERT_TRUE(games);
  EXPECT_EQ(games->begin()->first, "A");
  EXPECT_EQ(games->at("A"), (GameSettings{"", true, ""}));
  EXPECT_EQ(games->at("b"), (GameSettings{"dev", true, ""}));
  // The games value must be an object; an array is refused.
  EXPECT_FALSE(game_settings_map_from_value(*json::parse("[]")));

  // Missing quiet-hours fields keep their defaults: disabled, with start hour 23.
  EXPECT_EQ(*quiet_hours_from_value(*json::parse(R"({"endHour": 0})")), (QuietHours{false, 23, 0}));
  // 256 is refused, while 255 loads elsewhere, so hours are checked against 0 to 255, not against
  // 23.
  auto bad_hour = quiet_hours_from_value(*json::parse(R"({"startHour": 256})"));
  ASSERT_FALSE(bad_hour);
  auto not_record = quiet_hours_from_value(json::Value("x"));
  ASSERT_FALSE(not_record);
  EXPECT_EQ(not_record.error().to_string(),
            "invalid type: string \"x\", expected struct QuietHours");

  EXPECT_EQ(*consent_from_value(*json::parse(R"({"acceptedVersion": 1, "acceptedAt": "t"})")),
            (Consent{1, "t", false, false}));
  auto bad_consent = consent_from_value(json::Value(true));
  ASSERT_FALSE(bad_consent);
  EXPECT_NE(bad_consent.error().message.find("struct Consent"), std::string::npos);
  EXPECT_NE(game_settings_map_from_value(*json::parse(R"({"a": 1})"))
                .error()
                .message.find("struct GameSettings"),
            std::string::npos);
}

}  // namespace
}  // namespace vlt::core
