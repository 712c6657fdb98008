/*
 * Fetches the signed catalogue and its signature, verifies them, then checks the launcher version.
 * Each pass fetches both files before parsing them. A fetch failure ends the call at once, but a
 * parse failure stays inside the pass so the caller can decide whether to retry. A tampered result
 * gets exactly one more pass after a short pause, and that second pass's outcome is final.
 */
#include "core/client/catalog_fetch.hpp"

#include <fmt/format.h>

#include "core/net/fetch.hpp"

namespace vlt::core {
namespace {

using namespace std::chrono_literals;

constexpr auto kSecondPassPause = 1500ms;

struct Pass {
  std::string bytes;
  std::string signature_bytes;
  // Holds the parse outcome as a value rather than failing the pass, so the caller can inspect its
  // kind.
  Result<Catalog> catalog;
};

Result<Pass> one_pass(const ClientInfo& client, const std::map<std::string, std::string>& headers,
                      std::uint64_t min_sequence, const CancellationToken& token) {
  FetchRequest request;
  request.fetcher = client.fetcher;
  request.path = "catalog.json";
  request.max_bytes = kCatalogMaxBytes;
  request.headers = headers;
  request.reject_html = true;
  request.cancel_token = token;
  auto bytes = fetch_bytes(request);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  request.path = "catalog.json.sig";
  request.max_bytes = kSignatureMaxBytes;
  // Only the catalogue request carries the client headers; the signature is fetched without them.
  request.headers.clear();
  auto signature = fetch_bytes(request);
  if (!signature) return std::unexpected(std::move(signature.error()));

  auto catalog = parse_signed_catalog(*bytes, *signature, client.trusted_keys, min_sequence);
  return Pass{std::move(*bytes), std::move(*signature), std::move(catalog)};
}

}  // namespace

Result<FetchedCatalog> fetch_catalog(const ClientInfo& client, std::uint64_t min_sequence,
                                     const CancellationToken& token) {
  const auto headers = request_headers(client);
  auto pass = one_pass(client, headers, min_sequence, token);
  if (!pass) return std::unexpected(std::move(pass.error()));
  // Only the tampered kind is retried; any other parse error is returned unchanged below.
  if (!pass->catalog && pass->catalog.error().kind() == ErrorKind::tampered) {
    // Possibly a catalogue and signature caught mid-publication: try once more.
    // The pause is short and not raced; the next request tests the token.
    client.fetcher.limiter->timer().sleep_for(kSecondPassPause, CancellationToken{});
    pass = one_pass(client, headers, min_sequence, token);
    if (!pass) return std::unexpected(std::move(pass.error()));
  }
  if (!pass->catalog) return std::unexpected(std::move(pass->catalog.error()));
  // With no minimum version in the catalogue, no version check runs.
  if (const auto& min = pass->catalog->launcher.min_version) {
    if (auto ok = check_min_launcher_version(*min, client.launcher_version); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  return FetchedCatalog{std::move(*pass->catalog), std::move(pass->bytes),
                        std::move(pass->signature_bytes)};
}

}  // namespace vlt::core
