/*
 * Runs each HTTPS GET as one libcurl easy handle, driven on the calling thread by a pooled multi
 * handle, and feeds the response head and body pieces to a ResponseHandler. A Transfer holds the
 * state that the header, body and prerequest callbacks share: the head being built, whether it
 * reached the handler, the handler's first error, and the time of the last activity.
 * HttpClient::create builds one X509 root store from the compiled-in and extra PEM roots, plus a
 * share handle for DNS and TLS sessions that is guarded by one mutex per lock kind. get installs
 * that store on each connection and takes multi handles from an idle pool so their connections can
 * be reused. Its poll loop ends on completion, a handler error, cancellation, or an idle deadline
 * counted once the connection is up.
 */
#include "core/net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "core/text.hpp"

namespace vlt::embedded {
// The PEM bundle of roots linked into the program, read by compiled_in_roots and by create.
extern const std::string_view root_certificates_pem;
}

namespace vlt::core {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Idle multi handles kept for their open connections.
constexpr std::size_t kMaxIdleMultis = 16;
// Passed to CURLOPT_MAXREDIRS; one redirect more ends the transfer with a libcurl code that has no
// case in failure_from_curl.
constexpr long kMaxRedirects = 10;
// Passed to CURLOPT_MAXAGE_CONN: a kept connection idle longer than this many seconds is not
// reused.
constexpr long kIdleConnectionSeconds = 90;
// Used both as the idle time before the first TCP keep-alive probe and as the interval between
// probes.
constexpr long kKeepAliveSeconds = 15;

// Runs curl_global_init once per process, on whichever thread calls create first; later calls
// return at once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Strips spaces and tabs only, from both ends; for example "  gzip\t" becomes "gzip". The caller
// strips the line ends before this runs.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Rounds up so that a nonzero wait below one millisecond does not become zero, then clamps to
// 0..0x7fffffff so the value fits both a long and an int; for example 1500 µs gives 2, and a
// negative duration gives 0.
long to_millis(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::ceil<milliseconds>(d).count();
  return static_cast<long>(std::clamp<std::int64_t>(ms, 0, 0x7fffffff));
}

// Truncates to whole milliseconds for the error text, unlike to_millis; 2.7 ms prints as "2 ms".
std::string format_timeout(std::chrono::nanoseconds d) {
  return fmt::format("{} ms", std::chrono::duration_cast<milliseconds>(d).count());
}

// The state of one transfer, seen by the libcurl callbacks.
struct Transfer {
  // Queried for the status and the declared body length.
  CURL* easy = nullptr;
  // Not owned; it points at the caller's handler for the duration of get.
  ResponseHandler* handler = nullptr;
  // Rebuilt for every response head; only the final one reaches the handler.
  ResponseHead head;
  // Set before on_head is called, so on_head is never called a second time for this transfer, even
  // after it fails.
  bool head_delivered = false;
  // Holds the first handler failure. The callbacks return 0 after setting it, which makes libcurl
  // abort, and get returns this error instead of libcurl's.
  std::optional<CoreError> handler_error;
  // Whether the connection of the current request is up; until then the
  // connect time-out, not the idle deadline, bounds the wait.
  bool connected = false;
  // Updated on header lines, on connection and after each body piece; get measures idle time from
  // it.
  Clock::time_point last_activity;

  // Takes the status and the declared length from libcurl rather than from the parsed fields,
  // hands the head to the handler, and returns false with handler_error set when on_head refuses.
  // A length that libcurl reports as -1 (unknown) leaves content_length empty.
  bool deliver_head() {
    head_delivered = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Clamped to 0..65535 so that an out-of-range status cannot wrap in the 16-bit field.
    head.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 0xffff));
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
      head.content_length = static_cast<std::uint64_t>(length);
    auto st = handler->on_head(head);
    if (!st) {
      handler_error = std::move(st.error());
      return false;
    }
    return true;
  }
};

// A head after which libcurl waits for another: an interim 1xx, or a
// redirect it follows.
bool is_interim_head(const ResponseHead& head) {
  // For example, 100 or 103 is interim, and 302 with a Location is interim because FOLLOWLOCATION
  // is on, while a 3xx without a Location is final.
  return head.status < 200 ||
         (head.status >= 300 && head.status < 400 && head.header("Location") != nullptr);
}

// Header callback, called once per line, including the status line and the blank line that ends
// each head. Returning anything other than len makes libcurl abort the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  t->last_activity = Clock::now();
  // Trailer fields of a chunked body change nothing already decided.
  if (t->head_delivered) return len;
  std::string_view line(data, len);
  // Every response (a redirect, an interim 1xx, the final one) starts anew.
  if (line.starts_with("HTTP/")) {
    // Clears the fields, status and length of the previous head, so a redirect's fields never
    // reach the final head.
    t->head = ResponseHead{};
    return len;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The head is complete: the final one is decided on now, so that a
    // refusal never waits for a body that may not come.
    long status = 0;
    // The status comes from libcurl, because the status line itself is not parsed.
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->head.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 0xffff));
    // An interim head is dropped here; the next status line resets it.
    if (!is_interim_head(t->head) && !t->deliver_head()) return 0;
    return len;
  }
  const auto colon = line.find(':');
  // A line with no colon is ignored rather than failing the transfer.
  if (colon == std::string_view::npos) return len;
  t->head.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                               std::string(trim_blanks(line.substr(colon + 1))));
  return len;
}

// Write callback. It first delivers the head if that has not yet reached the handler, then hands
// the piece to on_body; returning 0 aborts the transfer.
size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (!t->head_delivered && !t->deliver_head()) return 0;
  auto st = t->handler->on_body(std::string_view(data, len));
  if (!st) {
    t->handler_error = std::move(st.error());
    return 0;
  }
  // Counted after the handler, so that its bandwidth wait is not taken for
  // a silent server.
  t->last_activity = Clock::now();
  return len;
}

// Called once the connection of a request is up, before the request goes out.
int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  // Switches get's loop from the connect time-out to the idle deadline, and starts the idle clock
  // now rather than at the start of get.
  t->connected = true;
  t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Builds an HttpFailure from a failed libcurl result. The text comes from the error buffer when
// libcurl wrote one, otherwise from the generic text for the code. The class comes from the code;
// a code with no case leaves client_class as constructed, and only then is a proxy CONNECT status
// checked.
HttpFailure failure_from_curl(CURLcode code, const char* error_buffer, CURL* easy) {
  HttpFailure f;
  // error_buffer is zeroed before the transfer, so an empty first byte means libcurl left no
  // detail.
  f.text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      f.client_class = HttpFailureClass::dns;
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      f.client_class = HttpFailureClass::proxy;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      f.client_class = HttpFailureClass::timeout;
      // Set the same way as get's own idle-deadline failure, so both kinds of time-out look alike
      // to map_http_error.
      f.timed_out = true;
      break;
    // Only https is enabled, so an unsupported protocol is a request or a
    // redirect that would leave TLS.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      f.client_class = HttpFailureClass::tls;
      break;
    default:
      break;
  }
  if (f.client_class == HttpFailureClass::unknown) {
    // A CONNECT through the proxy that was refused.
    long connect_code = 0;
    // For example, a proxy that answers CONNECT with 407 makes this a proxy failure even when
    // libcurl's code is not one of the proxy codes.
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK &&
        connect_code >= 300)
      f.client_class = HttpFailureClass::proxy;
  }
  return f;
}

// Reads PEM certificates until the first one that fails to parse or the text ends. The caller owns
// each returned X509; an empty result means none could be read.
std::vector<X509*> parse_certificates(std::string_view pem) {
  std::vector<X509*> certs;
  // The memory BIO reads the view in place, so the text must outlive the loop.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  BIO_free(bio);
  return certs;
}

// The compiled-in roots, parsed once and kept for the life of the process.
const std::vector<X509*>& compiled_in_roots() {
  // Allocated and not deleted in the shown code, so the X509 pointers stay valid for every store
  // built later.
  static const auto* roots =
      new std::vector<X509*>(parse_certificates(vlt::embedded::root_certificates_pem));
  return *roots;
}

// The roots in one store that every TLS connection of a client shares, so
// that a new connection does not parse the bundle again.
X509_STORE* make_root_store(std::string_view extra_pem, std::string& error) {
  // Adds the compiled-in roots, which stay owned by compiled_in_roots, and then the extra roots.
  // Each extra root is freed after adding, because X509_STORE_add_cert takes its own reference.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    error = "cannot allocate the root store";
    return nullptr;
  }
  // Only successful adds are counted.
  int count = 0;
  for (X509* cert : compiled_in_roots())
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
  for (X509* cert : parse_certificates(extra_pem)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
    X509_free(cert);
  }
  // With no roots, every verification would fail, so create fails instead.
  if (count == 0) {
    error = "no root certificates";
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

// SSL context callback, run when libcurl builds a TLS context. set1 takes a new reference on the
// store, so each context shares the client's store without taking over the client's own reference.
CURLcode use_root_store(CURL*, void* ssl_ctx, void* store) {
  // Replaces whatever store libcurl set up: only these roots are trusted.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

// A linear scan in which the first match wins, so with two Location fields the first is used.
const std::string* ResponseHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii_iequals(n, name)) return &v;
  return nullptr;
}

// Rejects an empty name and any name holding control bytes, colons or spaces; a value may hold any
// byte except controls, with tab allowed. For example ("X-A", "1\t2") passes, while ("X A", "1")
// and ("X-A", "1\r\nY: 2") do not. Bytes 0x80 and above pass in both.
bool header_is_sendable(std::string_view name, std::string_view value) {
  auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (control(c) || c == ':' || c == ' ') return false;
  for (unsigned char c : value)
    if (control(c) && c != '\t') return false;
  return true;
}

// Per-client state shared by every get on every thread: the settings, the roots in two forms, the
// share handle with its locks, and the pool of idle multi handles.
struct HttpClient::Impl {
  HttpClientSettings settings;
  // The compiled-in bundle followed by the extra roots, used only when the TLS back end lacks the
  // SSL context hook.
  std::string roots_pem;
  X509_STORE* roots = nullptr;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data, so DNS locks and TLS-session
  // locks never block each other.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex idle_mutex;
  // Holds at most kMaxIdleMultis handles and is guarded by idle_mutex.
  std::vector<CURLM*> idle_multis;

  // Runs when the last shared_ptr to the client is released, so every get must have returned by
  // then.
  ~Impl() {
    for (CURLM* m : idle_multis) curl_multi_cleanup(m);
    if (share) curl_share_cleanup(share);
    X509_STORE_free(roots);
  }

  // Lock callback of the share handle. The access mode is ignored, so shared readers also exclude
  // each other.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  // Reuses the most recently returned multi handle, whose connection cache may still hold a live
  // connection, otherwise makes a new one. Returns nullptr when curl_multi_init fails.
  CURLM* take_multi() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle_multis.empty()) {
        CURLM* m = idle_multis.back();
        idle_multis.pop_back();
        return m;
      }
    }
    // Created outside the lock, so other threads are not held up.
    return curl_multi_init();
  }

  // Keeps the handle while fewer than kMaxIdleMultis are idle. The seventeenth is cleaned up
  // outside the lock, which closes its connections.
  void give_back(CURLM* multi) {
    {
      std::lock_guard lock(idle_mutex);
      if (idle_multis.size() < kMaxIdleMultis) {
        idle_multis.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, so unique_ptr<Impl> can destroy it.
HttpClient::~HttpClient() = default;

// Checks that libcurl has TLS, builds both forms of the roots, then builds the share handle. On
// failure it returns the text, and ~Impl frees whatever was already made.
std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    HttpClientSettings settings) {
  global_init();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0)
    return std::unexpected(std::string("libcurl has no TLS support"));
  auto impl = std::make_unique<Impl>();
  impl->roots_pem = std::string(vlt::embedded::root_certificates_pem);
  // The newline keeps the last END line of the compiled-in bundle and the first BEGIN line of the
  // extra roots on separate lines.
  if (!impl->roots_pem.empty() && impl->roots_pem.back() != '\n') impl->roots_pem += '\n';
  impl->roots_pem += settings.extra_root_certificates;
  impl->settings = std::move(settings);
  std::string store_error;
  // Reads from settings after the move; make_root_store adds the compiled-in roots itself.
  impl->roots = make_root_store(impl->settings.extra_root_certificates, store_error);
  if (impl->roots == nullptr) return std::unexpected(store_error);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return std::unexpected(std::string("cannot create a share handle"));
  // DNS results and TLS sessions are shared by every transfer of this client, while connections
  // stay within each multi handle.
  for (auto [opt, val] : {std::pair{CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS},
                          std::pair{CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION}}) {
    if (CURLSHcode c = curl_share_setopt(impl->share, opt, val); c != CURLSHE_OK)
      return std::unexpected(std::string(curl_share_strerror(c)));
  }
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  // The callbacks receive impl.get(), which stays valid after impl moves into the client.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

// Runs the transfer on the calling thread: builds an easy handle, attaches it to a pooled multi
// handle, and loops over perform, info-read and poll until the transfer ends or the loop ends it.
// Once the handle is attached, every path goes through the same cleanup and returns the multi
// handle to the pool.
Status HttpClient::get(const std::string& url, const HeaderList& headers,
                       const CancellationToken& token, ResponseHandler& handler) {
  // A token that is already cancelled fails before any handle is made.
  if (token.is_cancelled()) return fail(ErrorKind::cancelled);
  const HttpClientSettings& s = impl_->settings;

  CURL* easy = curl_easy_init();
  if (easy == nullptr) return fail(ErrorKind::other, "http client: cannot create a transfer");
  curl_slist* header_lines = curl_slist_append(nullptr, "Accept: */*");
  for (const auto& [name, value] : headers) {
    if (!header_is_sendable(name, value)) continue;
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_lines = curl_slist_append(header_lines, line.c_str());
  }

  // t lives in this frame. The callbacks reach it through the data pointers set below, and they
  // run only inside curl_multi_perform in this function.
  Transfer t;
  t.easy = easy;
  t.handler = &handler;
  // Zeroed so that failure_from_curl can tell whether libcurl wrote a message.
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  // https only, for the first URL and for every redirect; any other scheme fails as
  // CURLE_UNSUPPORTED_PROTOCOL, which is classed as tls.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_AUTOREFERER, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, s.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_lines);
  // Bodies are handed over exactly as received, with no decompression.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Only the connect phase has a libcurl time-out; the loop below enforces the read deadline.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, to_millis(s.connect_timeout));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  // Only the compiled-in roots (and a test's own): no store on disk is read.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_root_store) == CURLE_OK) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, impl_->roots);
  } else {
    // A TLS back end without that hook parses the bundle per connection.
    curl_blob blob{impl_->roots_pem.data(), impl_->roots_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals, which matters when many threads run transfers.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body_piece);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  // A proxy's answer to CONNECT is no response of the server.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  CURLM* multi = impl_->take_multi();
  if (multi == nullptr) {
    curl_easy_cleanup(easy);
    curl_slist_free_all(header_lines);
    return fail(ErrorKind::other, "http client: cannot create a transfer");
  }
  curl_multi_add_handle(multi, easy);

  std::optional<Status> outcome;
  std::optional<CURLcode> finished;
  {
    // The callback may run on another thread; curl_multi_wakeup interrupts curl_multi_poll, so a
    // cancel is seen during the current poll rather than after its time-out.
    auto wake = token.on_cancel([multi] { curl_multi_wakeup(multi); });
    t.last_activity = Clock::now();
    while (true) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      // Checked before mc and the message queue, so the handler's error wins over the abort
      // libcurl reports for it.
      if (t.handler_error) {
        outcome = std::unexpected(std::move(*t.handler_error));
        break;
      }
      if (mc != CURLM_OK) {
        outcome = fail(ErrorKind::other, fmt::format("http client: {}", curl_multi_strerror(mc)));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) finished = msg->data.result;
      if (finished) break;
      if (token.is_cancelled()) {
        outcome = fail(ErrorKind::cancelled);
        break;
      }
      // Until the connection is up, idle stays zero, so the wait below is capped only by
      // read_timeout and the one-second ceiling while libcurl's connect time-out runs.
      const auto idle = t.connected ? Clock::now() - t.last_activity : Clock::duration::zero();
      if (t.connected && idle >= s.read_timeout) {
        HttpFailure f;
        f.text = fmt::format("Operation timed out: no data from the server for {}",
                             format_timeout(s.read_timeout));
        f.timed_out = true;
        f.client_class = HttpFailureClass::timeout;
        outcome = std::unexpected(map_http_error(f));
        break;
      }
      // With read_timeout at 30 s, an idle time of 29.9996 s leaves 0.4 ms, which rounds up to 1;
      // an idle time of 2 s leaves 28000, capped to 1000. The loop therefore checks the token and
      // the deadline at least once a second.
      const long wait_ms = std::clamp<long>(to_millis(s.read_timeout - idle), 1, 1000);
      // Returns early on socket activity or on a wakeup from the cancel callback.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
    // `wake` ends here: no cancel callback can touch the multi handle after this.
  }

  if (finished) {
    if (*finished == CURLE_OK) {
      // If neither callback delivered the head, it is delivered here, so a successful get has
      // always called on_head once.
      if (!t.head_delivered && !t.deliver_head())
        outcome = std::unexpected(std::move(*t.handler_error));
      else
        outcome = Status{};
    } else if (t.handler_error) {
      outcome = std::unexpected(std::move(*t.handler_error));
    } else {
      outcome = std::unexpected(map_http_error(failure_from_curl(*finished, error_buffer, easy)));
    }
  }

  // The easy handle is removed before cleanup and before the multi handle goes back to the pool,
  // so a reused multi handle holds no old transfer.
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(header_lines);
  impl_->give_back(multi);
  // Each break of the loop sets outcome or finished, and the finished branch always sets outcome.
  return *outcome;
}

}  // namespace vlt::core
