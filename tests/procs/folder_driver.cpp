// One engine step on a game folder, in a process of its own, for the tests of
// two processes on one folder. It talks to its parent over stdin and stdout:
//
//   folder_driver job --game G --manifest M --signature S --url U --ca C
//                     [--hold-at PHASE] [--crash-at K]
//     runs the install job. With --hold-at, the first progress report of that
//     phase ("downloading", "verifying", ...) prints "held" and waits for a
//     line (or the end) on stdin. With --crash-at, the fault seam ends the
//     process at its K-th file step. Prints the file steps counted and the
//     outcome ("ok" or the error's kind).
//   folder_driver recover --game G
//     the start-up recovery; prints "none", "recovered" or "busy".
//   folder_driver hold-brief --game G
//     holds the folder as a verify's stamp does; prints "held" (or "busy")
//     and keeps it until stdin gives a line or ends.

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <string>

#include "core/engine/job.hpp"
#include "core/engine/journal.hpp"
#include "core/ops/game_dir.hpp"
#include "core/ops/lock.hpp"
#include "core/platform/fs.hpp"
#include "tests/integration/install_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::procs {
namespace {

namespace fs = std::filesystem;
using Args = std::map<std::string, std::string>;

Args parse_args(int argc, char** argv) {
  Args args;
  for (int i = 2; i + 1 < argc; i += 2) args[std::string(argv[i]).substr(2)] = argv[i + 1];
  return args;
}

const std::string& need(const Args& args, const std::string& key) {
  static const std::string none;
  auto it = args.find(key);
  if (it == args.end()) {
    std::cerr << "missing --" << key << "\n";
    std::exit(2);
  }
  return it->second;
}

void say(std::string_view line) {
  std::cout << line << std::endl;  // flushed: the parent waits for it
}

void wait_for_parent() {
  std::string line;
  std::getline(std::cin, line);
}

int job_main(const Args& args) {
  const std::string manifest_bytes = test::read_text(need(args, "manifest"));
  const std::string signature_bytes = test::read_text(need(args, "signature"));
  core::NetConfig config = core::default_net_config();
  config.base_url = need(args, "url");
  config.extra_root_certificates = test::read_text(need(args, "ca"));
  auto fetcher = core::build_http_client(config);
  auto manifest = core::parse_manifest(manifest_bytes);
  if (!fetcher || !manifest) return 2;

  std::string hold_at = args.contains("hold-at") ? args.at("hold-at") : "";
  bool held = false;
  auto sink = core::make_progress_sink([&](const core::JobProgress& p) {
    if (held || hold_at.empty() || core::job_phase_text(p.phase) != hold_at) return;
    held = true;
    say("held");
    wait_for_parent();
  });
  std::uint64_t at = std::numeric_limits<std::uint64_t>::max();
  if (args.contains("crash-at")) {
    const std::string& text = args.at("crash-at");
    std::from_chars(text.data(), text.data() + text.size(), at);
  }
  core::platform::set_fault({std::nullopt, at, EIO, /*crash=*/true});
  auto r = core::run_install_job(*fetcher, need(args, "game"), *manifest, manifest_bytes,
                                 signature_bytes, test::quick_options(), sink, {});
  say(fmt::format("{}", core::platform::counted_steps()));
  say(r ? std::string("ok") : std::string(core::kind_code(r.error().kind())));
  return 0;
}

int recover_main(const Args& args) {
  auto r = core::recover_at_start(need(args, "game"));
  if (!r) {
    say(core::kind_code(r.error().kind()));
    return 0;
  }
  switch (*r) {
    case core::StartRecovery::nothing:
      say("none");
      break;
    case core::StartRecovery::recovered:
      say("recovered");
      break;
    case core::StartRecovery::busy:
      say("busy");
      break;
  }
  return 0;
}

int hold_brief_main(const Args& args) {
  auto game = core::open_game_dir(need(args, "game"));
  if (!game) return 2;
  auto lock = core::lock_game_briefly(*game);
  if (!lock || !*lock) {
    say("busy");
    return 0;
  }
  say("held");
  wait_for_parent();
  core::unlock_game(**lock);
  return 0;
}

}  // namespace
}  // namespace vlt::procs

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view mode = argv[1];
  const auto args = vlt::procs::parse_args(argc, argv);
  if (mode == "job") return vlt::procs::job_main(args);
  if (mode == "recover") return vlt::procs::recover_main(args);
  if (mode == "hold-brief") return vlt::procs::hold_brief_main(args);
  return 2;
}
