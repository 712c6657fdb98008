#pragma once
// What the catalogue fetch and the update flow receive: a Fetcher copy, the
// trusted keys and the launcher's identity, which make the launcher headers
// of the service protocol.

#include <map>
#include <string>
#include <vector>

#include "core/crypto/signature.hpp"
#include "core/net/fetcher.hpp"

namespace vlt::core {

struct ClientInfo {
  Fetcher fetcher;
  std::vector<TrustedKey> trusted_keys;
  std::string launcher_version;  // always this launcher's version
  std::string install_id;        // may be empty
  std::string os;                // the operating-system text; may be empty
};

ClientInfo make_client_info(Fetcher fetcher, std::vector<TrustedKey> trusted_keys,
                            std::string install_id, std::string os);

// X-VLT-Launcher-Version always; X-VLT-OS and X-VLT-Install-Id when not empty.
// Catalogue and manifest requests carry these; no other request does.
std::map<std::string, std::string> request_headers(const ClientInfo& info);

}  // namespace vlt::core
