#pragma once
// The signed catalogue from the update service, and the launcher-version gate
// shared by the catalogue and the build manifests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/client/semver.hpp"
#include "core/errors.hpp"
#include "core/formats/catalog.hpp"
#include "core/net/cancel.hpp"
#include "core/net/client_info.hpp"

namespace vlt::core {

struct FetchedCatalog {
  Catalog catalog;
  std::string bytes;            // catalog.json exactly as served
  std::string signature_bytes;  // catalog.json.sig exactly as served
};

// Downloads catalog.json and its signature and has them checked; a download
// that fails the signature or the sequence floor is fetched once more after
// 1.5 s. A catalogue that demands a newer launcher is refused.
[[nodiscard]] Result<FetchedCatalog> fetch_catalog(const ClientInfo& client,
                                                   std::uint64_t min_sequence,
                                                   const CancellationToken& token);

}  // namespace vlt::core
