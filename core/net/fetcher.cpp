/*
 * Builds the process's Fetcher: default settings, a base address checked for https, an HTTP
 * client, and a RateLimiter and counters that every copy shares. The limiter keeps a schedule of
 * when the next byte may arrive, so one bandwidth cap holds across concurrent transfers.
 * build_fetcher tries the configured address first and falls back to the built-in one. It aborts
 * only if even that cannot be built.
 */
#include "core/net/fetcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/folders.hpp"
#include "core/log/log.hpp"

namespace vlt::core {

using namespace std::chrono_literals;

NetConfig default_net_config() {
  NetConfig c;
  c.base_url = std::string(kBuiltInBaseUrl);
  c.user_agent = fmt::format("VeltraneLauncher/{}", kLauncherVersion);
  c.retry_base = 400ms;
  c.retry_cap = 30s;
  c.connect_timeout = 15s;
  c.read_timeout = 60s;
  c.bandwidth_limit = 0;
  c.max_attempts = 6;
  return c;
}

RateLimiter::RateLimiter(std::uint64_t limit, std::shared_ptr<NetTimer> timer)
    : bytes_per_second(limit), timer_(std::move(timer)), next_allowed_(timer_->now()) {}

std::chrono::nanoseconds RateLimiter::reserve(std::uint64_t n) {
  const std::uint64_t limit = bytes_per_second.load();
  // The limit is read without the lock on every call, so a settings change applies from the next
  // piece; zero means unlimited.
  if (limit == 0) return std::chrono::nanoseconds::zero();
  std::lock_guard lock(mutex_);
  const auto now = timer_->now();
  // After an idle spell at most a quarter second's worth passes unpaced.
  if (next_allowed_ < now - 250ms) next_allowed_ = now - 250ms;
  const double seconds = static_cast<double>(n) / static_cast<double>(limit);
  next_allowed_ +=
      std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(seconds * 1e9, 1e18)));
  const auto wait = next_allowed_ - now;
  // If the schedule is still in the past after this piece, no wait is owed.
  return wait > std::chrono::nanoseconds::zero()
             ? std::chrono::duration_cast<std::chrono::nanoseconds>(wait)
             : std::chrono::nanoseconds::zero();
}

Status check_base_url(std::string_view url) {
  if (url.size() >= 8 && url.starts_with("https://")) return {};
  // Plain http is refused as a TLS error; any other scheme or text is refused as a bad format.
  if (url.starts_with("http://"))
    return fail(ErrorKind::tls, fmt::format("refusing insecure update URL {}", url));
  return fail(ErrorKind::badFormat, fmt::format("bad base URL {}", url));
}

std::string join_url(std::string_view base, std::string_view path) {
  if (path.starts_with("https://") || path.starts_with("http://")) return std::string(path);
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

Result<Fetcher> build_http_client(const NetConfig& config, std::shared_ptr<NetTimer> timer) {
  if (auto ok = check_base_url(config.base_url); !ok) return std::unexpected(ok.error());
  HttpClientSettings settings;
  settings.user_agent = config.user_agent;
  settings.connect_timeout = config.connect_timeout;
  settings.read_timeout = config.read_timeout;
  settings.extra_root_certificates = config.extra_root_certificates;
  auto client = HttpClient::create(std::move(settings));
  // Client creation reports its failure as text, which is wrapped as ErrorKind::other.
  if (!client) return fail(ErrorKind::other, fmt::format("http client: {}", client.error()));
  Fetcher f;
  f.config = config;
  f.client = std::move(*client);
  f.limiter = std::make_shared<RateLimiter>(config.bandwidth_limit, std::move(timer));
  f.stats = std::make_shared<FetchStats>();
  return f;
}

Fetcher build_fetcher(const Settings& settings, const platform::Env& env,
                      std::string_view extra_root_certificates) {
  NetConfig config = default_net_config();
  config.base_url = resolve_base_url(settings.base_url, env);
  config.bandwidth_limit = settings.bandwidth_limit;
  config.extra_root_certificates = extra_root_certificates;
  auto built = build_http_client(config);
  if (built) return std::move(*built);
  // The failure is logged but not returned, so the caller always gets a Fetcher.
  log::error("vlt_launcher::state", "update server URL refused ({}); falling back to the default",
             built.error().debug());
  NetConfig fallback = default_net_config();
  fallback.bandwidth_limit = settings.bandwidth_limit;
  fallback.extra_root_certificates = extra_root_certificates;
  auto second = build_http_client(fallback);
  // Reached only if the built-in default is refused too; with no Fetcher to return, the process
  // writes to stderr and aborts.
  if (!second) {
    std::fprintf(stderr, "default fetcher: %s\n", second.error().debug().c_str());
    std::abort();
  }
  return std::move(*second);
}

}  // namespace vlt::core
