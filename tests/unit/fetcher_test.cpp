/*
 * Checks the network helpers against fixed numbers: the default config, a base-URL check that
 * turns away anything other than lowercase https, URL joining, jittered exponential retry delays
 * under a cap, Retry-After parsing, log formatting of durations, and a byte-rate limiter. The
 * limiter runs on a fake timer that is moved forward by hand, so each wait it returns is exact.
 */
#include "core/net/fetcher.hpp"

#include <gtest/gtest.h>

#include "core/net/fetch.hpp"
#include "tests/support/fake_timer.hpp"

namespace vlt::core {
namespace {

using namespace std::chrono_literals;

TEST(NetConfigTest, DefaultsMatchTheServiceProtocol) {
  const NetConfig c = default_net_config();
  EXPECT_EQ(c.user_agent, "VeltraneLauncher/0.1.3");
  EXPECT_EQ(c.retry_base, 400ms);
  EXPECT_EQ(c.retry_cap, 30s);
  EXPECT_EQ(c.connect_timeout, 15s);
  EXPECT_EQ(c.read_timeout, 60s);
  EXPECT_EQ(c.bandwidth_limit, 0u);
  EXPECT_EQ(c.max_attempts, 6u);
  EXPECT_TRUE(c.extra_root_certificates.empty());
  // The default base URL has to pass the same check as any configured URL.
  EXPECT_TRUE(check_base_url(c.base_url).has_value()) << c.base_url;
}

TEST(CheckBaseUrlTest, OnlyHttpsPasses) {
  struct Case {
    std::string url;
    std::optional<ErrorKind> kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"https://", std::nullopt, ""},
      {"https://updates.example/a//", std::nullopt, ""},
      {"HTTPS://updates.example/", ErrorKind::badFormat, "bad base URL HTTPS://updates.example/"},
      {"http://127.0.0.1:8080/", ErrorKind::tls,
       "refusing insecure update URL http://127.0.0.1:8080/"},
      {"http://", ErrorKind::tls, "refusing insecure update URL http://"},
      {"", ErrorKind::badFormat, "bad base URL "},
      {"https:/", ErrorKind::badFormat, "bad base URL https:/"},
      {"ftp://x", ErrorKind::badFormat, "bad base URL ftp://x"},
  };
  for (const auto& c : cases) {
    auto r = check_base_url(c.url);
    if (!c.kind) {
      EXPECT_TRUE(r.has_value()) << c.url;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().kind(), *c.kind) << c.url;
    // The error text is a fixed prefix followed by the URL exactly as given.
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(JoinUrlTest, JoinsWithOneSlashAndKeepsAbsoluteUrls) {
  // Runs of slashes where base and path meet collapse to one. A path that carries its own scheme
  // is returned as it is, even http. Spaces and bad percent escapes are neither checked nor
  // escaped.
  EXPECT_EQ(join_url("https://h/base///", "//a/b.json"), "https://h/base/a/b.json");
  EXPECT_EQ(join_url("https://h", "catalog.json"), "https://h/catalog.json");
  EXPECT_EQ(join_url("https://h/", ""), "https://h/");
  EXPECT_EQ(join_url("https://h/", "http://other/x"), "http://other/x");
  EXPECT_EQ(join_url("https://h/", "https://other/x?y=%20"), "https://other/x?y=%20");
  EXPECT_EQ(join_url("https://h/", "a b/%zz"), "https://h/a b/%zz");
}

// The range is [m, 2m] with m = base·2^(n-1), limited to [cap/2, cap]. For n=6, m is 12800, giving
// 12800–25600. For n=7, 2m would be 51200, which is over the 30 s cap, so the range becomes
// 15000–30000, and it stays there for n=40.
TEST(RetryDelayTest, HalfToAllOfTheDoubledBaseUnderTheCap) {
  struct Case {
    std::uint32_t n;
    std::int64_t lo, hi;
  };
  // Defaults: 400 ms base, 30 s cap.
  const std::vector<Case> cases = {{1, 400, 800},     {2, 800, 1600},    {3, 1600, 3200},
                                   {4, 3200, 6400},   {5, 6400, 12800},  {6, 12800, 25600},
                                   {7, 15000, 30000}, {40, 15000, 30000}};
  for (const auto& c : cases) {
    std::int64_t seen_lo = INT64_MAX, seen_hi = 0;
    for (int i = 0; i < 2000; ++i) {
      const auto d = retry_delay(c.n, 400ms, 30s).count();
      ASSERT_GE(d, c.lo) << c.n;
      ASSERT_LE(d, c.hi) << c.n;
      seen_lo = std::min(seen_lo, d);
      seen_hi = std::max(seen_hi, d);
    }
    // Drawn across the range, not a fixed point.
    EXPECT_LT(seen_lo, c.lo + (c.hi - c.lo) / 4) << c.n;
    // With 2000 draws, at least one must land in each outer quarter. For n=1 that means below 500
    // and above 700.
    EXPECT_GT(seen_hi, c.hi - (c.hi - c.lo) / 4) << c.n;
  }
}

TEST(RetryDelayTest, SaturatesAtTheCapAndNeverReturnsZeroForAZeroBase) {
  const auto huge = std::chrono::nanoseconds::max();
  for (int i = 0; i < 100; ++i) {
    // Doubling a base of max/2 fifteen times would overflow, so the result must saturate to the
    // capped range.
    const auto d = retry_delay(16, huge / 2, 30s);
    EXPECT_GE(d, 15s);
    EXPECT_LE(d, 30s);
    // Zero base: m = 0, so the draw is from 0 to 1 ms.
    EXPECT_LE(retry_delay(3, 0ns, 30s), 1ms);
  }
}

TEST(RetryAfterTest, WholeSecondsWithOptionalPlusCappedAt120) {
  struct Case {
    std::string value;
    std::optional<std::chrono::seconds> hint;
  };
  // Only whole seconds are accepted, with one optional '+' and surrounding spaces or tabs trimmed.
  // Anything above 120 clamps to 120, including the largest 64-bit unsigned value, but one more
  // than that overflows and is rejected. Dates, signs, fractions, units and stray bytes are
  // rejected.
  const std::vector<Case> cases = {
      {"5", 5s},
      {"+5", 5s},
      {" \t7\t ", 7s},
      {"0", 0s},
      {"120", 120s},
      {"300", 120s},
      {"18446744073709551615", 120s},
      {"18446744073709551616", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"5s", std::nullopt},
      {"1.5", std::nullopt},
      {"++5", std::nullopt},
      {"5\x01", std::nullopt},
      {"\xc2\xa0"
       "5",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.hint) << c.value;
}

// Below one second the value is written in whole ms. From one second up it is written in seconds,
// with at most three decimals and no trailing zeros. Zero is written as "0ns".
TEST(DurationNotationTest, LogLineForms) {
  EXPECT_EQ(format_duration(0ns), "0ns");
  EXPECT_EQ(format_duration(800ms), "800ms");
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(format_duration(12800ms), "12.8s");
  EXPECT_EQ(format_duration(120s), "120s");
  EXPECT_EQ(format_duration(1s), "1s");
  EXPECT_EQ(format_duration(1ms), "1ms");
  EXPECT_EQ(format_duration(999ms), "999ms");
  EXPECT_EQ(format_duration(1001ms), "1.001s");
}

// At 1000 B/s, reserve returns end − now, where end = max(schedule, now − 250 ms) + bytes/rate.
// The schedule starts at construction, so the first 100 bytes wait 100 ms.
TEST(RateLimiterTest, PacesPiecesOnOneScheduleWithAQuarterSecondBurst) {
  auto timer = std::make_shared<vlt::test::FakeNetTimer>(false);
  RateLimiter limiter(1000, timer);
  // The schedule starts at construction: no burst yet.
  EXPECT_EQ(limiter.reserve(100), 100ms);
  // After an idle spell a quarter second's worth passes without a wait.
  timer->advance(1s);
  // After 1 s idle the schedule moves to now−250, and 250 bytes bring it back to now, so there is
  // no wait. The next 500 then wait 500 ms, and the 1000 after that wait 1500 ms.
  EXPECT_EQ(limiter.reserve(250), 0ns);
  EXPECT_EQ(limiter.reserve(500), 500ms);
  EXPECT_EQ(limiter.reserve(1000), 1500ms);
  // After an idle spell the schedule restarts a quarter second back.
  timer->advance(10s);
  EXPECT_EQ(limiter.reserve(100), 0ns);
  // After 10 s idle, 100 bytes end at now−150, so the wait is clamped to 0. Adding 200 bytes gives
  // now+50.
  EXPECT_EQ(limiter.reserve(200), 50ms);
  // Unlimited: no wait, and a new limit applies to the next piece.
  limiter.bytes_per_second = 0;
  EXPECT_EQ(limiter.reserve(1'000'000), 0ns);
  limiter.bytes_per_second = 2000;
  // The unlimited reserve did not move the schedule, so at 2000 B/s the wait is 50 + 500 = 550 ms.
  EXPECT_EQ(limiter.reserve(1000), 550ms);
}

}  // namespace
}  // namespace vlt::core
