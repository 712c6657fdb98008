// vlt-publish: publishes a game's builds and the catalogue into an update-service
// tree that any HTTPS file server can serve as it stands.
//
//   vlt-publish build   --tree DIR --key KEY.pem --key-id ID --game GAME --build N [options] FOLDER
//   vlt-publish catalog --tree DIR --key KEY.pem --key-id ID [--sequence N] [--generated-at TIME]
//   SOURCE.json
//
// The key is an Ed25519 private key in PEM form (`openssl genpkey -algorithm
// ed25519 -out KEY.pem`); the launcher must trust its public half under the
// same key id and role.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/folders.hpp"
#include "core/timestamp.hpp"
#include "tools/publish/publisher.hpp"
#include "tools/publish/signing_key.hpp"

namespace {

namespace fs = std::filesystem;
using vlt::publish::Publisher;
using vlt::publish::SigningKey;

// Printed to standard output for --help or -h, and to standard error after any UsageError. The
// options listed under each command match the known-option lists that main hands to parse_args.
constexpr const char* kUsage = R"(usage:
  vlt-publish build --tree DIR --key KEY.pem --key-id ID [--role release|dev]
                    --game GAME --build N [--channel NAME] [--version X.Y.Z]
                    [--launch PATH] [--arg ARG]... [--note TEXT]... [--preserve GLOB]...
                    [--min-launcher X.Y.Z] [--chunk-size BYTES] [--released-at TIME] FOLDER
      Publishes every file under FOLDER as build N of GAME on the channel
      (default "stable"): its chunks, its manifest at
      games/GAME/CHANNEL/N/manifest.json and the manifest's signature.
      --launch names the file the launcher starts (default: the first file).
      A build holds regular files only: a FOLDER holding symbolic links is
      refused before anything is written (publish a copy made with cp -rL).

  vlt-publish catalog --tree DIR --key KEY.pem --key-id ID [--role release|dev]
                      [--sequence N] [--generated-at TIME] SOURCE.json
      Writes and signs catalog.json from SOURCE.json: the catalogue's games in
      its own form, each channel naming its latest build's manifest as
      "manifest" (a path in the tree). The sequence must rise with every
      catalogue published (default: the current Unix time).
)";

// The parsed command line: the command word, every value given for each known option in
// command-line order, and all remaining words as positional arguments.
struct Args {
  std::string command;
  std::map<std::string, std::vector<std::string>> options;
  std::vector<std::string> positional;

  // Returns the single value of an option that may appear at most once. An absent option gives
  // nullopt, and a repeated one throws, so "--game a --game b" is refused rather than settled by
  // picking one.
  std::optional<std::string> one(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    if (it->second.size() > 1) throw std::runtime_error("--" + name + " given more than once");
    return it->second.front();
  }
  // Like one(), except that an absent option throws, so callers may use the value unchecked.
  std::string required(const std::string& name) const {
    auto v = one(name);
    if (!v) throw std::runtime_error("--" + name + " is required");
    return *v;
  }
  // For repeatable options such as --arg, --note and --preserve: every value in order, or an empty
  // list when none was given.
  std::vector<std::string> all(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::vector<std::string>{} : it->second;
  }
};

// Marks mistakes in the shape of the command line. main catches it separately from other errors so
// it can print the usage text and exit with 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// argv[0] is the command word. Every option consumes exactly the next word as its value, even when
// that word starts with "--", so "--arg --windowed" records "--windowed" as a launch argument. Any
// other word is positional, wherever it stands.
Args parse_args(std::span<char*> argv, std::span<const std::string_view> known) {
  Args args;
  if (argv.empty()) throw UsageError("no command");
  args.command = argv[0];
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--")) {
      const std::string name(a.substr(2));
      if (std::find(known.begin(), known.end(), name) == known.end())
        throw UsageError("unknown option " + std::string(a));
      // Checked before ++i, so a trailing option with no value is refused instead of being read
      // past the end of argv.
      if (i + 1 >= argv.size()) throw UsageError("--" + name + " needs a value");
      args.options[name].push_back(argv[++i]);
    } else {
      args.positional.emplace_back(a);
    }
  }
  return args;
}

// Parses the whole text as an unsigned decimal. "12" gives 12. "12x" (text left over), "" and "-1"
// (no digits accepted), and anything above 2^64-1 (out of range) all throw, naming the option.
std::uint64_t number(const std::string& name, const std::string& text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size())
    throw std::runtime_error("--" + name + " must be a whole number, not \"" + text + "\"");
  return v;
}

// --role defaults to release and must name one of the two roles. It is attached to the loaded key,
// and the key's role later chooses the signing role. A failed load throws the loader's own error
// text.
SigningKey load_key(const Args& args) {
  const std::string role = args.one("role").value_or("release");
  if (role != "release" && role != "dev") throw std::runtime_error("--role must be release or dev");
  auto key = SigningKey::from_pem_file(
      args.required("key"), args.required("key-id"),
      role == "dev" ? vlt::core::KeyRole::dev : vlt::core::KeyRole::release);
  if (!key) throw std::runtime_error(key.error());
  return std::move(*key);
}

// The folder check and key load happen before the Publisher is constructed, and its constructor
// creates the tree root, so these mistakes stop the run before the tree is touched.
int publish_build(const Args& args) {
  if (args.positional.size() != 1) throw UsageError("build needs exactly one FOLDER");
  const fs::path folder = args.positional.front();
  if (!fs::is_directory(folder)) throw std::runtime_error(folder.string() + " is not a folder");
  const SigningKey key = load_key(args);
  // One key fills both the release and dev slots, so whichever role the publisher picks, this key
  // signs. recipe.sign_with below pins that role to the key's own.
  Publisher publisher(args.required("tree"), key, key);

  vlt::publish::BuildRecipe recipe;
  recipe.game_id = args.required("game");
  // The id names folders on the service and on players' disks.
  if (!vlt::core::is_valid_game_id(recipe.game_id))
    throw std::runtime_error("bad game id \"" + recipe.game_id + "\"");
  recipe.channel = args.one("channel").value_or("stable");
  recipe.build_id = number("build", args.required("build"));
  // An empty version is left for the publisher to fill from the build number, e.g. build 42
  // becomes "1.0.42".
  recipe.version = args.one("version").value_or("");
  recipe.folder = folder;
  recipe.launch_exe = args.one("launch").value_or("");
  recipe.launch_args = args.all("arg");
  // The notes replace the default only when at least one --note is given; otherwise the manifest
  // gets "Build N".
  if (auto notes = args.all("note"); !notes.empty()) recipe.release_notes = notes;
  recipe.preserve = args.all("preserve");
  recipe.min_launcher_version = args.one("min-launcher");
  if (auto size = args.one("chunk-size")) recipe.chunk_size = number("chunk-size", *size);
  // 64 << 20 is 67,108,864 bytes. The range is checked whether the size came from --chunk-size or
  // from the recipe's default, and before any chunk is written.
  if (recipe.chunk_size == 0 || recipe.chunk_size > (std::uint64_t{64} << 20))
    throw std::runtime_error("--chunk-size must be between 1 byte and 64 MiB");
  recipe.released_at = args.one("released-at").value_or(vlt::core::now_rfc3339());
  recipe.sign_with = key.role();
  // check has the publisher parse and validate the manifest before signing it. keep_contents false
  // makes folder files stream through memory one chunk at a time instead of being held whole.
  recipe.check = true;
  recipe.keep_contents = false;

  const auto b = publisher.publish_build(recipe);
  fmt::print("published {} {} build {} ({}): {} files, {} chunks, {} bytes to download, {}\n",
             b.game_id, b.channel, b.build_id, b.version, b.files.size(), b.chunks.size(),
             b.download_size, b.manifest_path);
  return 0;
}

int publish_catalog(const Args& args) {
  if (args.positional.size() != 1) throw UsageError("catalog needs exactly one SOURCE file");
  const SigningKey key = load_key(args);
  Publisher publisher(args.required("tree"), key, key);
  // Without --sequence, the current Unix time in seconds is used.
  const std::uint64_t sequence = args.one("sequence")
                                     ? number("sequence", *args.one("sequence"))
                                     : static_cast<std::uint64_t>(std::time(nullptr));
  // The source is read whole. Its channels name manifests by path, and publish_catalog_source
  // resolves those paths against --tree.
  const std::string source = vlt::publish::read_file_bytes(args.positional.front());
  publisher.publish_catalog_source(
      source, sequence, args.one("generated-at").value_or(vlt::core::now_rfc3339()), key.role());
  fmt::print("published catalog.json, sequence {}\n", sequence);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr std::string_view kBuildOptions[] = {
      "tree",   "key", "key-id", "role",     "game",         "build",      "channel",    "version",
      "launch", "arg", "note",   "preserve", "min-launcher", "chunk-size", "released-at"};
  static constexpr std::string_view kCatalogOptions[] = {"tree", "key",      "key-id",
                                                         "role", "sequence", "generated-at"};
  // Skips the program name. An argc of 0 gives an empty span rather than a negative size.
  const std::span<char*> rest(argv + 1, argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  try {
    const std::string_view command = rest.empty() ? "" : rest.front();
    // Each command gets its own known-option list, so for example --game passed to catalog is an
    // unknown option and a usage error.
    if (command == "build") return publish_build(parse_args(rest, kBuildOptions));
    if (command == "catalog") return publish_catalog(parse_args(rest, kCatalogOptions));
    if (command == "--help" || command == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    throw UsageError(command.empty() ? "no command" : "unknown command " + std::string(command));
  } catch (const UsageError& e) {
    fmt::print(stderr, "vlt-publish: {}\n{}", e.what(), kUsage);
    return 2;
  } catch (const std::exception& e) {
    fmt::print(stderr, "vlt-publish: {}\n", e.what());
    return 1;
  }
}
