/*
 * Builds a ClientInfo stamped with this launcher's version, and turns it into the service's
 * request headers.
 */
#include "core/net/client_info.hpp"

namespace vlt::core {

ClientInfo make_client_info(Fetcher fetcher, std::vector<TrustedKey> trusted_keys,
                            std::string install_id, std::string os) {
  return ClientInfo{std::move(fetcher), std::move(trusted_keys), std::string(kLauncherVersion),
                    std::move(install_id), std::move(os)};
}

std::map<std::string, std::string> request_headers(const ClientInfo& info) {
  std::map<std::string, std::string> h;
  h["X-VLT-Launcher-Version"] = info.launcher_version;
  // An empty OS text or install id leaves its header out rather than sending an empty value.
  if (!info.os.empty()) h["X-VLT-OS"] = info.os;
  if (!info.install_id.empty()) h["X-VLT-Install-Id"] = info.install_id;
  return h;
}

}  // namespace vlt::core
