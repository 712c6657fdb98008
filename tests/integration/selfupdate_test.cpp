// The launcher's self-update against the HTTPS test service, with a release
// feed and packages signed at run time.

#include "app/desktop/selfupdate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include "app/linux/platform.hpp"
#include "core/log/log.hpp"
#include "core/platform/fs.hpp"
#include "tests/support/command_harness.hpp"
#include "tests/support/minisign.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/test_keys.hpp"

namespace vlt::test {
namespace {

using app::LauncherUpdateDownloading;
using app::LauncherUpdateReady;
using vlt::log::Level;

constexpr std::string_view kFeedPath = "launcher/stable/latest.json";
constexpr std::string_view kPackagePath = "pkg/launcher-installer";
constexpr std::string_view kTarget = "vlt_launcher::selfupdate";

struct SelfUpdateTest : ::testing::Test {
  SelfUpdateTest() {
    h.app().settings.lock()->consent.accepted_version = 1;
    config = app::default_self_update_config();
    config.public_key = key.public_key();
    config.exit_cleanup = [this] { steps.push_back("cleanup"); };
    config.end_process = [this](int code) { steps.push_back(fmt::format("end {}", code)); };
    config.restore_after_failed_start = [this] { steps.push_back("restore"); };
  }

  std::string feed(std::string_view version, std::string_view signature_file) {
    return fmt::format(
        R"({{"version":"{}","notes":"Faster starts","pub_date":"2030-03-01T00:00:00Z",)"
        R"("platforms":{{"linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
        version, h.service().url(kPackagePath), base64(signature_file));
  }
  // A feed offering `version` and a package signed with our key.
  void publish(std::string_view version, std::string package = "installer bytes") {
    h.service().script(std::string(kFeedPath),
                       ok(feed(version, key.sign(package)), "application/json"));
    h.service().script(std::string(kPackagePath), ok(std::move(package)));
  }
  std::expected<void, std::string> check() {
    return app::fetch_launcher_update(h.handle(), config);
  }
  app::LauncherUpdateSlot slot() { return *h.app().launcher_update.lock(); }

  CommandHarness h;
  MinisignKey key;
  app::SelfUpdateConfig config;
  std::vector<std::string> steps;
  log::Capture logs;
};

TEST(LauncherFeedUrl, BaseWithoutTrailingSlashesAndChannelAsOneSegment) {
  struct Case {
    std::string_view base, channel, url;
  } cases[] = {
      {"https://u.example/", "alpha", "https://u.example/launcher/alpha/latest.json"},
      {"https://u.example/base//", "stable", "https://u.example/base/launcher/stable/latest.json"},
      {"https://u.example", "a/b c?", "https://u.example/launcher/a%2Fb%20c%3F/latest.json"},
      {"https://u.example", "..", "https://u.example/launcher/%2E%2E/latest.json"},
      {"https://u.example", "beta-1.2", "https://u.example/launcher/beta-1.2/latest.json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::launcher_feed_url(c.base, c.channel), c.url) << c.channel;
}

TEST(Minisign, AcceptsOnlyTheKeysOwnSignatureOverTheExactBytes) {
  MinisignKey key, other;
  const std::string data = "package";
  const std::string good = key.sign(data);
  auto with_line = [&](std::size_t n, std::string line) {
    std::vector<std::string> lines;
    std::string rest = good, cur;
    for (char c : rest) {
      if (c == '\n')
        lines.push_back(cur), cur.clear();
      else
        cur.push_back(c);
    }
    lines[n] = std::move(line);
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  };
  // The legacy (not pre-hashed) algorithm tag, same key id and signature.
  std::string legacy_line = good.substr(good.find('\n') + 1);
  legacy_line = legacy_line.substr(0, legacy_line.find('\n'));

  EXPECT_TRUE(app::verify_minisign(key.public_key(), data, good));
  EXPECT_TRUE(app::verify_minisign(
      "untrusted comment: minisign public key\n" + key.public_key() + "\n", data, good));
  struct Case {
    std::string name, public_key, data, signature;
  } refused[] = {
      {"other data", key.public_key(), "packagE", good},
      {"other key", other.public_key(), data, good},
      {"no key", "", data, good},
      {"changed trusted comment", key.public_key(), data,
       with_line(2, "trusted comment: timestamp:1")},
      {"not a signature file", key.public_key(), data, "hello"},
      {"bad base64", key.public_key(), data, with_line(1, "!!!")},
  };
  for (const auto& c : refused)
    EXPECT_FALSE(app::verify_minisign(c.public_key, c.data, c.signature)) << c.name;
}

TEST_F(SelfUpdateTest, NewerVersionIsDownloadedVerifiedAndReady) {
  publish("0.2.0", "installer bytes");
  ASSERT_TRUE(check());
  auto now = slot();
  auto* ready = std::get_if<LauncherUpdateReady>(&now);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->version, "0.2.0");
  EXPECT_EQ(ready->notes, "Faster starts");
  EXPECT_EQ(ready->package, "installer bytes");
  EXPECT_EQ(h.event_names(), (std::vector<std::string>{"state-changed", "state-changed"}));
  EXPECT_EQ(logs.messages(Level::info, kTarget),
            (std::vector<std::string>{
                "launcher update 0.2.0 available; downloading",
                "launcher update 0.2.0 downloaded and its signature verified (15 bytes)"}));
  // The updater speaks for itself, not with the launcher's headers.
  for (const auto& request : h.service().requests())
    EXPECT_FALSE(request.header("X-VLT-Launcher-Version"));
}

TEST_F(SelfUpdateTest, NothingNewerOfferedLeavesTheSlotAlone) {
  for (std::string_view version : {"0.1.3", "0.1.2", "0.1.3-rc.1"}) {
    publish(version);
    *h.app().launcher_update.lock() = LauncherUpdateReady{"0.1.9", std::nullopt, "kept", "sig"};
    ASSERT_TRUE(check()) << version;
    EXPECT_TRUE(std::holds_alternative<LauncherUpdateReady>(slot()));
  }
  h.service().script(std::string(kFeedPath), status_answer(204));
  ASSERT_TRUE(check());
  EXPECT_EQ(h.service().count(kPackagePath), 0u);
  EXPECT_TRUE(h.event_names().empty());
  EXPECT_EQ(logs.messages(Level::info, kTarget),
            std::vector<std::string>(4, "launcher is up to date (0.1.3)"));
}

TEST_F(SelfUpdateTest, OfflineOrWithoutConsentNothingIsAsked) {
  publish("0.2.0");
  h.app().settings.lock()->offline_mode = true;
  EXPECT_TRUE(check());
  h.app().settings.lock()->offline_mode = false;
  h.app().settings.lock()->consent.accepted_version = 0;
  EXPECT_TRUE(check());
  EXPECT_TRUE(h.service().requests().empty());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(slot()));
}

TEST_F(SelfUpdateTest, FailedChecksLeaveTheSlotAndReplyTheText) {
  *h.app().launcher_update.lock() = LauncherUpdateReady{"0.1.9", std::nullopt, "kept", "sig"};
  struct Case {
    std::string name;
    Answer feed;
    std::string error;
  } cases[] = {
      {"server error", status_answer(500), "Could not fetch a valid release JSON from the remote"},
      {"not JSON", ok("<html>", "text/html"),
       "Could not fetch a valid release JSON from the remote"},
      {"no entry for this platform",
       ok(R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://x/","signature":""}}})"),
       "the platform `linux-x86_64` was not found on the response `platforms` object"},
  };
  for (auto& c : cases) {
    h.service().script(std::string(kFeedPath), c.feed);
    auto result = check();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_TRUE(std::holds_alternative<LauncherUpdateReady>(slot())) << c.name;
  }
  EXPECT_TRUE(h.event_names().empty());
}

TEST_F(SelfUpdateTest, PlainHttpFeedIsRefusedBeforeAnyRequest) {
  h.app().settings.lock()->base_url = h.service().http_url("");
  auto result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_TRUE(h.service().requests().empty());
}

TEST_F(SelfUpdateTest, RejectedPackageEmptiesTheSlot) {
  MinisignKey stranger;
  struct Case {
    std::string name;
    std::string feed_body;
    Answer package;
    std::string error;
  } cases[] = {
      {"signed by another key", feed("0.2.0", stranger.sign("installer bytes")),
       ok("installer bytes"), "the package was signed with another key"},
      {"bytes changed", feed("0.2.0", key.sign("installer bytes")), ok("installer bytez"),
       "the package signature does not match the package"},
      {"package missing", feed("0.2.0", key.sign("installer bytes")), status_answer(404),
       "Download request failed with status: 404"},
  };
  for (auto& c : cases) {
    h.clear_events();
    logs.clear();
    *h.app().launcher_update.lock() = LauncherUpdateReady{"0.1.9", std::nullopt, "old", "sig"};
    h.service().script(std::string(kFeedPath), ok(c.feed_body, "application/json"));
    h.service().script(std::string(kPackagePath), c.package);
    auto result = check();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(slot())) << c.name;
    EXPECT_EQ(h.event_names(), (std::vector<std::string>{"state-changed", "state-changed"}))
        << c.name;
    EXPECT_EQ(logs.messages(Level::warn, kTarget),
              std::vector<std::string>{fmt::format("launcher update 0.2.0 rejected: {}", c.error)})
        << c.name;
  }
}

TEST_F(SelfUpdateTest, PackageOverTheCapIsRejected) {
  config.max_package_bytes = 10;
  publish("0.2.0", "eleven byte");
  auto result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the download is larger than the limit of 10 bytes");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(slot()));
}

TEST_F(SelfUpdateTest, ApplyRefusals) {
  const std::string busy =
      "A game download is running. The launcher will update when it finishes or when you close it.";
  h.app().jobs.lock()->emplace("irm", app::JobEntry("updating"));
  *h.app().launcher_update.lock() = LauncherUpdateReady{"0.2.0", std::nullopt, "pkg", "sig"};
  EXPECT_EQ(app::apply_launcher_update(h.handle(), config).error(), busy);
  EXPECT_TRUE(std::holds_alternative<LauncherUpdateReady>(slot()));
  h.app().jobs.lock()->clear();

  *h.app().launcher_update.lock() = LauncherUpdateDownloading{"0.2.0", std::nullopt};
  EXPECT_EQ(app::apply_launcher_update(h.handle(), config).error(), "No launcher update is ready.");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(slot()));
  EXPECT_EQ(app::apply_launcher_update(h.handle(), config).error(), "No launcher update is ready.");
  EXPECT_TRUE(h.event_names().empty());
  EXPECT_TRUE(steps.empty());
}

TEST_F(SelfUpdateTest, ApplyStartsTheVerifiedInstallerAfterTheCleanUpAndEnds) {
  const auto mark = h.data_dir() / "mark";
  publish("0.2.0", fmt::format("#!/bin/sh\necho \"$@\" > '{}'\n", mark.string()));
  ASSERT_TRUE(check());
  app::AppHandle real = h.handle();
  real.platform = std::make_shared<app::linux_forms::LinuxPlatform>();
  config.exit_cleanup = [&] {
    steps.push_back("cleanup");
    EXPECT_FALSE(core::platform::path_exists(mark));
  };
  ASSERT_TRUE(app::apply_launcher_update(real, config));
  EXPECT_EQ(steps, (std::vector<std::string>{"cleanup", "end 0"}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(slot()));
  EXPECT_EQ(logs.messages(Level::info, kTarget).back(), "installing launcher update 0.2.0");
  // The installer runs on its own; wait for its mark (bounded).
  std::string text;
  for (int i = 0; i < 1000 && text.empty(); ++i) {
    if (auto read = core::platform::read_file(mark)) text = *read;
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(text, "--passive --start\n");
}

TEST_F(SelfUpdateTest, ExitInstallsOnlyWithoutAnActiveJob) {
  publish("0.2.0");
  ASSERT_TRUE(check());

  h.app().jobs.lock()->emplace("irm", app::JobEntry("updating"));
  app::install_launcher_update_on_exit(h.handle(), config);
  EXPECT_TRUE(h.platform().starts().empty());
  EXPECT_TRUE(std::holds_alternative<LauncherUpdateReady>(slot()));

  h.app().jobs.lock()->at("irm").paused = true;  // a paused job does not hold it back
  app::install_launcher_update_on_exit(h.handle(), config);
  ASSERT_EQ(h.platform().starts().size(), 1u);
  const auto start = h.platform().starts()[0];
  EXPECT_EQ(start.args, std::vector<std::string>{"--passive"});
  EXPECT_TRUE(start.own_session) << "the installer outlives the launcher's group";
  EXPECT_TRUE(start.program.filename() == "installer");
  EXPECT_EQ(core::platform::read_file(start.program).value_or(""), "installer bytes");
  EXPECT_EQ(steps, (std::vector<std::string>{"cleanup", "end 0"}));
  EXPECT_EQ(logs.messages(Level::info, kTarget).back(), "installing launcher update 0.2.0 on exit");
}

// A start of the launcher that came while it was ending: the exit's install
// has the installer start the new launcher too, and the start is answered
// once the installer has started; when it cannot start, after what the
// clean-up released is back, the start is told to try again.
TEST_F(SelfUpdateTest, AStartDuringTheExitMakesTheInstallerStartTheNewLauncher) {
  config.take_waiting_starts = [this] {
    steps.push_back("take");
    return app::WaitingStarts{
        true, [this](bool started) { steps.push_back(fmt::format("answer {}", started)); }};
  };
  publish("0.2.0");
  ASSERT_TRUE(check());
  app::install_launcher_update_on_exit(h.handle(), config);
  ASSERT_EQ(h.platform().starts().size(), 1u);
  EXPECT_EQ(h.platform().starts()[0].args, (std::vector<std::string>{"--passive", "--start"}));
  EXPECT_EQ(steps, (std::vector<std::string>{"take", "cleanup", "answer true", "end 0"}));
  EXPECT_EQ(logs.messages(Level::info, kTarget).back(),
            "the launcher was started again during the exit; the installer starts it");

  steps.clear();
  app::AppHandle real = h.handle();
  real.platform = std::make_shared<app::linux_forms::LinuxPlatform>();
  const std::string package = "neither a program nor a script";
  *h.app().launcher_update.lock() =
      LauncherUpdateReady{"0.2.0", std::nullopt, package, key.sign(package)};
  app::install_launcher_update_on_exit(real, config);
  EXPECT_EQ(steps, (std::vector<std::string>{"take", "cleanup", "restore", "answer false"}));
}

TEST_F(SelfUpdateTest, ExitInstallFailureIsLoggedAndTheExitGoesOn) {
  *h.app().launcher_update.lock() =
      LauncherUpdateReady{"0.2.0", std::nullopt, "pkg", key.sign("other")};
  app::install_launcher_update_on_exit(h.handle(), config);
  EXPECT_TRUE(h.platform().starts().empty());
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(
      logs.messages(Level::warn, kTarget),
      std::vector<std::string>{
          "launcher update on exit failed: the package signature does not match the package"});
}

// An installer that cannot be started (not a program, or a data folder on a
// noexec mount): what the clean-up gave up (the single instance, the tray) is
// taken back, the reply and the log name the failure, the update is gone.
TEST_F(SelfUpdateTest, AnInstallerThatCannotStartGivesBackWhatTheCleanUpReleased) {
  app::AppHandle real = h.handle();
  real.platform = std::make_shared<app::linux_forms::LinuxPlatform>();
  struct Case {
    std::string name;
    bool on_exit;
  } cases[] = {{"apply", false}, {"exit", true}};
  for (const auto& c : cases) {
    steps.clear();
    logs.clear();
    const std::string package = "neither a program nor a script";
    *h.app().launcher_update.lock() =
        LauncherUpdateReady{"0.2.0", std::nullopt, package, key.sign(package)};
    std::string failure;
    if (c.on_exit) {
      app::install_launcher_update_on_exit(real, config);
      const auto warnings = logs.messages(Level::warn, kTarget);
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      EXPECT_TRUE(warnings[0].starts_with("launcher update on exit failed: ")) << warnings[0];
      failure = warnings[0];
    } else {
      auto applied = app::apply_launcher_update(real, config);
      ASSERT_FALSE(applied) << c.name;
      failure = applied.error();
      const auto warnings = logs.messages(Level::warn, kTarget);
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      EXPECT_NE(warnings[0].find("Exec format error"), std::string::npos) << warnings[0];
    }
    EXPECT_NE(failure.find("Exec format error"), std::string::npos) << failure;
    EXPECT_EQ(steps, (std::vector<std::string>{"cleanup", "restore"})) << c.name;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(slot())) << c.name;
    // The copy of the package (up to its cap) is not left behind at each attempt.
    for (const auto& e : std::filesystem::directory_iterator(h.data_dir()))
      EXPECT_FALSE(e.path().filename().string().starts_with("launcher-update-"))
          << c.name << ": " << e.path();
  }
}

// The launcher's copies of the package in the data folder.
std::vector<std::string> installer_copies(const std::filesystem::path& data_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data_dir, ec))
    if (e.path().filename().string().starts_with("launcher-update-"))
      out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// The data folder on a real disk too small for the package: "Restart to
// update" and the exit's install fail with the disk's error, release
// nothing, start nothing and leave no copy (the disk's space is free again).
TEST_F(SelfUpdateTest, APackageThatDoesNotFitLeavesNoCopyBehind) {
  SmallDisk disk(h.data_dir().parent_path(), h.data_dir(), 1u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const std::uint64_t free_before = disk.free_bytes();
  const std::string package = "#!/bin/sh\n#" + std::string(std::size_t{2} << 20, 'x') + "\n";
  for (const bool on_exit : {false, true}) {
    SCOPED_TRACE(on_exit ? "on exit" : "Restart to update");
    steps.clear();
    logs.clear();
    *h.app().launcher_update.lock() =
        LauncherUpdateReady{"0.2.0", std::nullopt, package, key.sign(package)};
    if (on_exit) {
      app::install_launcher_update_on_exit(h.handle(), config);
    } else {
      auto applied = app::apply_launcher_update(h.handle(), config);
      ASSERT_FALSE(applied);
      EXPECT_NE(applied.error().find("No space left on device"), std::string::npos)
          << applied.error();
    }
    const auto warnings = logs.messages(Level::warn, kTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("No space left on device"), std::string::npos) << warnings[0];
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(h.platform().starts().empty());
    EXPECT_EQ(installer_copies(h.data_dir()), std::vector<std::string>{});
    EXPECT_EQ(disk.free_bytes(), free_before);
  }
}

// A start removes the copies no running installer runs from (one a killed
// exit left half written, one whose installer has ended) and keeps those
// that a running installer runs from, as a program or as the script an
// interpreter reads; a link with a copy's name is not the launcher's.
TEST(StaleInstallerCopies, AStartRemovesOnlyCopiesNoRunningInstallerRunsFrom) {
  TempDir tmp;
  const std::filesystem::path data = tmp / "data";
  const auto copy = [&](std::string name, std::string body) {
    write_text(data / name / "installer", body);
    std::filesystem::permissions(data / name / "installer", std::filesystem::perms::owner_all);
    return data / name / "installer";
  };
  copy("launcher-update-Half01", "#!/bin/sh\n# cut off by a sig");
  copy("launcher-update-Ended1", "#!/bin/sh\nexit 0\n");
  const auto script = copy("launcher-update-Script", "#!/bin/sh\nsleep 60\n");
  const auto program = data / "launcher-update-Progrm" / "installer";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file("/bin/sleep", program);
  write_text(tmp / "elsewhere/keep.txt", "not the launcher's");
  std::filesystem::create_directory_symlink(tmp / "elsewhere", data / "launcher-update-Linked");
  write_text(data / "settings.json", "{}");

  std::vector<pid_t> running;
  for (const auto& [path, arg] : {std::pair{script, "--passive"}, std::pair{program, "60"}}) {
    std::vector<std::string> args{path.string(), arg};
    std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
    // A group of its own, so that the script's child goes with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(rc, 0);
    running.push_back(pid);
  }
  // Each has become its installer (the script read by its interpreter).
  for (int i = 0; i < 500; ++i) {
    std::string cmdline =
        core::platform::read_file(fmt::format("/proc/{}/cmdline", running[0])).value_or("");
    if (cmdline.find("installer") != std::string::npos && cmdline.starts_with("/bin/sh")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  log::Capture capture;
  app::remove_stale_installer_copies(data);
  for (pid_t pid : running) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(installer_copies(data),
            (std::vector<std::string>{"launcher-update-Linked", "launcher-update-Progrm",
                                      "launcher-update-Script"}));
  EXPECT_EQ(read_text(tmp / "elsewhere/keep.txt"), "not the launcher's");
  EXPECT_TRUE(std::filesystem::exists(data / "settings.json"));
  auto removed = capture.messages(Level::info, kTarget);
  std::ranges::sort(removed);
  EXPECT_EQ(removed,
            (std::vector<std::string>{
                fmt::format("removed the launcher update copy {} that no installer runs from",
                            (data / "launcher-update-Ended1").string()),
                fmt::format("removed the launcher update copy {} that no installer runs from",
                            (data / "launcher-update-Half01").string())}));
}

// A start removes the partial program files (".veltrane-launcher.*") that cut
// installs left in the program folder, only while no install holds the
// folder's lock (flock, as the installer takes it), and only regular files:
// the program, other files, a link or a folder with such a name stay.
TEST(PartialProgramCopies, AStartRemovesThemOnlyWhenNoInstallRuns) {
  for (const bool installing : {false, true}) {
    SCOPED_TRACE(installing ? "an install holds the folder" : "no install runs");
    TempDir tmp;
    const std::filesystem::path dir = tmp / "Program";
    write_text(dir / "veltrane-launcher", "installed");
    write_text(dir / ".veltrane-launcher.Cut001", "half a program");
    write_text(dir / ".veltrane-launcher.Cut002", "");
    write_text(dir / "veltrane-launcher.notes", "not a partial copy");
    write_text(tmp / "elsewhere.txt", "not the launcher's");
    std::filesystem::create_symlink(tmp / "elsewhere.txt", dir / ".veltrane-launcher.Linked");
    std::filesystem::create_directory(dir / ".veltrane-launcher.Folder");
    core::platform::Fd lock(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(lock.valid());
    if (installing) {
      ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    }

    log::Capture capture;
    app::remove_partial_program_copies(dir);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      left.push_back(e.path().filename().string());
    std::ranges::sort(left);
    std::vector<std::string> kept{".veltrane-launcher.Folder", ".veltrane-launcher.Linked",
                                  "veltrane-launcher", "veltrane-launcher.notes"};
    std::vector<std::string> said;
    if (installing) {
      kept.insert(kept.begin(), {".veltrane-launcher.Cut001", ".veltrane-launcher.Cut002"});
      said.push_back(fmt::format(
          "an install of the launcher into {} is running; its partial files stay", dir.string()));
    } else {
      for (const auto* name : {".veltrane-launcher.Cut001", ".veltrane-launcher.Cut002"})
        said.push_back(
            fmt::format("removed the partial launcher program {} that a cut install left",
                        (dir / name).string()));
    }
    EXPECT_EQ(left, kept);
    EXPECT_EQ(read_text(tmp / "elsewhere.txt"), "not the launcher's");
    auto messages = capture.messages(Level::info, kTarget);
    std::ranges::sort(messages);
    EXPECT_EQ(messages, said);
  }
}

// The program folder is the installer's: the per-user data folder's.
TEST(PartialProgramCopies, TheProgramFolderIsTheInstallersOne) {
  const core::platform::MapEnv xdg{{"XDG_DATA_HOME", "/x/share"}, {"HOME", "/home/p"}};
  EXPECT_EQ(app::launcher_program_dir(xdg), "/x/share/Veltrane/Program");
  const core::platform::MapEnv home{{"HOME", "/home/p"}};
  EXPECT_EQ(app::launcher_program_dir(home), "/home/p/.local/share/Veltrane/Program");
}

// The installer's lock that a start is passed (a descriptor named in the
// environment) is taken only when the number names a descriptor open on the
// program folder (reached through a link too); any other number is left
// alone, its descriptor open.
TEST(PassedInstallLock, OnlyADescriptorOfTheProgramFolderIsTaken) {
  TempDir tmp;
  const std::filesystem::path dir = tmp / "Program";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(tmp / "Other");
  write_text(tmp / "file", "");
  std::filesystem::create_directory_symlink(dir, tmp / "Link");
  const auto open_at = [](const std::filesystem::path& p) {
    return ::open(p.c_str(), O_RDONLY);  // inherited as an installer leaves it
  };
  const int program = open_at(dir);
  const int other = open_at(tmp / "Other");
  const int file = open_at(tmp / "file");
  ASSERT_GE(program, 3);
  ASSERT_GE(other, 3);
  ASSERT_GE(file, 3);
  const struct Case {
    std::string name, number;
    std::filesystem::path folder;
    int left_open;  // -1: the program folder's, taken
  } cases[] = {
      {"another folder", std::to_string(other), dir, other},
      {"a file", std::to_string(file), dir, file},
      {"no number", "x", dir, program},
      {"empty", "", dir, program},
      {"a number and more", std::to_string(program) + "x", dir, program},
      {"standard error", "2", dir, program},
      {"a negative number", "-1", dir, program},
      {"a number not open", "999", dir, program},
      {"the program folder through a link", std::to_string(program), tmp / "Link", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::platform::Fd taken = app::take_passed_install_lock(c.number, c.folder);
    if (c.left_open >= 0) {
      EXPECT_FALSE(taken.valid());
      EXPECT_NE(::fcntl(c.left_open, F_GETFD), -1) << "closed";
    } else {
      ASSERT_EQ(taken.get(), program);
      EXPECT_EQ(::fcntl(program, F_GETFD), FD_CLOEXEC) << "a program it starts inherits it";
    }
  }
  ::close(other);
  ::close(file);
}

}  // namespace
}  // namespace vlt::test
