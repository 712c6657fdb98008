/*
 * Runs one GET with retries. Each try streams its body through a BodyCollector that checks status,
 * content type and size and charges the shared bandwidth budget. Each failure is classed as
 * retryable or final. A retryable failure sleeps for the server's Retry-After hint if one was
 * sent, otherwise for a jittered exponential back-off, and the sleep races the cancel token.
 * Helpers parse Retry-After, compute the back-off and format durations for the retry log line.
 */
#include "core/net/fetch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <random>

#include "core/log/log.hpp"
#include "core/text.hpp"

namespace vlt::core {
namespace {

using namespace std::chrono_literals;

// Upper bound on a server's Retry-After wait, so a large value cannot stall a job.
constexpr auto kRetryAfterCap = 120s;

// Visible ASCII and tabs only; anything else makes a header value unusable.
bool is_plain_header_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// Network failures, corrupt bodies, 5xx, 408 and 429 are worth another try; other HTTP statuses,
// cancellation and every other kind end the fetch.
bool retryable_fetch_error(const CoreError& e) {
  switch (e.kind()) {
    case ErrorKind::offline:
    case ErrorKind::dns:
    case ErrorKind::proxy:
    case ErrorKind::timeout:
    case ErrorKind::corrupt:
      return true;
    case ErrorKind::http:
      return e.status() >= 500 || e.status() == 408 || e.status() == 429;
    default:
      return false;
  }
}

// Collects the body of one try with the size, content and bandwidth rules.
class BodyCollector final : public ResponseHandler {
 public:
  BodyCollector(const FetchRequest& request, const std::string& url)
      : request_(request), url_(url) {}

  Status on_head(const ResponseHead& head) override {
    // Any non-200 status fails the try, but its Retry-After is kept for the back-off first.
    if (head.status != 200) {
      if (const std::string* v = head.header("Retry-After"); v && is_plain_header_text(*v))
        hint_ = parse_retry_after(*v);
      // 407 becomes a proxy error, which is retryable, while other 4xx statuses are final.
      if (head.status == 407) return fail(ErrorKind::proxy, fmt::format("HTTP 407 from {}", url_));
      return fail(CoreError::http(head.status, url_));
    }
    // Content-Type is compared in lower case; an HTML type means a sign-in page answered instead
    // of the service. A header holding control bytes counts as absent.
    if (request_.reject_html) {
      const std::string* v = head.header("Content-Type");
      const std::string type = (v && is_plain_header_text(*v)) ? ascii_lower(*v) : std::string();
      if (type.find("text/html") != std::string::npos)
        return fail(ErrorKind::captivePortal, fmt::format("{} returned {}", url_, type));
    }
    if (head.content_length) {
      // A declared length over the limit is refused before any body arrives; one within it
      // presizes the buffer.
      if (*head.content_length > request_.max_bytes)
        return fail(ErrorKind::corrupt, fmt::format("{} is {} bytes, expected at most {}", url_,
                                                    *head.content_length, request_.max_bytes));
      body_.reserve(static_cast<std::size_t>(*head.content_length));
    }
    return {};
  }

  Status on_body(std::string_view piece) override {
    const Fetcher& f = request_.fetcher;
    // The limiter is charged before the bytes are counted or kept: at 1000 B/s after an idle
    // spell, a 4000-byte piece waits 3.75 s.
    const auto wait = f.limiter->reserve(piece.size());
    // Raced against the token too: at a tiny limit a pause must still answer at once.
    if (wait > 0ns && !f.limiter->timer().sleep_for(wait, request_.cancel_token))
      return fail(ErrorKind::cancelled);
    f.stats->bytes.fetch_add(piece.size());
    body_.append(piece);
    // Checked after appending, since a server may send no length or more than it declared.
    if (body_.size() > request_.max_bytes)
      return fail(ErrorKind::corrupt, fmt::format("{} larger than expected", url_));
    if (request_.on_received) request_.on_received(body_.size());
    return {};
  }

  std::string take_body() { return std::move(body_); }
  std::optional<std::chrono::seconds> hint() const { return hint_; }

 private:
  // Held by reference: a collector lives only within one try of fetch_bytes, where the request and
  // the url outlive it.
  const FetchRequest& request_;
  const std::string& url_;
  std::string body_;
  std::optional<std::chrono::seconds> hint_;
};

std::uint64_t random_between(std::uint64_t lo, std::uint64_t hi) {
  // One generator per thread, seeded once, so concurrent fetches need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(lo, hi)(generator);
}

// The remainder is zero-padded to `digits` and then its trailing zeros are stripped: whole 1,
// fraction 500000000, 9 digits gives "1.5s".
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits,
                          std::string_view unit) {
  if (fraction == 0) return fmt::format("{}{}", whole, unit);
  std::string f = fmt::format("{:0{}}", fraction, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return fmt::format("{}.{}{}", whole, f, unit);
}

}  // namespace

std::chrono::milliseconds retry_delay(std::uint32_t n, std::chrono::nanoseconds base,
                                      std::chrono::nanoseconds cap) {
  // Example: n 3, base 400 ms, cap 30 s gives 3.2 s, under the cap, so m is 3200 and the delay is
  // uniform in 1600–3200 ms.
  const int shift = static_cast<int>(std::min<std::uint32_t>(n, 16));
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t b = std::max<std::int64_t>(base.count(), 0);
  // A product that would overflow saturates to the int64 maximum before the cap applies.
  const std::int64_t d = b > (kMax >> shift) ? kMax : (b << shift);
  const std::int64_t capped = std::min<std::int64_t>(d, std::max<std::int64_t>(cap.count(), 0));
  const std::uint64_t m = static_cast<std::uint64_t>(capped / 1'000'000);
  // A zero base or cap still yields 0 or 1 ms, since the upper bound is at least 1.
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(random_between(m / 2, std::max<std::uint64_t>(m, 1))));
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value) {
  if (!is_plain_header_text(value)) return std::nullopt;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.starts_with('+')) value.remove_prefix(1);
  // After trimming and one optional plus sign, an empty value such as "+" gives nothing.
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // A number that would overflow 64 bits is refused rather than wrapped; large valid numbers are
    // clamped to 120 s below.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return std::chrono::seconds(std::min<std::uint64_t>(n, kRetryAfterCap.count()));
}

std::string format_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  // Picks the largest unit the value reaches: 1,500,000,000 ns gives "1.5s" and 800,000,000 ns
  // gives "800ms". Negative durations print as 0ns.
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

Result<std::string> fetch_bytes(const FetchRequest& request) {
  const Fetcher& f = request.fetcher;
  const std::string url = join_url(f.config.base_url, request.path);
  // An absolute plain-http path is refused with the same TLS error as an http base.
  if (url.starts_with("http://")) return std::unexpected(check_base_url(url).error());

  const HeaderList headers(request.headers.begin(), request.headers.end());
  NetTimer& timer = f.limiter->timer();
  std::uint32_t attempt = 0;
  while (true) {
    ++attempt;
    std::optional<std::chrono::seconds> hint;
    std::optional<CoreError> error;
    // Cancellation is checked before each try, and the check below returns it without a retry.
    if (request.cancel_token.is_cancelled()) {
      error = CoreError(ErrorKind::cancelled);
    } else {
      f.stats->requests.fetch_add(1);
      BodyCollector collector(request, url);
      auto sent = f.client->get(url, headers, request.cancel_token, collector);
      // The hint is read even when the try failed, since on_head stores it while failing.
      hint = collector.hint();
      if (!sent) {
        error = std::move(sent.error());
      } else {
        std::string body = collector.take_body();
        // When HTML is refused, a 200 body starting with '<' also counts as a sign-in page, which
        // catches servers that label HTML with another type.
        if (request.reject_html && !body.empty() && body.front() == '<')
          error = CoreError(ErrorKind::captivePortal, fmt::format("{} returned HTML", url));
        else
          return body;
      }
    }

    // Stops on cancellation, on a final error, or once the attempt count reaches max_attempts, so
    // six attempts allow at most five sleeps.
    if (error->kind() == ErrorKind::cancelled || !retryable_fetch_error(*error) ||
        attempt >= f.config.max_attempts)
      return std::unexpected(std::move(*error));
    f.stats->retries.fetch_add(1);
    // The server's Retry-After, already capped at 120 s, takes priority over the computed
    // back-off.
    const std::chrono::nanoseconds delay =
        hint ? std::chrono::nanoseconds(*hint)
             : std::chrono::nanoseconds(
                   retry_delay(attempt, f.config.retry_base, f.config.retry_cap));
    log::warn("net", "retry {} for {} in {}: {}", attempt, request.path, format_duration(delay),
              error->message());
    // A cancel during the sleep returns cancelled, not the last error.
    if (!timer.sleep_for(delay, request.cancel_token)) return fail(ErrorKind::cancelled);
  }
}

}  // namespace vlt::core
