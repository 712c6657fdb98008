/*
 * Updates the launcher from a release feed. fetch_launcher_update reads the feed, downloads a
 * strictly newer package and verifies its minisign signature against the built-in key. While it
 * works, the shared launcher_update slot moves from empty to Downloading, then to Ready holding
 * the package bytes, or back to empty on rejection. apply_launcher_update, or
 * install_launcher_update_on_exit, takes a Ready value out of the slot. install then verifies it
 * again, writes it to a private folder, starts it in its own session and ends the process through
 * the config hooks. Other helpers remove leftover installer copies and partial program files, and
 * adopt an install lock passed in by descriptor number.
 */
#include "app/desktop/selfupdate.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <optional>
#include <variant>

#include "app/desktop/app_config.hpp"
#include "app/events.hpp"
#include "core/client/semver.hpp"
#include "core/data_dir.hpp"
#include "core/folders.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/net/http_client.hpp"
#include "core/ops/probes.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/io.hpp"

#ifndef VLT_UPDATER_PUBLIC_KEY
#define VLT_UPDATER_PUBLIC_KEY ""
#endif

namespace vlt::app {
namespace {

constexpr std::string_view kTarget = "vlt_launcher::selfupdate";
// The same text is returned when the feed address or the package address is not https.
constexpr std::string_view kNotHttps =
    "The configured updater endpoint must use a secure protocol like `https`.";
// One text covers any unusable feed: a non-2xx status, JSON that is not an object, or a missing
// version, url or signature.
constexpr std::string_view kBadFeed = "Could not fetch a valid release JSON from the remote";

using Text = std::expected<void, std::string>;

std::optional<std::string> base64_decode(std::string_view text) {
  // Room for the most bytes base64 can decode to: 3 per 4 characters, plus 3 for an unpadded tail.
  // For example, 8 characters get 9 bytes. The buffer is cut to the real length after decoding.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // Original alphabet with padding. With no ignore set and no end pointer, a stray character or
  // trailing text makes the decode fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Splits on newlines and drops one carriage return per line. Blank lines in the middle are kept,
  // but a final newline adds no empty line. For example, "a\r\n\nb\n" gives "a", "", "b".
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// One GET with its body kept in memory up to a limit; the status is the
// caller's to judge.
struct Download final : core::ResponseHandler {
  explicit Download(std::uint64_t limit) : limit(limit) {}
  // Only a 200 whose announced length is over the limit ends the transfer early; any other status
  // is left for the caller to judge.
  core::Status on_head(const core::ResponseHead& head) override {
    status = head.status;
    if (status == 200 && head.content_length && *head.content_length > limit) return too_large();
    return {};
  }
  core::Status on_body(std::string_view piece) override {
    if (status != 200) return {};  // only the status matters
    // The running total is checked before appending, so body never exceeds limit. For example,
    // with limit 10 and 8 bytes held, a 3-byte piece fails.
    if (body.size() + piece.size() > limit) return too_large();
    body.append(piece);
    return {};
  }
  core::Status too_large() const {
    return std::unexpected(
        core::CoreError(core::ErrorKind::other,
                        fmt::format("the download is larger than the limit of {} bytes", limit)));
  }

  std::uint64_t limit;
  std::uint16_t status = 0;
  std::string body;
};

struct Offer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the signature file, decoded
};

// Takes version (required) and notes (optional) from the top level. The url and signature come
// from the top level too, unless a non-null platforms member exists; then they come from its entry
// for platform_key.
std::expected<Offer, std::string> read_feed(std::string_view body, std::string_view platform_key) {
  auto doc = core::json::parse(body);
  if (!doc || !doc->as_object()) return std::unexpected(std::string(kBadFeed));
  auto text = [](const core::json::Value* v) -> std::optional<std::string> {
    if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
    return *v->as_string();
  };
  Offer offer;
  auto version = text(doc->find("version"));
  if (!version) return std::unexpected(std::string(kBadFeed));
  offer.version = *version;
  offer.notes = text(doc->find("notes"));
  const core::json::Value* source = &*doc;
  if (const auto* platforms = doc->find("platforms"); platforms && !platforms->is_null()) {
    source = platforms->find(platform_key);
    // A platforms object without this platform is an error; it does not fall back to the top-level
    // url.
    if (source == nullptr)
      return std::unexpected(fmt::format(
          "the platform `{}` was not found on the response `platforms` object", platform_key));
  }
  auto url = text(source->find("url"));
  auto signature = text(source->find("signature"));
  if (!url || !signature) return std::unexpected(std::string(kBadFeed));
  offer.url = *url;
  // The feed's signature field carries the whole signature file in base64. The decoded text is
  // what verify_minisign splits into lines.
  auto decoded = base64_decode(*signature);
  if (!decoded) return std::unexpected(std::string("the package signature is not valid base64"));
  offer.signature = std::move(*decoded);
  return offer;
}

// The parser's text for an address that is not a URL; the https rule after.
Text check_endpoint(const std::string& url) {
  // The handle is released by curl_url_cleanup on every return path.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return std::unexpected(std::string("out of memory"));
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  char* scheme = nullptr;
  // When no scheme can be read, the address is refused like any other non-https one.
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return std::unexpected(std::string(kNotHttps));
  const bool https = std::string_view(scheme) == "https";
  curl_free(scheme);
  if (!https) return std::unexpected(std::string(kNotHttps));
  return {};
}

// The updater's own client: the held Fetcher's time-outs and trusted roots,
// not the launcher's user agent or headers.
std::expected<std::shared_ptr<core::HttpClient>, std::string> updater_client(App& app) {
  // Copies the NetConfig under the fetcher lock, so the client is built without holding it.
  const core::NetConfig net = app.fetcher.lock()->config;
  core::HttpClientSettings settings;
  settings.user_agent = fmt::format("vlt-updater/{}", kAppVersion);
  settings.connect_timeout = net.connect_timeout;
  settings.read_timeout = net.read_timeout;
  settings.extra_root_certificates = net.extra_root_certificates;
  return core::HttpClient::create(std::move(settings));
}

// A non-200 response is still a successful transfer here, so the status comes back through the out
// parameter. The body is empty unless the status was 200, because Download keeps only 200 bodies.
std::expected<std::string, std::string> get(core::HttpClient& client, const std::string& url,
                                            std::uint64_t limit, std::uint16_t& status) {
  Download download(limit);
  // This token is local and never cancelled here, so the transfer ends by completion, the size
  // limit or the client's time-outs.
  core::CancellationToken token;
  if (auto got = client.get(url, {}, token, download); !got)
    return std::unexpected(got.error().message());
  status = download.status;
  return std::move(download.body);
}

std::expected<std::string, std::string> download_package(core::HttpClient& client,
                                                         const Offer& offer,
                                                         const SelfUpdateConfig& config) {
  if (!offer.url.starts_with("https://")) return std::unexpected(std::string(kNotHttps));
  std::uint16_t status = 0;
  auto body = get(client, offer.url, config.max_package_bytes, status);
  if (!body) return body;
  // Only 200 is taken for the package, while the feed accepts any 2xx.
  if (status != 200)
    return std::unexpected(fmt::format("Download request failed with status: {}", status));
  // The package is verified before it is returned, so fetch_launcher_update stores only verified
  // bytes as Ready.
  if (auto ok = verify_minisign(config.public_key, *body, offer.signature); !ok)
    return std::unexpected(ok.error());
  return body;
}

void remove_copy(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Writes the package to a new private folder as an executable file and
// returns its path. A copy that fails half written (a full disk) goes at once.
std::expected<std::string, std::string> write_installer(const std::filesystem::path& data_dir,
                                                        const std::string& package) {
  // mkdtemp fills in the six X characters in place, which is why folder is a mutable string. The
  // new folder is created 0700 and is unique in the data folder.
  if (auto made = core::platform::make_dirs(data_dir, 0700); !made)
    return std::unexpected(made.error().text);
  std::string folder = (data_dir / fmt::format("{}XXXXXX", kInstallerCopyPrefix)).string();
  if (::mkdtemp(folder.data()) == nullptr)
    return std::unexpected(core::platform::last_io_error().text);
  // From here on, every failure removes the whole new folder before returning the error.
  auto failed = [&](std::string text) -> std::expected<std::string, std::string> {
    remove_copy(folder);
    return std::unexpected(std::move(text));
  };
  const std::string path = folder + "/installer";
  core::platform::Fd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!fd.valid()) return failed(core::platform::last_io_error().text);
  if (auto written = core::platform::write_all(fd.get(), package); !written)
    return failed(written.error().text);
  if (auto flushed = core::platform::flush_fd(fd.get()); !flushed)
    return failed(flushed.error().text);
  return path;
}

// Whether a process runs the installer of `folder`: as its program, or as
// the script an interpreter was given.
bool installer_running_from(const std::filesystem::path& folder) {
  // First asks find_running_processes about the folder. Failing that, it scans the NUL-separated
  // arguments in each numeric /proc entry's cmdline for one that starts with the folder path plus
  // a slash, as when an interpreter was given the installer as its script.
  if (!core::find_running_processes(folder).empty()) return true;
  const std::string prefix = folder.string() + "/";
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto& entry = *it;
    const std::string name = entry.path().filename().string();
    // Only all-digit names under /proc are processes; entries such as self are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = core::platform::read_file(entry.path() / "cmdline");
    // A cmdline that cannot be read, such as one from a process that has just ended, is skipped.
    if (!cmdline) continue;
    for (std::string_view rest = *cmdline; !rest.empty();) {
      const auto cut = rest.find('\0');
      if (rest.substr(0, cut).starts_with(prefix)) return true;
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  return false;
}

enum class AfterInstall { stay_closed, start_launcher };

// Checks, writes and starts the installer, then ends the process; returns
// only on failure.
Text install(const AppHandle& handle, const SelfUpdateConfig& config,
             const LauncherUpdateReady& ready, AfterInstall after) {
  // Verified again right before the bytes are written and run, even though the download was
  // verified when the slot was filled.
  if (auto ok = verify_minisign(config.public_key, ready.package, ready.signature); !ok) return ok;
  auto path = write_installer(handle.app->data_dir, ready.package);
  if (!path) return std::unexpected(path.error());
  // A start of the launcher while this one was ending (the copy takes a
  // while) wants a launcher afterwards: the installed one.
  WaitingStarts waiting;
  // Each hook in config is optional and is skipped when empty.
  if (config.take_waiting_starts) waiting = config.take_waiting_starts();
  if (waiting.any && after == AfterInstall::stay_closed) {
    log::info(kTarget, "the launcher was started again during the exit; the installer starts it");
    after = AfterInstall::start_launcher;
  }
  // exit_cleanup runs before the installer starts. If the start then fails,
  // restore_after_failed_start is called after the copy is removed.
  if (config.exit_cleanup) config.exit_cleanup();
  ProgramStart start;
  start.program = *path;
  start.args = {"--passive"};
  // "--passive" is always passed. "--start" is added for apply_launcher_update, or when a waiting
  // start turned stay_closed into start_launcher.
  if (after == AfterInstall::start_launcher) start.args.emplace_back("--start");
  start.quiet = true;
  // It outlives this process: neither a hang-up of the launcher's terminal
  // nor a signal to its process group is its to take.
  start.own_session = true;
  auto child = handle.platform->start_program(start);
  if (!child) {
    // The copy is as large as the package and would be left at every attempt.
    remove_copy(std::filesystem::path(*path).parent_path());
    if (config.restore_after_failed_start) config.restore_after_failed_start();
    // They try again, and find this launcher (or none, once it has ended).
    if (waiting.answer) waiting.answer(false);
    return std::unexpected(child.error().text);
  }
  // Waiting starts are answered true only once the installer has started. If end_process is empty,
  // install returns success and the process carries on.
  if (waiting.answer) waiting.answer(true);
  if (config.end_process) config.end_process(0);
  return {};
}

}  // namespace

SelfUpdateConfig default_self_update_config() {
  SelfUpdateConfig config;
  // The key comes from the build definition; every other field keeps its default.
  config.public_key = VLT_UPDATER_PUBLIC_KEY;
  config.running_version = std::string(kAppVersion);
  return config;
}

std::string launcher_feed_url(std::string_view base_url, std::string_view channel) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string segment;
  const bool only_dots =
      !channel.empty() && channel.find_first_not_of('.') == std::string_view::npos;
  for (unsigned char c : channel) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots);
    if (plain)
      segment.push_back(static_cast<char>(c));
    else
      segment += fmt::format("%{:02X}", c);
  }
  return fmt::format("{}/launcher/{}/latest.json", base_url, segment);
}

std::expected<void, std::string> verify_minisign(std::string_view public_key, std::string_view data,
                                                 std::string_view signature_file) {
  // Key: 42 bytes, that is "Ed", an 8-byte key id and the 32-byte public key. Signature file: an
  // untrusted comment, a 74-byte signature ("ED", key id, 64-byte signature), a trusted comment
  // and a 64-byte global signature.
  if (sodium_init() < 0) return std::unexpected(std::string("the signature library cannot start"));
  // The key: its base64 line, alone or as the last line of its file.
  std::string_view key_line;
  // The last non-empty line is used, so a whole key file with its comment line works as well as
  // the bare base64 line.
  for (auto line : lines_of(public_key))
    if (!line.empty()) key_line = line;
  if (key_line.empty())
    return std::unexpected(std::string("no updater public key is built into this launcher"));
  auto key = base64_decode(key_line);
  if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || key->compare(0, 2, "Ed") != 0)
    return std::unexpected(std::string("the updater public key is invalid"));

  auto lines = lines_of(signature_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("the package signature is not a minisign signature"));
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES)
    return std::unexpected(std::string("the package signature is not a minisign signature"));
  // Only the "ED" kind, which signs a hash of the data rather than the data itself, is accepted.
  if (sig->compare(0, 2, "ED") != 0)
    return std::unexpected(std::string("the package signature is not of the pre-hashed kind"));
  // Bytes 2 to 9 are the key id; they must match the same bytes of the built-in key.
  if (sig->compare(2, 8, *key, 2, 8) != 0)
    return std::unexpected(std::string("the package was signed with another key"));

  const unsigned char* pk = bytes(*key) + 10;
  // BLAKE2b at its 64-byte maximum length; this hash, not the package, is what the first signature
  // covers.
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size(), nullptr, 0);
  if (crypto_sign_verify_detached(bytes(*sig) + 10, hash, sizeof hash, pk) != 0)
    return std::unexpected(std::string("the package signature does not match the package"));
  // The global signature covers the 64 raw signature bytes followed by the trusted comment, so an
  // altered comment fails here.
  std::string signed_comment = sig->substr(10);
  signed_comment.append(lines[2].substr(kTrusted.size()));
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(),
                                  pk) != 0)
    return std::unexpected(
        std::string("the trusted comment of the package signature does not verify"));
  return {};
}

std::expected<void, std::string> fetch_launcher_update(const AppHandle& handle,
                                                       const SelfUpdateConfig& config) {
  App& app = *handle.app;
  std::string base_url, channel;
  bool offline = false;
  {
    auto settings = app.settings.lock();
    // All three settings are read under one lock, which is released before any network work.
    base_url = core::resolve_base_url(settings->base_url, *handle.env);
    channel = settings->launcher_channel;
    offline = settings->offline_mode;
  }
  if (offline) return {};
  // Consent is read under a second lock; with none recorded, nothing is fetched.
  if (app.settings.lock()->consent.accepted_version == 0) return {};

  const std::string feed = launcher_feed_url(base_url, channel);
  if (auto ok = check_endpoint(feed); !ok) return ok;
  auto client = updater_client(app);
  if (!client) return std::unexpected(client.error());

  std::uint16_t status = 0;
  auto body = get(**client, feed, config.max_feed_bytes, status);
  if (!body) return std::unexpected(body.error());
  auto running = core::parse_semver(config.running_version);
  std::optional<Offer> offer;
  // 204 means no release and is reported as up to date. Any other 2xx is read as a feed, and every
  // other status fails.
  if (status != 204) {
    if (status < 200 || status > 299) return std::unexpected(std::string(kBadFeed));
    auto read = read_feed(*body, config.platform_key);
    if (!read) return std::unexpected(read.error());
    auto offered = core::parse_semver(read->version);
    if (!offered)
      return std::unexpected(
          fmt::format("invalid version `{}` in the release feed", read->version));
    // An update is offered only when strictly newer than the running version; an unparsable
    // running version offers nothing. For example, 1.2.0 is not newer than 1.10.0.
    if (running && core::compare_semver(*offered, *running) == std::strong_ordering::greater)
      offer = std::move(*read);
  }
  if (!offer) {
    log::info(kTarget, "launcher is up to date ({})", config.running_version);
    return {};
  }

  log::info(kTarget, "launcher update {} available; downloading", offer->version);
  *app.launcher_update.lock() = LauncherUpdateDownloading{offer->version, offer->notes};
  emit_state_changed(handle);

  auto package = download_package(**client, *offer, config);
  if (!package) {
    log::warn(kTarget, "launcher update {} rejected: {}", offer->version, package.error());
    *app.launcher_update.lock() = std::monostate{};
    emit_state_changed(handle);
    return std::unexpected(package.error());
  }
  log::info(kTarget, "launcher update {} downloaded and its signature verified ({} bytes)",
            offer->version, package->size());
  *app.launcher_update.lock() = LauncherUpdateReady{
      offer->version, offer->notes, std::move(*package), std::move(offer->signature)};
  emit_state_changed(handle);
  return {};
}

std::expected<void, std::string> apply_launcher_update(const AppHandle& handle,
                                                       const SelfUpdateConfig& config) {
  App& app = *handle.app;
  // While any game job runs, nothing is taken from the slot.
  if (any_job_active(app))
    return std::unexpected(
        std::string("A game download is running. The launcher will update when it finishes or when "
                    "you close it."));
  // Reading and emptying the slot happen under one lock, so two callers cannot both take the same
  // update. This function does not put it back after a failed install.
  LauncherUpdateSlot taken = std::exchange(*app.launcher_update.lock(), std::monostate{});
  auto* ready = std::get_if<LauncherUpdateReady>(&taken);
  if (ready == nullptr) return std::unexpected(std::string("No launcher update is ready."));
  log::info(kTarget, "installing launcher update {}", ready->version);
  auto installed = install(handle, config, *ready, AfterInstall::start_launcher);
  if (!installed)
    log::warn(kTarget, "launcher update {} was not installed: {}", ready->version,
              installed.error());
  return installed;
}

// Removes each entry of the data folder that starts with kInstallerCopyPrefix, is a real directory
// rather than a link, and has no installer running from it. An unreadable data folder ends the
// loop quietly.
void remove_stale_installer_copies(const std::filesystem::path& data_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto& entry = *it;
    const std::filesystem::path folder = entry.path();
    if (!folder.filename().string().starts_with(kInstallerCopyPrefix)) continue;
    std::error_code kind;
    if (!entry.is_directory(kind) || entry.is_symlink(kind)) continue;
    if (installer_running_from(folder)) continue;
    remove_copy(folder);
    log::info(kTarget, "removed the launcher update copy {} that no installer runs from",
              folder.string());
  }
}

std::filesystem::path launcher_program_dir(const core::platform::Env& env) {
  return core::local_app_data_dir(env) / "Veltrane" / "Program";
}

void remove_partial_program_copies(const std::filesystem::path& program_dir) {
  std::vector<std::string> partial;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(program_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(kPartialProgramPrefix)) partial.push_back(std::move(name));
  }
  // Without any partial names, the lock is never touched.
  if (partial.empty()) return;
  // The installer's lock is a flock(2) one, the kind flock(1) takes (an
  // fcntl lock would not see it), on the folder as the installer opens it
  // (through a link too).
  core::platform::Fd folder(::open(program_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return;
  // Non-blocking: while the installer holds the lock, its partial files are in use and stay.
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
    log::info(kTarget, "an install of the launcher into {} is running; its partial files stay",
              program_dir.string());
    return;
  }
  for (const auto& name : partial) {
    // Names are resolved against the locked folder's descriptor without following links, and only
    // regular files are unlinked.
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) continue;
    log::info(kTarget, "removed the partial launcher program {} that a cut install left",
              (program_dir / name).string());
  }
}

// The number must be whole decimal text above 2, so stdin, stdout and stderr are refused. It must
// name an open directory with the same device and inode as program_dir. Any failure returns an
// empty Fd; for example, "7x" or "2" is refused.
core::platform::Fd take_passed_install_lock(std::string_view number,
                                            const std::filesystem::path& program_dir) {
  int fd = -1;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), fd);
  if (error != std::errc() || end != number.data() + number.size() || fd <= STDERR_FILENO)
    return {};
  struct stat held {};
  struct stat folder {};
  if (::fstat(fd, &held) != 0 || !S_ISDIR(held.st_mode) ||
      ::stat(program_dir.c_str(), &folder) != 0 || held.st_dev != folder.st_dev ||
      held.st_ino != folder.st_ino)
    return {};
  // Close-on-exec keeps the adopted lock from being passed on to programs started later.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return {};
  return core::platform::Fd(fd);
}

void install_launcher_update_on_exit(const AppHandle& handle, const SelfUpdateConfig& config) {
  App& app = *handle.app;
  // A first look without taking anything, so with nothing ready or a job running the slot stays as
  // it is.
  if (!std::holds_alternative<LauncherUpdateReady>(*app.launcher_update.lock())) return;
  if (any_job_active(app)) return;
  LauncherUpdateSlot taken = std::exchange(*app.launcher_update.lock(), std::monostate{});
  // Checked again after taking, since the slot could have changed between the two locks.
  auto* ready = std::get_if<LauncherUpdateReady>(&taken);
  if (ready == nullptr) return;
  log::info(kTarget, "installing launcher update {} on exit", ready->version);
  // stay_closed: the launcher is not restarted after the install, unless a start during the exit
  // asked for one.
  if (auto installed = install(handle, config, *ready, AfterInstall::stay_closed); !installed)
    log::warn(kTarget, "launcher update on exit failed: {}", installed.error());
}

}  // namespace vlt::app
