#pragma once
// The launcher's HTTP client for the update service: HTTPS only (redirect
// targets included, at most 10 redirects), HTTP/1.1, no content encoding,
// the compiled-in root certificates, the proxy from the environment, a
// connect time-out and an idle deadline for every wait on the server. One
// object serves many threads at once; every transfer races its cancellation
// token and is woken at once when the token is cancelled.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/net/cancel.hpp"

namespace vlt::core {

struct HttpClientSettings {
  std::string user_agent;
  std::chrono::nanoseconds connect_timeout{};
  // Longest wait for the response head or for the next body piece, counted
  // once the connection is up (the connect time-out covers reaching it).
  std::chrono::nanoseconds read_timeout{};
  // PEM certificates trusted besides the compiled-in roots (tests use this
  // for their own certificate authority).
  std::string extra_root_certificates;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ResponseHead {
  std::uint16_t status = 0;
  // The final response's header fields in the order received; values are
  // trimmed of surrounding blanks and kept byte for byte otherwise.
  HeaderList headers;
  // The exact body length when the response declares one.
  std::optional<std::uint64_t> content_length;

  // The first field of that name (ASCII case ignored), or nullptr.
  const std::string* header(std::string_view name) const;
};

class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  // The head of the final response (after redirects), as soon as it is
  // complete, before any body. An error ends the transfer and is returned by
  // `get` unchanged.
  [[nodiscard]] virtual Status on_head(const ResponseHead& head) = 0;
  // One received body piece. An error ends the transfer and is returned by
  // `get` unchanged.
  [[nodiscard]] virtual Status on_body(std::string_view piece) = 0;
};

// True when a header name or value may go on the wire: no control characters
// (tab allowed in values), so that text from settings can never add or split
// header lines.
bool header_is_sendable(std::string_view name, std::string_view value);

class HttpClient {
 public:
  // Fails with the library's error text.
  [[nodiscard]] static std::expected<std::shared_ptr<HttpClient>, std::string> create(
      HttpClientSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One GET of `url`. The headers follow User-Agent and Accept: */*, in the
  // order given; a header that is not sendable is left out. Failures: kind
  // `cancelled` when the token wins, the handler's own errors, and client
  // failures classified by `map_http_error`.
  [[nodiscard]] Status get(const std::string& url, const HeaderList& headers,
                           const CancellationToken& token, ResponseHandler& handler);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlt::core
