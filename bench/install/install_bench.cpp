// The driver of the end-to-end install benchmark (bench/install/run): makes
// a synthetic game and publishes it, runs one install job or one verify
// against a served tree, and measures other commands the same way, so that
// the script can set the engine beside a plain baseline.
//
// Every measured step runs in a process of its own, so that its peak resident
// memory is the step's and nothing else's. Results go to stdout as one line
// of key=value pairs.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/job.hpp"
#include "core/engine/verify.hpp"
#include "core/formats/manifest.hpp"
#include "core/net/fetch.hpp"
#include "core/net/fetcher.hpp"
#include "tests/support/publisher.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vlt;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kChunkBytes = kMiB;  // the publisher's chunk size
constexpr std::uint64_t kBlockBytes = 16 << 10;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "install_bench: %s\n", message.c_str());
  std::exit(1);
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// --- The synthetic game -----------------------------------------------------

struct GameFile {
  std::string path;
  std::uint64_t size = 0;
};

// Half the bytes in four large archives, 30 % in medium files of 1 to 16 MiB
// and 20 % in many small files of 1 to 512 KiB (about 2,500 per GiB).
std::vector<GameFile> game_shape(std::uint64_t total, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<GameFile> files;
  files.push_back({"game.bin", std::min<std::uint64_t>(4 * kMiB, total / 64 + 1)});
  std::uint64_t left = total - files.back().size;
  const std::uint64_t large = left / 2 / 4;
  for (int i = 0; i < 4; ++i) files.push_back({fmt::format("paks/content_{}.pak", i), large});
  left -= 4 * large;
  std::uint64_t medium = left * 3 / 5;
  left -= medium;
  for (int i = 0; medium > 0; ++i) {
    const std::uint64_t size = std::min(medium, kMiB + rng() % (15 * kMiB));
    files.push_back({fmt::format("data/media/m{:04}.bin", i), size});
    medium -= size;
  }
  for (int i = 0; left > 0; ++i) {
    // Log-uniform: most small files are very small.
    const double exponent = 10.0 + 9.0 * static_cast<double>(rng() % 10000) / 10000.0;
    const std::uint64_t size = std::min(left, static_cast<std::uint64_t>(std::exp2(exponent)));
    files.push_back({fmt::format("data/small/d{:03}/f{:05}.dat", i / 100, i), size});
    left -= size;
  }
  return files;
}

// Build 2 replaces about one chunk in ten.
bool region_changed(std::uint64_t seed, std::size_t file, std::uint64_t region) {
  return mix(seed ^ mix(file * 1000003 + region)) % 10 == 0;
}

const std::vector<std::string_view>& words() {
  static const std::vector<std::string_view> w = {
      "texture", "mesh",  "sound",  "level",  "shader", "actor", "vector", "matrix",
      "light",   "scene", "player", "weapon", "armor",  "quest", "dialog", "script",
      "float",   "int",   "true",   "false",  "null",   "door",  "stone",  "water",
      "forest",  "cave",  "tower",  "bridge", "river",  "sky",   "fire",   "ice"};
  return w;
}

// One chunk-sized region: 16 KiB blocks that are random (do not compress),
// text (compresses about 4:1) or records (compress well).
void fill_region(char* out, std::uint64_t size, std::uint64_t key) {
  std::mt19937_64 rng(key);
  for (std::uint64_t at = 0; at < size; at += kBlockBytes) {
    const std::uint64_t n = std::min(kBlockBytes, size - at);
    char* p = out + at;
    const std::uint64_t kind = rng() % 10;
    if (kind < 4) {
      for (std::uint64_t k = 0; k < n; k += 8) {
        const std::uint64_t v = rng();
        std::memcpy(p + k, &v, std::min<std::uint64_t>(8, n - k));
      }
    } else if (kind < 7) {
      std::uint64_t k = 0;
      while (k < n) {
        const std::uint64_t v = rng();
        std::string_view w = words()[v % words().size()];
        const std::uint64_t m = std::min<std::uint64_t>(w.size(), n - k);
        std::memcpy(p + k, w.data(), m);
        k += m;
        if (k < n) p[k++] = (v >> 8) % 11 == 0 ? '\n' : ' ';
      }
    } else {
      std::uint64_t v = rng();
      for (std::uint64_t k = 0; k < n; ++k) {
        if (k % 32 == 0) v = rng() & 0x0f0f;
        p[k] = static_cast<char>((k % 32) < 2 ? (v >> (8 * (k % 2))) : 'A' + (k % 32) % 7);
      }
    }
  }
}

std::string file_content(const GameFile& f, std::size_t index, std::uint64_t seed, int build) {
  std::string out(f.size, '\0');
  for (std::uint64_t r = 0; r * kChunkBytes < f.size; ++r) {
    const int version = build == 2 && region_changed(seed, index, r) ? 2 : 1;
    const std::uint64_t at = r * kChunkBytes;
    fill_region(out.data() + at, std::min(kChunkBytes, f.size - at),
                mix(seed ^ mix(index * 7919 + r * 104729 + static_cast<std::uint64_t>(version))));
  }
  return out;
}

// --- Measuring --------------------------------------------------------------

struct Usage {
  double cpu = 0;         // user + system seconds
  std::uint64_t rss = 0;  // peak resident KiB
};

Usage usage_of(int who) {
  rusage u{};
  getrusage(who, &u);
  auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return Usage{secs(u.ru_utime) + secs(u.ru_stime), static_cast<std::uint64_t>(u.ru_maxrss)};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint64_t parse_size(std::string_view text) {
  std::uint64_t n = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10 + (text[i] - '0');
  if (i == 0) die(fmt::format("bad size {}", text));
  const std::string_view unit = text.substr(i);
  if (unit == "" || unit == "B") return n;
  if (unit == "K" || unit == "KiB") return n << 10;
  if (unit == "M" || unit == "MiB") return n << 20;
  if (unit == "G" || unit == "GiB") return n << 30;
  die(fmt::format("bad size unit {}", unit));
}

// --- Commands ---------------------------------------------------------------

// certs DIR: a fresh authority (ca.pem) and a certificate for 127.0.0.1
// (server.pem, server.key).
int cmd_certs(const fs::path& dir) {
  const test::TestCertificates certs = test::make_test_certificates();
  write_file(dir / "ca.pem", certs.ca_pem);
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr || write(bio) != 1) die("PEM");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  };
  write_file(dir / "server.pem",
             pem([&](BIO* b) { return PEM_write_bio_X509(b, certs.server_certificate.get()); }));
  write_file(dir / "server.key", pem([&](BIO* b) {
               return PEM_write_bio_PrivateKey(b, certs.server_key.get(), nullptr, nullptr, 0,
                                               nullptr, nullptr);
             }));
  return 0;
}

// port: a TCP port on 127.0.0.1 that is free at this moment.
int cmd_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("no free port");
  std::printf("%u\n", ntohs(addr.sin_port));
  ::close(s);
  return 0;
}

void write_chunk_list(const fs::path& path, const std::vector<test::PublishedChunk>& chunks) {
  std::string text;
  for (const auto& c : chunks)
    text += fmt::format("{} {} {}\n", c.service_path(), c.size, c.compressed_size);
  write_file(path, text);
}

// publish TREE OUT SIZE SEED: builds 1 and 2 of the game "bench" into the
// service tree; OUT gets the chunk lists of the baseline (chunks1.txt: every
// chunk of build 1; chunks2.txt: the chunks build 2 adds).
int cmd_publish(const fs::path& tree, const fs::path& out, std::uint64_t size, std::uint64_t seed) {
  const auto shape = game_shape(size, seed);
  test::Publisher publisher(tree);
  std::set<std::string> first;
  for (int build = 1; build <= 2; ++build) {
    const auto start = Clock::now();
    test::BuildRecipe recipe;
    recipe.game_id = "bench";
    recipe.build_id = static_cast<std::uint64_t>(build);
    recipe.chunk_size = kChunkBytes;
    recipe.files.reserve(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i)
      recipe.files.emplace_back(shape[i].path, file_content(shape[i], i, seed, build));
    const test::PublishedBuild b = publisher.publish_build(recipe);
    std::vector<test::PublishedChunk> listed;
    for (const auto& c : b.chunks)
      if (build == 1 ? first.insert(c.hash).second : !first.contains(c.hash)) listed.push_back(c);
    write_chunk_list(out / fmt::format("chunks{}.txt", build), listed);
    std::uint64_t raw = 0, packed = 0;
    for (const auto& c : listed) {
      raw += c.size;
      packed += c.compressed_size;
    }
    std::printf(
        "build=%d files=%zu install_bytes=%llu chunks=%zu listed_chunks=%zu listed_bytes=%llu "
        "listed_compressed=%llu manifest=%s seconds=%.1f\n",
        build, b.files.size(), static_cast<unsigned long long>(b.install_size), b.chunks.size(),
        listed.size(), static_cast<unsigned long long>(raw),
        static_cast<unsigned long long>(packed), b.manifest_path.c_str(), seconds_since(start));
    std::fflush(stdout);
  }
  return 0;
}

// publish-many TREE COUNT SEED: builds 1 and 2 of the game "many": COUNT
// small files of 1 to 8 KiB, one chunk each, in folders of 1,000; build 2
// changes one file in ten.
int cmd_publish_many(const fs::path& tree, std::uint64_t count, std::uint64_t seed) {
  test::Publisher publisher(tree);
  for (int build = 1; build <= 2; ++build) {
    const auto start = Clock::now();
    test::BuildRecipe recipe;
    recipe.game_id = "many";
    recipe.build_id = static_cast<std::uint64_t>(build);
    recipe.chunk_size = kChunkBytes;
    recipe.files.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t size = 1024 + mix(seed ^ i) % (7 * 1024 + 1);
      const int version = build == 2 && mix(seed ^ mix(i)) % 10 == 0 ? 2 : 1;
      std::string content(size, '\0');
      fill_region(content.data(), size,
                  mix(seed ^ mix(i * 31 + static_cast<std::uint64_t>(version))));
      recipe.files.emplace_back(fmt::format("data/d{:03}/f{:06}.dat", i / 1000, i),
                                std::move(content));
    }
    const test::PublishedBuild b = publisher.publish_build(recipe);
    std::printf(
        "build=%d files=%zu install_bytes=%llu manifest=%s manifest_bytes=%zu seconds=%.1f\n",
        build, b.files.size(), static_cast<unsigned long long>(b.install_size),
        b.manifest_path.c_str(), b.manifest_bytes.size(), seconds_since(start));
    std::fflush(stdout);
  }
  return 0;
}

// The game-like small-files case: about 16,000 files of about 180 MB, most of
// them under 4 KiB (log-normal around 1.8 KiB), a few hundred of 100 KiB to
// 5 MiB holding most of the bytes, in folders of 100.
std::vector<GameFile> small_files_shape(std::uint64_t seed) {
  constexpr std::size_t kSmall = 15'750;
  constexpr std::size_t kLarge = 250;
  constexpr std::uint64_t kTotal = 180'000'000;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> spread(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<GameFile> files;
  std::uint64_t small_bytes = 0;
  for (std::size_t i = 0; i < kSmall; ++i) {
    const double exponent = std::clamp(10.8 + spread(rng), 6.0, 16.5);
    files.push_back({"", static_cast<std::uint64_t>(std::exp2(exponent))});
    small_bytes += files.back().size;
  }
  // Large sizes skewed towards the small end, then scaled to the total.
  std::vector<double> large;
  double large_sum = 0;
  for (std::size_t i = 0; i < kLarge; ++i) {
    const double u = unit(rng);
    large.push_back(100e3 * std::pow(50.0, u * u * u));
    large_sum += large.back();
  }
  const double scale = static_cast<double>(kTotal - small_bytes) / large_sum;
  for (double size : large)
    files.push_back({"", static_cast<std::uint64_t>(std::clamp(size * scale, 100e3, 5e6))});
  std::shuffle(files.begin(), files.end(), rng);
  static constexpr std::string_view kKinds[] = {"scripts", "maps", "sounds", "textures", "text"};
  for (std::size_t i = 0; i < files.size(); ++i)
    files[i].path = fmt::format("{}/g{:03}/f{:05}.dat", kKinds[(i / 100) % 5], i / 100, i);
  return files;
}

// publish-small TREE SOURCE SEED: writes the small-files game into SOURCE and
// publishes it from there as build 1 of the game "small", as a publisher
// would; SOURCE stays for the other tool's archive of the same files.
int cmd_publish_small(const fs::path& tree, const fs::path& source, std::uint64_t seed) {
  const auto start = Clock::now();
  const auto shape = small_files_shape(seed);
  std::uint64_t bytes = 0, under_4k = 0;
  std::vector<std::uint64_t> sizes;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    fs::create_directories((source / shape[i].path).parent_path());
    write_file(source / shape[i].path, file_content(shape[i], i, seed, 1));
    bytes += shape[i].size;
    under_4k += shape[i].size < 4096 ? 1 : 0;
    sizes.push_back(shape[i].size);
  }
  std::sort(sizes.begin(), sizes.end());
  test::Publisher publisher(tree);
  test::BuildRecipe recipe;
  recipe.game_id = "small";
  recipe.build_id = 1;
  recipe.chunk_size = kChunkBytes;
  recipe.folder = source;
  recipe.keep_contents = false;
  const test::PublishedBuild b = publisher.publish_build(recipe);
  std::printf(
      "build=1 files=%zu install_bytes=%llu under_4k=%llu median=%llu chunks=%zu "
      "download_bytes=%llu manifest=%s seconds=%.1f\n",
      b.files.size(), static_cast<unsigned long long>(bytes),
      static_cast<unsigned long long>(under_4k),
      static_cast<unsigned long long>(sizes[sizes.size() / 2]), b.chunks.size(),
      static_cast<unsigned long long>(b.download_size), b.manifest_path.c_str(),
      seconds_since(start));
  return 0;
}

core::Fetcher make_fetcher(const std::string& url, const fs::path& ca) {
  core::NetConfig config = core::default_net_config();
  config.base_url = url;
  config.extra_root_certificates = read_file(ca);
  auto fetcher = core::build_http_client(config);
  if (!fetcher) die("fetcher: " + fetcher.error().debug());
  return std::move(*fetcher);
}

std::string fetch(const core::Fetcher& fetcher, const std::string& path, std::uint64_t limit) {
  core::FetchRequest request;
  request.fetcher = fetcher;
  request.path = path;
  request.max_bytes = limit;
  auto body = core::fetch_bytes(request);
  if (!body) die(fmt::format("fetch {}: {}", path, body.error().debug()));
  return std::move(*body);
}

// install URL CA GAME MANIFEST: one install job to the build of that manifest.
int cmd_install(const std::string& url, const fs::path& ca, const fs::path& game,
                const std::string& manifest_path) {
  const core::Fetcher fetcher = make_fetcher(url, ca);
  std::string manifest_bytes = fetch(fetcher, manifest_path, core::kManifestMaxBytes);
  const std::string signature = fetch(fetcher, manifest_path + ".sig", core::kSignatureMaxBytes);
  auto manifest = core::parse_manifest(manifest_bytes);
  if (!manifest) die("manifest: " + manifest.error().debug());

  core::JobOptions options = core::default_job_options();
  options.metered_mode = core::MeteredMode::never;
  // When each phase was first reported: where the time of a job goes. The
  // sink is never called twice at once.
  std::map<core::JobPhase, std::pair<double, double>> phase_start;  // wall, process CPU
  std::uint64_t bytes_written = 0;
  const Usage before = usage_of(RUSAGE_SELF);
  const auto start = Clock::now();
  const core::ProgressSink sink = core::make_progress_sink([&](const core::JobProgress& p) {
    // The assembly's total is the size of the files the job writes.
    if (p.phase == core::JobPhase::assembling) bytes_written = p.bytes_total;
    if (!phase_start.contains(p.phase))
      phase_start[p.phase] = {seconds_since(start), usage_of(RUSAGE_SELF).cpu - before.cpu};
  });
  auto stats = core::run_install_job(fetcher, game, *manifest, std::move(manifest_bytes), signature,
                                     options, sink, core::CancellationToken());
  const double wall = seconds_since(start);
  const Usage after = usage_of(RUSAGE_SELF);
  if (!stats) die("install job: " + stats.error().debug());

  std::uint64_t largest_chunk = 0;
  for (const auto& f : manifest->files)
    for (const auto& c : f.chunks) largest_chunk = std::max(largest_chunk, c.s);
  std::printf(
      "wall=%.3f cpu=%.3f rss_kib=%llu files_written=%llu bytes_written=%llu files_unchanged=%llu "
      "chunks_downloaded=%llu bytes_downloaded=%llu chunks_local=%llu requests=%llu "
      "largest_chunk=%llu\n",
      wall, after.cpu - before.cpu, static_cast<unsigned long long>(after.rss),
      static_cast<unsigned long long>(stats->files_written),
      static_cast<unsigned long long>(bytes_written),
      static_cast<unsigned long long>(stats->files_unchanged),
      static_cast<unsigned long long>(stats->chunks_downloaded),
      static_cast<unsigned long long>(stats->bytes_downloaded),
      static_cast<unsigned long long>(stats->chunks_from_local),
      static_cast<unsigned long long>(fetcher.stats->requests.load()),
      static_cast<unsigned long long>(largest_chunk));
  // Phases in job order, each until the next one reported begins: wall and
  // CPU seconds.
  phase_start[core::JobPhase::done] = {wall, after.cpu - before.cpu};
  std::string phases;
  std::pair<double, double> last{0, 0};
  std::string_view last_name = "preparing";
  for (const auto& [phase, at] : phase_start) {
    phases +=
        fmt::format(" {} {:.2f}/{:.2f}", last_name, at.first - last.first, at.second - last.second);
    last = at;
    last_name = core::job_phase_text(phase);
  }
  std::fprintf(stderr, "phases (wall/CPU s):%s\n", phases.c_str());
  return 0;
}

// verify GAME: the file check of the installed build.
int cmd_verify(const fs::path& game) {
  const Usage before = usage_of(RUSAGE_SELF);
  const auto start = Clock::now();
  auto report =
      core::verify_install_files(game, core::silent_progress_sink(), core::CancellationToken());
  const double wall = seconds_since(start);
  const Usage after = usage_of(RUSAGE_SELF);
  if (!report) die("verify: " + report.error().debug());
  if (!report->damaged.empty() || !report->missing.empty())
    die(fmt::format("verify: {} damaged, {} missing", report->damaged.size(),
                    report->missing.size()));
  std::printf("wall=%.3f cpu=%.3f rss_kib=%llu bytes=%llu files=%llu\n", wall,
              after.cpu - before.cpu, static_cast<unsigned long long>(after.rss),
              static_cast<unsigned long long>(report->byte_count),
              static_cast<unsigned long long>(report->file_count));
  return 0;
}

// measure CMD ARGS...: runs the command and reports its wall time, the CPU
// time of it and all its descendants, and the peak resident memory of the
// largest of them.
int cmd_measure(char** argv) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::execvp(argv[0], argv);
    std::perror("exec");
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid");
  }
  const double wall = seconds_since(start);
  const Usage u = usage_of(RUSAGE_CHILDREN);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(fmt::format("{} failed", argv[0]));
  std::printf("wall=%.3f cpu=%.3f rss_kib=%llu\n", wall, u.cpu,
              static_cast<unsigned long long>(u.rss));
  return 0;
}

void usage() {
  std::fprintf(stderr,
               "usage: vlt_install_bench certs DIR | port | publish TREE OUT SIZE SEED |\n"
               "       publish-many TREE COUNT SEED | publish-small TREE SOURCE SEED |\n"
               "       install URL CA GAME MANIFEST | verify GAME | measure CMD ARGS...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string_view cmd = argv[1];
  if (cmd == "certs" && argc == 3) return cmd_certs(argv[2]);
  if (cmd == "port" && argc == 2) return cmd_port();
  if (cmd == "publish" && argc == 6)
    return cmd_publish(argv[2], argv[3], parse_size(argv[4]), std::stoull(argv[5]));
  if (cmd == "publish-many" && argc == 5)
    return cmd_publish_many(argv[2], std::stoull(argv[3]), std::stoull(argv[4]));
  if (cmd == "publish-small" && argc == 5)
    return cmd_publish_small(argv[2], argv[3], std::stoull(argv[4]));
  if (cmd == "install" && argc == 6) return cmd_install(argv[2], argv[3], argv[4], argv[5]);
  if (cmd == "verify" && argc == 3) return cmd_verify(argv[2]);
  if (cmd == "measure" && argc >= 3) return cmd_measure(argv + 2);
  usage();
}
