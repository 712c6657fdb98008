#pragma once
// The publisher's signed catalogue of games, and the one way it enters the
// launcher: signature, reading, schema, anti-rollback sequence, game ids.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/signature.hpp"
#include "core/errors.hpp"
#include "core/json/json.hpp"
#include "core/sysreq.hpp"

namespace vlt::core {

// Who may install a game. Any text but "public" and "invite" reads as Unknown.
enum class Access : std::uint8_t { Public, Invite, Unknown };

struct Art {
  std::optional<std::string> cover;
  std::optional<std::string> hero;
  std::vector<std::string> screenshots;
  bool operator==(const Art&) const = default;
};

struct ChannelInfo {
  std::uint64_t latest_build = 0;
  std::string latest_manifest;
  std::string latest_manifest_sha256;
  std::string version;
  std::uint64_t min_build = 0;
  std::vector<std::uint64_t> withdrawn;
  std::uint64_t download_size_bytes = 0;
  std::uint64_t install_size_bytes = 0;
  std::string released_at;
  bool operator==(const ChannelInfo&) const = default;
};

struct GameEntry {
  std::string id;
  std::string display_name;
  std::string tagline;
  std::string description;
  Art art;
  Access access = Access::Public;
  std::string default_channel;
  std::map<std::string, ChannelInfo> channels;  // ordered by name
  std::optional<std::string> news_feed_url;
  std::map<std::string, std::string> links;  // ordered by name
  std::vector<std::string> system_requirements;
  std::vector<std::string> preserve;
  std::int32_t order = 0;
  std::optional<PcRequirements> pc_requirements;
  bool operator==(const GameEntry&) const = default;
};

struct LauncherInfo {
  std::string feed_path;
  std::optional<std::string> min_version;
  bool operator==(const LauncherInfo&) const = default;
};

struct Catalog {
  std::uint32_t schema_version = 0;
  std::uint64_t sequence = 0;
  std::string generated_at;
  std::vector<GameEntry> games;
  LauncherInfo launcher;
  bool operator==(const Catalog&) const = default;
};

[[nodiscard]] json::JStatus read_json(json::Reader& r, Access& v);
[[nodiscard]] json::JStatus read_json(json::Reader& r, Art& v);
[[nodiscard]] json::JStatus read_json(json::Reader& r, ChannelInfo& v);
[[nodiscard]] json::JStatus read_json(json::Reader& r, GameEntry& v);
[[nodiscard]] json::JStatus read_json(json::Reader& r, LauncherInfo& v);
[[nodiscard]] json::JStatus read_json(json::Reader& r, Catalog& v);

// "public", "invite" or "unknown".
std::string_view access_text(Access access);
void write_json(json::Writer& w, const Access& v);

// Checks and reads catalogue bytes exactly as served or cached. A sequence
// below `min_sequence` is refused as a rollback (tampered); an equal one passes.
[[nodiscard]] Result<Catalog> parse_signed_catalog(std::string_view bytes,
                                                   std::string_view signature_document,
                                                   std::span<const TrustedKey> keys,
                                                   std::uint64_t min_sequence);

// The entry's channel of exactly that name, or badFormat "{id} has no {name} channel".
[[nodiscard]] Result<const ChannelInfo*> find_channel(const GameEntry& entry,
                                                      std::string_view channel);

// Appends the compact JSON object of the record, all nine keys in table order.
void channel_info_to_json(const ChannelInfo& info, std::string& out);

// Readers from an already parsed value: the same tables and rules, messages
// without position.
[[nodiscard]] std::expected<ChannelInfo, std::string> channel_info_from_value(
    const json::Value& value);
[[nodiscard]] std::expected<Art, std::string> art_from_value(const json::Value& value);
[[nodiscard]] std::expected<Access, std::string> access_from_value(const json::Value& value);

// Position 1 to 14 of a key in the GameEntry table; nothing for a key to skip.
std::optional<std::size_t> game_entry_field_id(std::string_view key);

}  // namespace vlt::core
