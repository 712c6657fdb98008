/*
 * Integration tests for the fetch layer, run against a local HTTPS test service whose answers each
 * test scripts per path. Each test builds a Fetcher with build_http_client, usually with a
 * FakeNetTimer so that back-off waits are recorded instead of slept, then calls fetch_bytes on a
 * FetchRequest. It then checks the bytes or CoreError returned, the requests the service recorded,
 * the counters in the fetcher's shared stats and the warnings logged on the "net" channel.
 * Together the tests pin down retries and their delays, Retry-After handling, refusal of HTML,
 * size limits, redirects, TLS, time-outs, cancellation, reuse of one client and a bandwidth budget
 * shared by copies.
 */
#include "core/net/fetch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/log/log.hpp"
#include "tests/support/fake_timer.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/test_service.hpp"

namespace vlt::core {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::FakeNetTimer;
using test::TestService;

// Each test gets a fresh test service, a fresh fake timer and a fresh log capture, so recorded
// requests, sleeps and warnings start empty.
class FetchTest : public ::testing::Test {
 protected:
  // A fetcher on the test service whose back-off runs on a fake timer.
  Fetcher fetcher(NetConfig config) {
    // Every fetcher built here shares timer_, so sleeps() gathers the back-off waits of all
    // fetchers in one test.
    auto f = build_http_client(config, timer_);
    EXPECT_TRUE(f.has_value());
    return *f;
  }
  // The service's own config carries its base URL and the extra root certificate that makes its
  // TLS certificate trusted; tests copy it and change single fields.
  Fetcher fetcher() { return fetcher(service_.net_config()); }

  // max_bytes defaults to 1000, which the size-limit tests rely on; reject_html false stands for a
  // chunk request, which accepts an HTML body.
  FetchRequest request(Fetcher f, std::string path, std::uint64_t max_bytes = 1000,
                       bool reject_html = true) {
    FetchRequest r;
    r.fetcher = std::move(f);
    r.path = std::move(path);
    r.max_bytes = max_bytes;
    r.reject_html = reject_html;
    return r;
  }

  // Only warn-level messages from the "net" channel count; retry warnings are the ones these tests
  // expect.
  std::vector<std::string> warnings() const { return capture_.messages(log::Level::warn, "net"); }

  TestService service_;
  std::shared_ptr<FakeNetTimer> timer_ = std::make_shared<FakeNetTimer>();
  log::Capture capture_;
};

// The body {"a":1} is 7 bytes, which is why the bytes counter must read 7 after one request with
// no retry.
TEST_F(FetchTest, ReturnsTheBodyAndSendsTheClientHeaders) {
  service_.script("catalog.json", test::ok("{\"a\":1}", "application/json"));
  auto req = request(fetcher(), "catalog.json");
  // These caller headers are sent alongside the fixed User-Agent and Accept headers that the
  // fetcher adds itself.
  req.headers = {{"X-VLT-Launcher-Version", "0.1.3"}, {"X-VLT-OS", "Linux 6.1"}};
  auto body = fetch_bytes(req);
  ASSERT_THAT(body, test::Succeeded());
  EXPECT_EQ(*body, "{\"a\":1}");
  const auto reqs = service_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/catalog.json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "VeltraneLauncher/0.1.3");
  EXPECT_EQ(reqs[0].header("Accept"), "*/*");
  EXPECT_EQ(reqs[0].header("X-VLT-Launcher-Version"), "0.1.3");
  EXPECT_EQ(reqs[0].header("X-VLT-OS"), "Linux 6.1");
  // No content encoding is asked for.
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), std::nullopt);
  EXPECT_EQ(req.fetcher.stats->requests.load(), 1u);
  EXPECT_EQ(req.fetcher.stats->bytes.load(), 7u);
  EXPECT_EQ(req.fetcher.stats->retries.load(), 0u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(FetchTest, AHeaderValueWithAControlCharacterIsNeverSent) {
  service_.script("catalog.json", test::ok("x"));
  auto req = request(fetcher(), "catalog.json");
  // The first value holds CR LF and would split into a second header line if sent; a tab is an
  // allowed character, so only the whole first header must disappear.
  req.headers = {{"X-VLT-Install-Id", "abc\r\nX-Injected: 1"},
                 {"X-VLT-Launcher-Version", "0.1.3"},
                 {"X-VLT-OS", "tab\tkept"}};
  ASSERT_TRUE(fetch_bytes(req).has_value());
  const auto reqs = service_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The header is dropped whole rather than cut at the control character, and neither half reaches
  // the server.
  EXPECT_EQ(reqs[0].header("X-VLT-Install-Id"), std::nullopt);
  EXPECT_EQ(reqs[0].header("X-Injected"), std::nullopt);
  EXPECT_EQ(reqs[0].header("X-VLT-Launcher-Version"), "0.1.3");
  EXPECT_EQ(reqs[0].header("X-VLT-OS"), "tab\tkept");
}

// With the default config, a 503 is tried six times in all: five retries, each preceded by a
// warning and one recorded sleep, and the last answer's error is returned.
TEST_F(FetchTest, ServiceUnavailableIsTriedSixTimesWithFiveWarnings) {
  service_.script("catalog.json", test::status_answer(503));
  auto req = request(fetcher(), "catalog.json");
  auto r = fetch_bytes(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::http(503, service_.url("catalog.json")));
  EXPECT_EQ(service_.count("catalog.json"), 6u);
  EXPECT_EQ(req.fetcher.stats->requests.load(), 6u);
  EXPECT_EQ(req.fetcher.stats->retries.load(), 5u);
  const auto w = warnings();
  ASSERT_EQ(w.size(), 5u);
  const auto sleeps = timer_->sleeps();
  ASSERT_EQ(sleeps.size(), 5u);
  // Each delay must lie between half and double of 400 ms doubled per retry: for i = 2 that is 800
  // ms to 3200 ms.
  for (std::size_t i = 0; i < 5; ++i) {
    // retry_delay of try i + 1 with the 400 ms base.
    const auto lo = 200ms * (1 << i), hi = 400ms * (2 << i);
    EXPECT_GE(sleeps[i], lo) << i;
    EXPECT_LE(sleeps[i], hi) << i;
    // The warning embeds the retry number, the request path, the actual chosen delay and the
    // error's user-facing text.
    EXPECT_EQ(w[i], fmt::format("retry {} for catalog.json in {}: The update server answered "
                                "with HTTP 503.",
                                i + 1, format_duration(sleeps[i])));
  }
}

// 404, 403, 400 and also the non-error codes 204 and 304 all come back as an HTTP error after a
// single request, with no back-off sleep and no warning.
TEST_F(FetchTest, StatusesOutsideTheRetryListAreTriedOnce) {
  for (int status : {404, 403, 400, 204, 304}) {
    service_.script("x", test::status_answer(status));
    service_.clear_requests();
    auto r = fetch_bytes(request(fetcher(), "x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CoreError::http(static_cast<std::uint16_t>(status), service_.url("x")));
    EXPECT_EQ(service_.count("x"), 1u) << status;
  }
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(timer_->sleeps().empty());
}

// A Retry-After given in seconds sets the wait in place of the computed delay: "300" is held to
// 120 s, a leading plus and surrounding spaces are accepted, and a date form falls back to the
// computed 200 to 800 ms of the first retry.
TEST_F(FetchTest, RetryAfterHintsReplaceTheBackOff) {
  struct Case {
    int status;
    std::string retry_after;
    std::optional<std::chrono::nanoseconds> wait;  // nothing: the computed back-off
  };
  const std::vector<Case> cases = {
      {503, "300", 120s},
      {503, "+5", 5s},
      {429, "2", 2s},
      {408, " 0 ", 0s},
      {503, "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh timer per case keeps each case's single sleep apart from the others.
    auto t = std::make_shared<FakeNetTimer>();
    auto f = build_http_client(service_.net_config(), t);
    ASSERT_TRUE(f.has_value());
    service_.script(
        "x", {test::status_answer(c.status, {{"Retry-After", c.retry_after}}), test::ok("done")});
    auto r = fetch_bytes(request(*f, "x"));
    ASSERT_TRUE(r.has_value()) << c.retry_after;
    EXPECT_EQ(*r, "done");
    const auto sleeps = t->sleeps();
    ASSERT_EQ(sleeps.size(), 1u);
    if (c.wait) {
      EXPECT_EQ(sleeps[0], *c.wait) << c.retry_after;
    } else {
      EXPECT_GE(sleeps[0], 200ms);
      EXPECT_LE(sleeps[0], 800ms);
    }
  }
  // Clearing the capture drops the warnings of the loop above, so exactly the one warning for "y"
  // is left; it shows a 5 s hint formatted as "5s".
  capture_.clear();
  service_.script("y", {test::status_answer(503, {{"Retry-After", "+5"}}), test::ok("")});
  ASSERT_TRUE(fetch_bytes(request(fetcher(), "y")).has_value());
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "retry 1 for y in 5s: The update server answered with HTTP 503."});
}

// A 407 is retried like the service errors, but its error has the proxy kind and reads "HTTP 407
// from" the URL.
TEST_F(FetchTest, ProxyAuthenticationRequiredIsRetriedAsProxy) {
  auto config = service_.net_config();
  // Two attempts are enough to show that the 407 is retried at all.
  config.max_attempts = 2;
  service_.script("x", test::status_answer(407));
  auto r = fetch_bytes(request(fetcher(config), "x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::proxy);
  EXPECT_EQ(r.error().text(), "HTTP 407 from " + service_.url("x"));
  EXPECT_EQ(service_.count("x"), 2u);
}

// An HTML content type is matched without regard to case and quoted in lower case; a body starting
// exactly with "<html>" is refused too. Both fail as captivePortal after one request.
TEST_F(FetchTest, HtmlIsRefusedWithoutRetryOnlyWhenAsked) {
  service_.script("page", test::ok("sign in", "Text/HTML; Charset=UTF-8"));
  auto r = fetch_bytes(request(fetcher(), "page"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError(ErrorKind::captivePortal,
                                 service_.url("page") + " returned text/html; charset=utf-8"));
  EXPECT_EQ(service_.count("page"), 1u);

  // A chunk request does not refuse it here.
  auto chunk = fetch_bytes(request(fetcher(), "page", 1000, false));
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(*chunk, "sign in");

  service_.script("lt", test::ok("<html>"));
  r = fetch_bytes(request(fetcher(), "lt"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError(ErrorKind::captivePortal, service_.url("lt") + " returned HTML"));
  EXPECT_EQ(service_.count("lt"), 1u);

  // A leading space already keeps the body from being taken as HTML, and an empty body passes as
  // well.
  service_.script("blank", test::ok(" <html>"));
  EXPECT_EQ(fetch_bytes(request(fetcher(), "blank")), " <html>");
  service_.script("empty", test::ok(""));
  EXPECT_EQ(fetch_bytes(request(fetcher(), "empty")), "");
  EXPECT_TRUE(warnings().empty());
}

// max_bytes is 1000: 1000 bytes pass, while 1001 bytes fail as corrupt and, unlike HTML, are
// retried, so the service sees two requests with max_attempts 2.
TEST_F(FetchTest, SizeLimitAcceptsExactlyTheLimitAndRetriesOneMore) {
  auto config = service_.net_config();
  config.max_attempts = 2;
  const std::string exact(1000, 'a');
  service_.script("exact", test::ok(exact));
  EXPECT_EQ(fetch_bytes(request(fetcher(config), "exact")), exact);

  // One byte more, without a declared length.
  Answer over = test::ok(exact + "b");
  // Chunked encoding sends no Content-Length, so the excess shows only while the body is read.
  over.chunked = true;
  service_.script("over", over);
  auto r = fetch_bytes(request(fetcher(config), "over"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            CoreError(ErrorKind::corrupt, service_.url("over") + " larger than expected"));
  EXPECT_EQ(service_.count("over"), 2u);

  // A declared length over the limit fails before the body is read.
  service_.script("declared", test::ok(exact + "b"));
  r = fetch_bytes(request(fetcher(config), "declared"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError(ErrorKind::corrupt, service_.url("declared") +
                                                         " is 1001 bytes, expected at most 1000"));
  // The declared-length failure is retried as well, once more with two requests for two attempts.
  EXPECT_EQ(service_.count("declared"), 2u);
}

// A Content-Length of 500 with only 100 bytes sent counts as a dropped connection: the warning
// carries the offline text and the second try's full body is returned.
TEST_F(FetchTest, ATruncatedBodyIsRetried) {
  Answer cut = test::ok(std::string(100, 'a'));
  cut.declared_length = 500;
  service_.script("x", {cut, test::ok("whole")});
  auto req = request(fetcher(), "x");
  EXPECT_EQ(fetch_bytes(req), "whole");
  EXPECT_EQ(service_.count("x"), 2u);
  EXPECT_EQ(req.fetcher.stats->retries.load(), 1u);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(warnings()[0].starts_with("retry 1 for x in ")) << warnings()[0];
  EXPECT_TRUE(warnings()[0].ends_with("You appear to be offline (no network connection)."))
      << warnings()[0];
}

// r1 to r3 each redirect to the next, so four requests reach the service, and every followed
// redirect sends the previous URL as Referer.
TEST_F(FetchTest, RedirectsAreFollowedOverHttpsOnly) {
  for (int i = 1; i <= 3; ++i)
    service_.script("r" + std::to_string(i),
                    test::redirect(service_.url("r" + std::to_string(i + 1))));
  service_.script("r4", test::ok("end"));
  EXPECT_EQ(fetch_bytes(request(fetcher(), "r1")), "end");
  const auto reqs = service_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].header("Referer"), service_.url("r1"));

  // Eleven in a row are too many.
  for (int i = 1; i <= 11; ++i)
    service_.script("l" + std::to_string(i),
                    test::redirect(service_.url("l" + std::to_string(i + 1))));
  // l1 to l11 are each requested once and l12 never: ten redirects are followed and the eleventh
  // fails; a single attempt keeps the count from multiplying.
  service_.script("l12", test::ok("never"));
  auto config = service_.net_config();
  config.max_attempts = 1;
  auto r = fetch_bytes(request(fetcher(config), "l1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(service_.count("l12"), 0u);
  EXPECT_EQ(service_.count("l11"), 1u);

  // A redirect to plain http fails as tls and is not retried.
  service_.script("down", test::redirect(service_.http_url("plain")));
  // The plain-http target is never requested: the only recorded request is "down" itself, and the
  // tls failure is not retried.
  service_.clear_requests();
  r = fetch_bytes(request(fetcher(), "down"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::tls) << r.error().debug();
  EXPECT_EQ(service_.count("down"), 1u);
  EXPECT_EQ(service_.requests().size(), 1u);
}

// A path that is already a full URL is used as it stands instead of being joined to the base URL.
TEST_F(FetchTest, AbsoluteUrls) {
  service_.script("abs", test::ok("abs"));
  EXPECT_EQ(fetch_bytes(request(fetcher(), service_.url("abs"))), "abs");
  auto req = request(fetcher(), service_.http_url("abs"));
  auto r = fetch_bytes(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            CoreError(ErrorKind::tls, "refusing insecure update URL " + service_.http_url("abs")));
  // An http URL is refused before any request is made or counted; the one request for "abs" is the
  // earlier HTTPS fetch.
  EXPECT_EQ(req.fetcher.stats->requests.load(), 0u);
  EXPECT_EQ(service_.count("abs"), 1u);
}

// Without the service's root certificate the handshake fails: the attempt counts as a request, but
// the service's handler never sees one, and there is no retry.
TEST_F(FetchTest, AnUntrustedServerFailsAsTlsWithoutRetry) {
  auto config = service_.net_config();
  config.extra_root_certificates.clear();
  service_.script("x", test::ok("x"));
  auto req = request(fetcher(config), "x");
  auto r = fetch_bytes(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::tls) << r.error().debug();
  EXPECT_EQ(req.fetcher.stats->requests.load(), 1u);
  EXPECT_EQ(service_.count("x"), 0u);
}

TEST_F(FetchTest, AConnectionRefusedIsOfflineAndRetried) {
  auto config = service_.net_config();
  // Port 1 on loopback has no listener here, so each connect is refused; all three attempts are
  // made and counted.
  config.base_url = "https://127.0.0.1:1/";
  config.max_attempts = 3;
  auto req = request(fetcher(config), "x");
  auto r = fetch_bytes(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::offline) << r.error().debug();
  EXPECT_EQ(req.fetcher.stats->requests.load(), 3u);
}

// With a declared length of 100 and only 10 bytes sent before the stall, the 300 ms read time-out
// ends the fetch as timeout.
TEST_F(FetchTest, ASilentServerTimesOut) {
  auto config = service_.net_config();
  config.read_timeout = 300ms;
  config.max_attempts = 1;
  Answer stall = test::ok(std::string(10, 'a'));
  stall.declared_length = 100;
  stall.stall = true;
  service_.script("x", stall);
  auto r = fetch_bytes(request(fetcher(config), "x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout) << r.error().debug();
  // Stalled answers hold the service until released; releasing them at the end of each test lets
  // the next one run.
  service_.release_stalls();
}

// A refusal in the head is final at once, though the body never comes: the
// idle deadline is far off, so only the head can have decided.
TEST_F(FetchTest, TheResponseHeadDecidesWithoutWaitingForTheBody) {
  // The 30 s idle deadline and the stalled bodies mean any result in test time came from the
  // response head alone; the over-limit case is still tried twice.
  auto config = service_.net_config();
  config.read_timeout = 30s;
  config.max_attempts = 2;
  struct Case {
    const char* name;
    Answer head;
    CoreError error;
    std::size_t tries;
  };
  auto stalled = [](Answer a, std::uint64_t declared) {
    a.declared_length = declared;
    a.stall = true;
    return a;
  };
  const Case cases[] = {
      {"not found", stalled(test::status_answer(404), 100), CoreError::http(404, service_.url("x")),
       1},
      {"sign-in page", stalled(test::ok("", "text/html"), 100),
       CoreError(ErrorKind::captivePortal, service_.url("x") + " returned text/html"), 1},
      {"declared length over the limit", stalled(test::ok(""), 1001),
       CoreError(ErrorKind::corrupt, service_.url("x") + " is 1001 bytes, expected at most 1000"),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    service_.script("x", c.head);
    auto r = fetch_bytes(request(fetcher(config), "x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error) << r.error().debug();
    EXPECT_EQ(service_.count("x"), c.tries);
    service_.release_stalls();
  }
}

// Takes connections (the kernel's backlog does) and never says a word, so a
// TLS handshake with it never ends.
class SilentListener {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads back
  // into port_.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // The socket is never accepted, but the kernel still completes TCP handshakes for up to the
    // backlog, so a client connects and then waits for a TLS reply that never comes.
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket ends every connection still waiting in the backlog.
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(FetchTest, TheIdleDeadlineStartsOnceTheConnectionIsUp) {
  SilentListener silent;
  auto config = service_.net_config();
  config.base_url = silent.url();
  // A 1 s connect time-out against a 50 ms read time-out: the error text must not be the idle one,
  // so the silent handshake was timed by the connect limit.
  config.connect_timeout = 1s;
  config.read_timeout = 50ms;
  config.max_attempts = 1;
  auto r = fetch_bytes(request(fetcher(config), "x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout) << r.error().debug();
  // The handshake is part of connecting: its time-out, not the idle one, ends it.
  EXPECT_EQ(r.error().text().find("no data from the server"), std::string::npos)
      << r.error().debug();
}

TEST_F(FetchTest, CancelledBeforeTheFirstTryMakesNoRequest) {
  service_.script("x", test::ok("x"));
  auto req = request(fetcher(), "x");
  // Cancelling before the call makes fetch_bytes return cancelled without sending or counting any
  // request.
  req.cancel_token.cancel();
  auto r = fetch_bytes(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError(ErrorKind::cancelled));
  EXPECT_EQ(service_.requests().size(), 0u);
  EXPECT_EQ(req.fetcher.stats->requests.load(), 0u);
}

// Runs the fetch on a thread and cancels it `after` the service has seen the
// request. Each wait below would last far longer than any test run (a body
// stalled until the service ends, a 100 s back-off, 50,000 s of bandwidth), so
// a fetch that returns at all was ended by its cancellation.
Result<std::string> cancel_during(const TestService& service, const FetchRequest& req,
                                  std::chrono::milliseconds after) {
  // The lambda holds req by reference; future.get() below waits for it before req goes out of
  // scope.
  auto future = std::async(std::launch::async, [&] { return fetch_bytes(req); });
  while (service.count(req.path) == 0) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(after);
  req.cancel_token.cancel();
  return future.get();
}

TEST_F(FetchTest, CancellationWakesAStalledBodyAtOnce) {
  Answer stall = test::ok(std::string(10, 'a'));
  stall.declared_length = 100;
  stall.stall = true;
  service_.script("x", stall);
  auto config = service_.net_config();
  // An hour-long read time-out leaves cancellation as the only thing that can end the stalled
  // body.
  config.read_timeout = 1h;
  auto r = cancel_during(service_, request(fetcher(config), "x"), 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError(ErrorKind::cancelled));
  // The body is still stalled: the server did not end the transfer.
  service_.release_stalls();
}

// No timer is passed here, so the 100 s Retry-After would be a real wait; only one request is made
// before the cancel ends it.
TEST_F(FetchTest, CancellationEndsABackOffAtOnce) {
  auto f = build_http_client(service_.net_config());
  ASSERT_TRUE(f.has_value());
  service_.script("x", test::status_answer(503, {{"Retry-After", "100"}}));
  auto r = cancel_during(service_, request(*f, "x"), 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError(ErrorKind::cancelled));
  EXPECT_EQ(service_.count("x"), 1u);
}

TEST_F(FetchTest, CancellationEndsABandwidthWaitAtOnce) {
  auto config = service_.net_config();
  // At a limit of 1, the 50,000-byte body would need 50,000 s; fewer bytes than that counted shows
  // the transfer was cut off partway.
  config.bandwidth_limit = 1;
  auto f = build_http_client(config);
  ASSERT_TRUE(f.has_value());
  service_.script("x", test::ok(std::string(50'000, 'a')));
  auto r = cancel_during(service_, request(*f, "x", 100'000, false), 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError(ErrorKind::cancelled));
  EXPECT_LT(f->stats->bytes.load(), 50'000u);
}

// One client serves request after request on the transfers it keeps: however
// a request ended, the next one on the same client carries only its own
// headers, no Referer from an earlier redirect, and gets its own response.
TEST_F(FetchTest, ARequestLeavesNothingBehindForTheNextOnTheSameClient) {
  // Each case builds its own fetcher, sends "warm" with X-Warm so the client has a connection to
  // reuse, runs the case, then checks that "after" on the same fetcher carries nothing from either
  // earlier request.
  service_.script("warm", test::ok("warm"));
  service_.script("target", test::ok("moved here"));
  service_.script("after", test::ok("after"));
  auto stalled = [](std::uint64_t declared) {
    Answer a = test::ok(std::string(10, 'a'));
    a.declared_length = declared;
    a.stall = true;
    return a;
  };
  Answer too_large = test::ok(std::string(2000, 'a'));
  too_large.chunked = true;
  Answer truncated = test::ok(std::string(100, 'a'));
  truncated.declared_length = 500;
  struct Case {
    const char* name;
    Answer answer;
    std::optional<std::string> body;  // nothing: fails with `error`
    ErrorKind error = ErrorKind::other;
    std::chrono::nanoseconds read_timeout = 60s;
    bool cancel = false;  // cancelled once the service has the request
  };
  // Each case ends a request in a different way: a redirect that leaves a Referer, a refusal in
  // the head, HTML, an overflow mid-body, a short body, an idle time-out and a cancel.
  const Case cases[] = {
      {"redirected", test::redirect(service_.url("target")), "moved here"},
      {"refused in the head", test::status_answer(404), std::nullopt, ErrorKind::http},
      {"sign-in page", test::ok("sign in", "text/html"), std::nullopt, ErrorKind::captivePortal},
      {"handler fails mid-body", too_large, std::nullopt, ErrorKind::corrupt},
      {"body cut short", truncated, std::nullopt, ErrorKind::offline},
      {"server silent mid-body", stalled(100), std::nullopt, ErrorKind::timeout, 1s},
      {"cancelled mid-body", stalled(100), std::nullopt, ErrorKind::cancelled, 60s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    service_.script("case", c.answer);
    auto config = service_.net_config();
    config.max_attempts = 1;
    config.read_timeout = c.read_timeout;
    // One attempt per case keeps every ending to a single request, so the "after" request is the
    // last one recorded.
    const Fetcher f = fetcher(config);
    auto warm = request(f, "warm");
    warm.headers = {{"X-Warm", "1"}};
    ASSERT_THAT(fetch_bytes(warm), test::Succeeded());

    auto first = request(f, "case");
    first.headers = {{"X-Case", "1"}};
    auto r = c.cancel ? cancel_during(service_, first, 200ms) : fetch_bytes(first);
    if (c.body) {
      ASSERT_THAT(r, test::Succeeded());
      EXPECT_EQ(*r, *c.body);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), c.error) << r.error().debug();
    }
    // Released before "after" is sent, so a stalled transfer cannot hold the service while the
    // next request needs it.
    service_.release_stalls();

    auto next = request(f, "after");
    next.headers = {{"X-After", "1"}};
    EXPECT_EQ(fetch_bytes(next), "after");
    const auto reqs = service_.requests();
    ASSERT_FALSE(reqs.empty());
    // Only the last recorded request is checked; it must be "after", with its own X-After header
    // and the fixed client headers.
    const test::RecordedRequest& sent = reqs.back();
    EXPECT_EQ(sent.path, "/after");
    EXPECT_EQ(sent.header("X-After"), "1");
    EXPECT_EQ(sent.header("User-Agent"), "VeltraneLauncher/0.1.3");
    EXPECT_EQ(sent.header("Accept"), "*/*");
    for (const char* gone : {"X-Warm", "X-Case", "Referer"})
      EXPECT_EQ(sent.header(gone), std::nullopt) << gone;
  }
}

// A request that found its connection up at once leaves the next one, on the
// same client, to its own connect time-out while it reaches a new server.
TEST_F(FetchTest, TheIdleDeadlineWaitsForTheConnectionOfEachRequest) {
  // The first request finds its connection up at once; the second, on a copy of the same client,
  // goes to the silent listener and must still be timed by the 1 s connect time-out rather than
  // the 50 ms idle one.
  SilentListener silent;
  auto config = service_.net_config();
  config.connect_timeout = 1s;
  config.read_timeout = 50ms;
  const Fetcher f = fetcher(config);
  service_.script("x", test::ok("x"));
  ASSERT_EQ(fetch_bytes(request(f, "x")), "x");
  // A copy of the Fetcher with its own config, so only this request is limited to one attempt.
  Fetcher once = f;
  once.config.max_attempts = 1;
  auto r = fetch_bytes(request(once, silent.url() + "x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout) << r.error().debug();
  EXPECT_EQ(r.error().text().find("no data from the server"), std::string::npos)
      << r.error().debug();
}

// Copies of one Fetcher share its stats and, as this test requires, one bandwidth schedule.
TEST_F(FetchTest, TwoCopiesShareOneBandwidthBudget) {
  // A clock that stands still: every piece adds its share to one schedule,
  // so the longest wait shows the budget both downloads used together.
  auto still = std::make_shared<FakeNetTimer>(false);
  auto config = service_.net_config();
  config.bandwidth_limit = 1000;
  auto f = build_http_client(config, still);
  ASSERT_TRUE(f.has_value());
  // Both copies count into f->stats, which is why the totals below are 60,000 bytes and 2
  // requests.
  const Fetcher copy_a = *f, copy_b = *f;
  service_.script("a", test::ok(std::string(30'000, 'a')));
  service_.script("b", test::ok(std::string(30'000, 'b')));
  auto fa = std::async(std::launch::async,
                       [&] { return fetch_bytes(request(copy_a, "a", 100'000, false)); });
  auto fb = std::async(std::launch::async,
                       [&] { return fetch_bytes(request(copy_b, "b", 100'000, false)); });
  ASSERT_TRUE(fa.get().has_value());
  ASSERT_TRUE(fb.get().has_value());
  EXPECT_EQ(f->stats->bytes.load(), 60'000u);
  EXPECT_EQ(f->stats->requests.load(), 2u);
  const auto sleeps = still->sleeps();
  ASSERT_FALSE(sleeps.empty());
  // 60,000 bytes at 1,000 a second give 60 s; had each copy its own budget, the longest wait would
  // be near 30 s.
  const auto longest = *std::max_element(sleeps.begin(), sleeps.end());
  // 60,000 bytes at 1,000 a second, less nothing: the schedule began at construction.
  EXPECT_NEAR(std::chrono::duration<double>(longest).count(), 60.0, 0.001);
}

}  // namespace
}  // namespace vlt::core
