// The crash sweep of the install job.
//
// `crash_harness sweep --scenario NAME` publishes the scenario's builds, serves
// them with the local HTTPS test service, prepares the game folder the job
// starts from, and counts the file steps of an uninterrupted job (N). Then for
// every step k in 1..N it copies the prepared folder afresh and starts
// `crash_harness job` on it with the fault seam set to end that process at its
// k-th file step. After each such end it runs the start-up recovery (under
// the lock, as the launcher's start-up does) and checks what a player would
// find: exactly one build, byte for byte, the old or the new; records naming
// it; a `previous` whose backup is there and holds that build's files; every
// file outside the two manifests as it was; the folder unlocked. Last, the
// same job runs again and must leave the new build: a crash never wedges the
// folder. With --recovery-crashes, every point that leaves a journal behind
// also has its recovery ended at each of its own file steps before the
// recovery that finishes.
//
// The job runs in a process of its own per point (exec of this program), so
// that an ended job leaves nothing behind but what is on disk.

#include <errno.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/engine/job.hpp"
#include "core/engine/journal.hpp"
#include "core/engine/verify.hpp"
#include "core/installed.hpp"
#include "core/ops/lock.hpp"
#include "core/platform/fs.hpp"
#include "core/text.hpp"
#include "tests/integration/install_fixture.hpp"
#include "tests/support/publisher.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_service.hpp"

extern char** environ;

namespace vlt::crash {
namespace {

namespace fs = std::filesystem;
using core::Result;
using test::PublishedBuild;
using test::read_text;
using test::write_text;

// ---------------------------------------------------------------------------
// The job as both processes run it.

core::JobOptions job_options(bool fail_check) {
  core::JobOptions options = test::quick_options();
  options.force_verify_failure = fail_check;
  return options;
}

Result<core::Fetcher> make_fetcher(const std::string& url, const std::string& ca_pem) {
  core::NetConfig config = core::default_net_config();
  config.base_url = url;
  config.extra_root_certificates = ca_pem;
  return core::build_http_client(config);
}

// One job as the launcher would start it: a repair first checks the files and
// rewrites only those found damaged or missing. True when the install job ran
// (a repair that finds nothing wrong has nothing to run).
Result<bool> run_job(const core::Fetcher& fetcher, const fs::path& game,
                     const std::string& manifest_bytes, const std::string& signature_bytes,
                     bool repair, bool fail_check) {
  auto manifest = core::parse_manifest(manifest_bytes);
  if (!manifest) return core::fail(manifest.error());
  core::JobOptions options = job_options(fail_check);
  if (repair) {
    auto report = core::verify_install_files(game, core::silent_progress_sink(), {});
    if (!report) return core::fail(report.error());
    if (report->damaged.empty() && report->missing.empty()) return false;
    options.force_rewrite.insert(report->damaged.begin(), report->damaged.end());
    options.force_rewrite.insert(report->missing.begin(), report->missing.end());
  }
  auto r = core::run_install_job(fetcher, game, *manifest, manifest_bytes, signature_bytes, options,
                                 core::silent_progress_sink(), {});
  if (!r) return core::fail(r.error());
  return true;
}

// ---------------------------------------------------------------------------
// Command lines.

using Args = std::map<std::string, std::string>;

Args parse_args(int argc, char** argv, int first) {
  Args args;
  for (int i = first; i < argc; ++i) {
    std::string key = argv[i];
    if (!key.starts_with("--")) throw std::runtime_error("unexpected argument " + key);
    key = key.substr(2);
    if (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--"))
      args[key] = argv[++i];
    else
      args[key] = "";
  }
  return args;
}

const std::string& need(const Args& args, const std::string& key) {
  auto it = args.find(key);
  if (it == args.end()) throw std::runtime_error("missing --" + key);
  return it->second;
}

std::uint64_t number(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size())
    throw std::runtime_error(fmt::format("not a number: {}", text));
  return n;
}

// What a child writes for its parent: the file steps it counted, then "ok"
// or the error that ended its job.
template <typename T>
void write_result(const fs::path& path, const Result<T>& status) {
  std::string text = fmt::format("{}\n", core::platform::counted_steps());
  text += status ? std::string("ok") : "failed: " + status.error().debug();
  write_text(path, text);
}

struct ChildResult {
  bool crashed = false;     // ended by the fault seam
  std::uint64_t steps = 0;  // when it ran to its end
  std::string outcome;      // "ok" or "failed: …"
  std::string abnormal;     // a death the sweep did not ask for
};

ChildResult run_child(std::vector<std::string> args, const fs::path& result_file) {
  std::error_code ec;
  fs::remove(result_file, ec);
  args.insert(args.begin(), "/proc/self/exe");
  args.push_back("--result");
  args.push_back(result_file.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int e = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ); e)
    throw std::runtime_error(fmt::format("posix_spawn: {}", e));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  ChildResult out;
  if (WIFEXITED(status) && WEXITSTATUS(status) == core::platform::kInjectedCrashExitCode) {
    out.crashed = true;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(result_file)) {
    const std::string text = read_text(result_file);
    const auto nl = text.find('\n');
    out.steps = number(text.substr(0, nl));
    out.outcome = text.substr(nl + 1);
  } else {
    out.abnormal = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                     : fmt::format("signal {}", WTERMSIG(status));
  }
  return out;
}

// `crash_harness job`: one job, ended at --crash-at when given.
int job_main(const Args& args) {
  const fs::path game = need(args, "game");
  const std::string manifest = read_text(need(args, "manifest"));
  const std::string signature = read_text(need(args, "signature"));
  auto fetcher = make_fetcher(need(args, "url"), read_text(need(args, "ca")));
  if (!fetcher) throw std::runtime_error(fetcher.error().debug());
  const std::uint64_t at = args.contains("crash-at") ? number(args.at("crash-at"))
                                                     : std::numeric_limits<std::uint64_t>::max();
  core::platform::set_fault({std::nullopt, at, EIO, /*crash=*/true});
  auto r = run_job(*fetcher, game, manifest, signature, args.contains("repair"),
                   args.contains("fail-check"));
  write_result(need(args, "result"), r);
  return 0;
}

// `crash_harness recover`: the start-up recovery, ended at --crash-at.
int recover_main(const Args& args) {
  core::platform::set_fault({std::nullopt, number(need(args, "crash-at")), EIO, true});
  write_result(need(args, "result"), core::recover_at_start(need(args, "game")));
  return 0;
}

// ---------------------------------------------------------------------------
// Folder contents.

using Tree = test::BuildTree;

Tree folder_tree(const fs::path& root) { return test::game_tree(root, test::TreeFolders::yes); }

// Files only, with the folders that hold them added.
Tree with_folders(const Tree& files) {
  Tree out = files;
  for (const auto& [path, content] : files)
    for (auto at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
      out[path.substr(0, at + 1)] = "";
  return out;
}

std::string describe(const std::string& content) {
  if (content.starts_with("-> ") || content.empty()) return core::quote_text(content);
  return fmt::format("{} bytes", content.size());
}

// The first few differences, for the report of a failed point.
std::string tree_diff(const Tree& have, const Tree& want) {
  std::vector<std::string> lines;
  for (const auto& [path, content] : want) {
    auto it = have.find(path);
    if (it == have.end())
      lines.push_back(fmt::format("{} missing", path));
    else if (it->second != content)
      lines.push_back(fmt::format("{} differs ({}, expected {})", path, describe(it->second),
                                  describe(content)));
  }
  for (const auto& [path, content] : have)
    if (!want.contains(path)) lines.push_back(fmt::format("{} extra", path));
  const std::size_t total = lines.size();
  if (lines.size() > 6) lines.resize(6);
  std::string out = fmt::format("{} difference(s): ", total);
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "; " : "") + lines[i];
  return out;
}

void copy_folder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  if (fs::exists(from))
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// ---------------------------------------------------------------------------
// The builds: a game whose three builds change, add and remove files, files
// in folders of their own, empty files and a save file the later builds
// protect with a preserve glob. `unit` scales the files, `packs` adds more.

struct Size {
  std::uint64_t chunk;
  std::size_t unit;
  int packs;
};

constexpr Size kSmall{64, 48, 2};
constexpr Size kLarge{64 * 1024, 96 * 1024, 36};

class Bytes {
 public:
  explicit Bytes(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Data zstd cannot shrink.
  std::string noise(std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(next() & 0xff);
    return out;
  }
  // Data zstd shrinks well.
  std::string text(std::size_t n) {
    static constexpr std::string_view kWords[] = {"stone ", "river ", "lantern ", "gate ",
                                                  "ember ", "north ", "quiet ",   "tower "};
    std::string out;
    while (out.size() < n) out += kWords[next() % std::size(kWords)];
    out.resize(n);
    return out;
  }

 private:
  std::uint64_t state_;
};

using Files = std::vector<std::pair<std::string, std::string>>;

std::string* find_file(Files& files, std::string_view path) {
  for (auto& [p, content] : files)
    if (p == path) return &content;
  return nullptr;
}

void erase_file(Files& files, std::string_view path) {
  std::erase_if(files, [&](const auto& f) { return f.first == path; });
}

struct BuildFiles {
  Files b1, b2, b3;
};

BuildFiles make_build_files(const Size& size) {
  Bytes g(42);
  const std::size_t u = size.unit;
  BuildFiles out;
  out.b1 = {{"game.bin", g.noise(4 * u)},
            {"data/common.dat", g.text(3 * u)},
            {"data/level1.dat", g.noise(2 * u + 17)},
            {"x/gone.bin", g.text(u / 2)},
            {"readme.txt", g.text(100)}};
  for (int i = 0; i < size.packs; ++i) {
    const std::size_t n = u * static_cast<std::size_t>(1 + i % 5) + static_cast<std::size_t>(i);
    out.b1.emplace_back(fmt::format("data/pack{:02}.dat", i), i % 2 ? g.text(n) : g.noise(n));
  }

  // Build 2: one chunk of the executable changes (the others come from the
  // installed file), a file grows, one is replaced, three are new.
  out.b2 = out.b1;
  std::string* game = find_file(out.b2, "game.bin");
  (*game)[game->size() / 3] ^= 0x5a;
  *find_file(out.b2, "data/level1.dat") += g.noise(u);
  *find_file(out.b2, "x/gone.bin") = g.text(u / 2 + 3);
  out.b2.emplace_back("y/only2.bin", g.noise(u));
  out.b2.emplace_back("saves/default.sav", g.text(60));
  out.b2.emplace_back("empty.txt", "");
  for (int i = 0; i < size.packs; i += 2)
    *find_file(out.b2, fmt::format("data/pack{:02}.dat", i)) = g.noise(u + 5);

  // Build 3: another chunk of the executable, a file shrinks, four files go
  // (two with their folders, one of them with a player's file in it), the
  // save file stays by the preserve glob, new files in new folders.
  out.b3 = out.b2;
  game = find_file(out.b3, "game.bin");
  (*game)[game->size() - 7] ^= 0xa5;
  *find_file(out.b3, "data/level1.dat") = g.noise(u);
  for (const char* gone : {"readme.txt", "x/gone.bin", "y/only2.bin", "saves/default.sav"})
    erase_file(out.b3, gone);
  out.b3.emplace_back("z/new/deep.bin", g.noise(2 * u));
  out.b3.emplace_back("z/empty-new.txt", "");
  for (int i = 0; i < size.packs; ++i) {
    const std::string path = fmt::format("data/pack{:02}.dat", i);
    if (i % 3 == 0)
      erase_file(out.b3, path);
    else if (i % 3 == 1)
      *find_file(out.b3, path) = g.text(u * 2 + static_cast<std::size_t>(i));
  }
  for (int i = 0; i <= size.packs / 3; ++i)
    out.b3.emplace_back(fmt::format("data/new{:02}.dat", i),
                        g.noise(u + static_cast<std::size_t>(i)));
  return out;
}

// A player's files beside the game: a save matched by the preserve glob, a
// stray file, a mod folder, and a note inside a folder that build 3 removes.
Files user_files() {
  return {{"saves/slot1.sav", "slot one: level 4, 312 gold"},
          {"notes.txt", "my notes"},
          {"mods/mine/readme.txt", "a mod"},
          {"x/user-notes.txt", "kept beside the game's own file"}};
}

constexpr std::string_view kPreserve = "saves/";

bool preserved(std::string_view path) { return core::ascii_lower(path).starts_with(kPreserve); }

// ---------------------------------------------------------------------------
// Scenarios.

// One state the folder may be found in.
struct Expected {
  std::string name;
  Tree tree;                              // outside .vlt
  const PublishedBuild* build = nullptr;  // the recorded build; none: nothing installed
  std::optional<std::uint64_t> previous;
};

struct Scenario {
  std::string name;
  const PublishedBuild* target = nullptr;
  bool repair = false;
  bool fail_check = false;  // the check after the commit fails: it is undone
  Expected old_state, new_state;
};

class Sweep {
 public:
  Sweep(const Size& size, bool verbose) : verbose_(verbose) {
    service_.serve_folder(pub_.root());
    write_text(dir_ / "ca.pem", service_.ca_pem());
    auto f = make_fetcher(service_.base_url(), service_.ca_pem());
    if (!f) throw std::runtime_error(f.error().debug());
    fetcher_ = *f;
    const BuildFiles files = make_build_files(size);
    b1_ = publish(1, files.b1, size);
    b2_ = publish(2, files.b2, size);
    b3_ = publish(3, files.b3, size);
  }

  Scenario prepare(const std::string& name) {
    const fs::path tmpl = template_dir();
    fs::remove_all(tmpl);
    Scenario s;
    s.name = name;
    s.target = &b3_;
    if (name == "install") {
      // A folder that does not exist yet.
      s.old_state = {"nothing", {}, nullptr, std::nullopt};
    } else if (name == "install-over") {
      // No build installed, but a player's files and files where build 3
      // writes: one equal, two different.
      put(tmpl, user_files());
      put(tmpl, {{"game.bin", "an old unpacked copy"},
                 {"data/common.dat", std::string(*find(b3_, "data/common.dat"))},
                 {"z/new/deep.bin", "left from elsewhere"}});
      s.old_state = {"the files before", folder_tree(tmpl), nullptr, std::nullopt};
    } else if (name == "update" || name == "update-rollback" || name == "repair") {
      put(tmpl, user_files());
      install(tmpl, b1_);
      install(tmpl, b2_);
      if (name == "repair") {
        s.target = &b2_;
        s.repair = true;
        // Damage of three kinds: same size, other size, gone.
        std::string game = read_text(tmpl / "game.bin");
        game[0] ^= 0x01;
        write_text(tmpl / "game.bin", game);
        write_text(tmpl / "data/level1.dat", "cut short");
        fs::remove_all(tmpl / "y");
        s.old_state = {"the damaged build 2", folder_tree(tmpl), &b2_, 1};
      } else {
        s.fail_check = name == "update-rollback";
        s.old_state = {"build 2", folder_tree(tmpl), &b2_, 1};
      }
    } else {
      throw std::runtime_error("unknown scenario " + name);
    }
    s.new_state = {
        s.target == &b3_ ? "build 3" : "the repaired build 2",
        expected_after(tmpl, s.old_state.build, *s.target), s.target,
        s.repair ? s.old_state.previous
                 : (s.old_state.build ? std::optional(s.old_state.build->build_id) : std::nullopt)};
    write_text(dir_ / "manifest.json", s.target->manifest_bytes);
    write_text(dir_ / "manifest.json.sig", s.target->signature_bytes);
    return s;
  }

  // Every point of the scenario whose number is `first` plus a multiple of
  // `stride`; returns whether all were recovered.
  bool run(const Scenario& s, std::uint64_t first, std::uint64_t stride, bool recovery_crashes,
           const std::string& label) {
    // The uninterrupted job: its end state and its number of steps.
    copy_folder(template_dir(), work());
    const ChildResult whole = run_child(job_args(s, std::nullopt), dir_ / "result");
    if (whole.crashed || !whole.abnormal.empty()) {
      fmt::print("{}: the uninterrupted job died ({})\n", label,
                 whole.crashed ? "crash exit" : whole.abnormal);
      return false;
    }
    const bool want_ok = !s.fail_check;
    std::vector<std::string> problems;
    if ((whole.outcome == "ok") != want_ok)
      problems.push_back(fmt::format("the job ended with {}", whole.outcome));
    check(s, want_ok ? s.new_state : s.old_state, problems);
    if (want_ok) check_clean(problems);
    if (!problems.empty()) {
      fmt::print("{}: the uninterrupted job: {}\n", label, join(problems));
      return false;
    }
    const std::uint64_t n = whole.steps;

    std::uint64_t points = 0, recovered = 0, recovery_points = 0, recovery_recovered = 0;
    for (std::uint64_t k = first; k <= n; k += stride) {
      ++points;
      std::vector<std::string> p;
      copy_folder(template_dir(), work());
      const ChildResult child = run_child(job_args(s, k), dir_ / "result");
      if (!child.abnormal.empty()) {
        p.push_back("the job died: " + child.abnormal);
      } else if (!child.crashed) {
        // Fewer steps than counted: then it must end as the whole run did.
        if ((child.outcome == "ok") != want_ok)
          p.push_back(fmt::format("the job ran to its end with {}", child.outcome));
        check(s, want_ok ? s.new_state : s.old_state, p);
      } else {
        if (recovery_crashes && fs::exists(core::journal_path(work()))) {
          auto [tried, ok] = crash_recoveries(s, k);
          recovery_points += tried;
          recovery_recovered += ok;
          if (ok != tried)
            p.push_back(fmt::format("{} of {} ended recoveries failed", tried - ok, tried));
        }
        auto r = core::recover_at_start(work());
        if (!r) p.push_back("recovery failed: " + r.error().debug());
        check(s, std::nullopt, p);
      }
      if (p.empty()) rerun(s, p);
      if (p.empty()) {
        ++recovered;
        if (verbose_) fmt::print("  point {} of {}: recovered\n", k, n);
      } else {
        fmt::print("{}: point {} of {}: {}\n", label, k, n, join(p));
      }
    }
    if (recovery_crashes)
      fmt::print("{} of {} recovery crash points recovered ({})\n", recovery_recovered,
                 recovery_points, label);
    fmt::print("{} of {} crash points recovered ({}, {} file steps)\n", recovered, points, label,
               n);
    std::fflush(stdout);
    return recovered == points && recovery_recovered == recovery_points;
  }

 private:
  fs::path template_dir() const { return dir_ / "template"; }
  fs::path work() const { return dir_ / "work"; }
  fs::path vlt() const { return work() / ".vlt"; }

  PublishedBuild publish(std::uint64_t id, const Files& files, const Size& size) {
    test::BuildRecipe recipe;
    recipe.game_id = "crash";
    recipe.build_id = id;
    recipe.files = files;
    recipe.chunk_size = size.chunk;
    recipe.preserve = {"saves/**"};
    return pub_.publish_build(recipe);
  }

  static const std::string* find(const PublishedBuild& b, std::string_view path) {
    for (const auto& [p, content] : b.files)
      if (p == path) return &content;
    return nullptr;
  }

  static void put(const fs::path& root, const Files& files) {
    for (const auto& [path, content] : files) write_text(root / path, content);
  }

  void install(const fs::path& game, const PublishedBuild& b) {
    auto r = run_job(fetcher_, game, b.manifest_bytes, b.signature_bytes, false, false);
    if (!r) throw std::runtime_error("preparing the folder: " + r.error().debug());
  }

  // The folder after a successful job, worked out from the builds: the old
  // build's files that the target drops go (unless preserved), the target's
  // files are written, everything else stays.
  Tree expected_after(const fs::path& root, const PublishedBuild* old,
                      const PublishedBuild& target) const {
    Tree files;
    for (const auto& [path, content] : folder_tree(root))
      if (!path.ends_with('/')) files[path] = content;
    if (old != nullptr)
      for (const auto& [path, content] : old->files)
        if (!find(target, path) && !preserved(path)) files.erase(path);
    for (const auto& [path, content] : target.files) files[path] = content;
    return with_folders(files);
  }

  const PublishedBuild* build(std::uint64_t id) const {
    return id == 1 ? &b1_ : id == 2 ? &b2_ : id == 3 ? &b3_ : nullptr;
  }

  std::vector<std::string> job_args(const Scenario& s, std::optional<std::uint64_t> crash_at) {
    std::vector<std::string> args{"job",
                                  "--game",
                                  work().string(),
                                  "--manifest",
                                  (dir_ / "manifest.json").string(),
                                  "--signature",
                                  (dir_ / "manifest.json.sig").string(),
                                  "--url",
                                  service_.base_url(),
                                  "--ca",
                                  (dir_ / "ca.pem").string()};
    if (crash_at) {
      args.push_back("--crash-at");
      args.push_back(std::to_string(*crash_at));
    }
    if (s.repair) args.push_back("--repair");
    if (s.fail_check) args.push_back("--fail-check");
    return args;
  }

  // The records must name `want` (the build found in the folder).
  void check_records(const Expected& want, std::vector<std::string>& p) const {
    auto installed = core::read_installed_state(work());
    if (!installed) {
      p.push_back("the records cannot be read: " + installed.error().debug());
      return;
    }
    if (want.build == nullptr) {
      if (*installed) p.push_back("installed.json names a build, but none is in the folder");
      for (const char* name : {"manifest.json", "manifest.json.sig"})
        if (fs::exists(vlt() / name)) p.push_back(fmt::format("{} is there", name));
      return;
    }
    if (!*installed) {
      p.push_back(fmt::format("no installed.json, but {} is in the folder", want.name));
      return;
    }
    const core::InstalledState& s = (*installed)->state;
    if (s.build_id != want.build->build_id || s.channel != want.build->channel)
      p.push_back(fmt::format("installed.json names {} {}, the folder holds {}", s.channel,
                              s.build_id, want.name));
    auto bytes = [&](const char* name) {
      std::error_code ec;
      return fs::exists(vlt() / name, ec) ? read_text(vlt() / name) : std::string("(none)");
    };
    if (bytes("manifest.json") != want.build->manifest_bytes)
      p.push_back("manifest.json is not the folder's build's");
    if (bytes("manifest.json.sig") != want.build->signature_bytes)
      p.push_back("manifest.json.sig is not the folder's build's");

    const auto previous = s.previous ? std::optional(s.previous->build_id) : std::nullopt;
    if (previous != want.previous)
      p.push_back(fmt::format("previous is {}, expected {}",
                              previous ? std::to_string(*previous) : "none",
                              want.previous ? std::to_string(*want.previous) : "none"));
    if (!previous) return;
    // The backup `previous` names holds only that build's files, as they were.
    const fs::path backup = vlt() / fmt::format("backup/{}", *previous);
    if (!fs::is_directory(backup)) {
      p.push_back(fmt::format("previous names backup/{}, which is not there", *previous));
      return;
    }
    auto kept = core::parse_manifest(bytes("previous-manifest.json"));
    if (!kept || kept->build_id != *previous)
      p.push_back("previous-manifest.json does not name the previous build");
    const PublishedBuild* old = build(*previous);
    for (const auto& [path, content] : folder_tree(backup)) {
      if (path.ends_with('/')) continue;
      const std::string* original = old ? find(*old, path) : nullptr;
      if (original == nullptr || *original != content)
        p.push_back(
            fmt::format("backup/{} holds {} not as build {} has it", *previous, path, *previous));
    }
  }

  // The folder holds one of the scenario's two states (or `only`), with its
  // records, no journal, and no lock held.
  void check(const Scenario& s, std::optional<Expected> only, std::vector<std::string>& p) const {
    if (fs::exists(core::journal_path(work()))) p.push_back("journal.json is still there");
    const Tree tree = folder_tree(work());
    const Expected* found = nullptr;
    for (const Expected* e : {&s.old_state, &s.new_state})
      if ((!only || only->name == e->name) && tree == e->tree) found = e;
    if (found == nullptr) {
      if (only)
        p.push_back(
            fmt::format("the folder is not {}: {}", only->name, tree_diff(tree, only->tree)));
      else
        p.push_back(fmt::format("the folder holds neither {} ({}) nor {} ({})", s.old_state.name,
                                tree_diff(tree, s.old_state.tree), s.new_state.name,
                                tree_diff(tree, s.new_state.tree)));
    } else {
      check_records(*found, p);
    }
    if (fs::exists(work())) {
      auto lock = core::lock_game(work());
      if (!lock)
        p.push_back("the folder is still locked: " + lock.error().debug());
      else
        core::unlock_game(*lock);
    }
  }

  // After a finished job nothing of it is left in `.vlt`.
  void check_clean(std::vector<std::string>& p) const {
    for (const char* name : {"journal.json", "journal-records", "staging", "cache", "job.json",
                             "job-manifest.json", "job-manifest.json.sig", "repair-backup"})
      if (fs::exists(vlt() / name)) p.push_back(fmt::format(".vlt/{} is left", name));
  }

  // The same job once more, uninterrupted, must end with the new build and
  // nothing of any job left (a repair that finds every file intact runs no
  // job: its check clears the leftovers).
  void rerun(const Scenario& s, std::vector<std::string>& p) {
    auto ran = run_job(fetcher_, work(), s.target->manifest_bytes, s.target->signature_bytes,
                       s.repair, false);
    if (!ran) {
      p.push_back("the job run again failed: " + ran.error().debug());
      return;
    }
    std::vector<std::string> q;
    check(s, s.new_state, q);
    check_clean(q);
    for (auto& line : q) p.push_back("after the job run again: " + line);
  }

  // The start-up recovery of the folder as the crash at job step `k` left it,
  // ended at each of its own file steps in turn; after each, the next start's
  // recovery must still end in one of the two states. Returns the points
  // tried and those recovered.
  std::pair<std::uint64_t, std::uint64_t> crash_recoveries(const Scenario& s, std::uint64_t k) {
    const fs::path crashed = dir_ / "crashed";
    copy_folder(work(), crashed);
    std::uint64_t tried = 0, ok = 0;
    for (std::uint64_t j = 1;; ++j) {
      copy_folder(crashed, work());
      const ChildResult child = run_child(
          {"recover", "--game", work().string(), "--crash-at", std::to_string(j)}, dir_ / "result");
      const bool ended = !child.crashed && child.abnormal.empty();
      if (ended && child.outcome == "ok") break;  // ran to its end
      ++tried;
      std::vector<std::string> p;
      if (!child.abnormal.empty()) p.push_back("the recovery died: " + child.abnormal);
      if (ended) p.push_back("the recovery " + child.outcome);
      auto r = core::recover_at_start(work());
      if (!r) p.push_back("the second recovery failed: " + r.error().debug());
      check(s, std::nullopt, p);
      if (p.empty())
        ++ok;
      else
        fmt::print("  job point {}, recovery ended at its step {}: {}\n", k, j, join(p));
      if (ended) break;
    }
    copy_folder(crashed, work());
    return {tried, ok};
  }

  static std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "; " : "") + lines[i];
    return out;
  }

  bool verbose_;
  test::TempDir dir_;
  test::Publisher pub_{dir_ / "service"};
  test::TestService service_;
  core::Fetcher fetcher_;
  PublishedBuild b1_, b2_, b3_;
};

constexpr std::string_view kScenarios[] = {"install", "install-over", "update", "update-rollback",
                                           "repair"};

// `crash_harness sweep --scenario NAME|all [--size small|large] [--slice i/n]
// [--recovery-crashes] [--verbose]`.
int sweep_main(const Args& args) {
  const std::string size_name = args.contains("size") ? args.at("size") : "small";
  if (size_name != "small" && size_name != "large")
    throw std::runtime_error("--size is small or large");
  std::uint64_t first = 1, stride = 1;
  if (args.contains("slice")) {
    const std::string& slice = args.at("slice");
    const auto slash = slice.find('/');
    if (slash == std::string::npos) throw std::runtime_error("--slice is i/n");
    first = number(slice.substr(0, slash));
    stride = number(slice.substr(slash + 1));
    if (first == 0 || first > stride) throw std::runtime_error("--slice i/n needs 1 <= i <= n");
  }
  std::vector<std::string> names;
  const std::string& scenario = need(args, "scenario");
  if (scenario == "all")
    names.assign(std::begin(kScenarios), std::end(kScenarios));
  else
    names.push_back(scenario);

  Sweep sweep(size_name == "small" ? kSmall : kLarge, args.contains("verbose"));
  bool all = true;
  for (const std::string& name : names) {
    const Scenario s = sweep.prepare(name);
    std::string label = fmt::format("{}, {} builds", name, size_name);
    if (stride > 1) label += fmt::format(", slice {} of {}", first, stride);
    all = sweep.run(s, first, stride, args.contains("recovery-crashes"), label) && all;
  }
  return all ? 0 : 1;
}

}  // namespace
}  // namespace vlt::crash

int main(int argc, char** argv) {
  try {
    if (argc < 2) throw std::runtime_error("usage: crash_harness sweep|job|recover --…");
    const std::string_view mode = argv[1];
    const auto args = vlt::crash::parse_args(argc, argv, 2);
    if (mode == "sweep") return vlt::crash::sweep_main(args);
    if (mode == "job") return vlt::crash::job_main(args);
    if (mode == "recover") return vlt::crash::recover_main(args);
    throw std::runtime_error(fmt::format("unknown mode {}", mode));
  } catch (const std::exception& e) {
    fmt::print(stderr, "crash_harness: {}\n", e.what());
    return 2;
  }
}
