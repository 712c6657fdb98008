/*
 * Reads the signed catalogue JSON into Catalog and its nested records through the json reader's
 * record tables, writes Access and ChannelInfo back, and admits catalogue bytes only through
 * parse_signed_catalog. ChannelInfo has one field table shared by its reader and writer, and the
 * GameEntry keys live in one array used both for reading and by game_entry_field_id. The
 * *_from_value helpers run the same read_json overloads on already parsed values and turn any
 * error into plain text.
 */
#include "core/formats/catalog.hpp"

#include <fmt/format.h>

#include <array>

#include "core/text.hpp"

namespace vlt::core {

using json::opt;
using json::req;

namespace {

// This order is both the order read_record lists the keys in and the 1-based numbering
// game_entry_field_id reports, so reordering changes both.
constexpr std::array<std::string_view, 14> kGameEntryKeys = {"id",
                                                             "displayName",
                                                             "tagline",
                                                             "description",
                                                             "art",
                                                             "access",
                                                             "defaultChannel",
                                                             "channels",
                                                             "newsFeedUrl",
                                                             "links",
                                                             "systemRequirements",
                                                             "preserve",
                                                             "order",
                                                             "pcRequirements"};

// Same rule as is_valid_game_id: non-empty, ASCII letters, digits and '-' only.
bool is_game_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  return true;
}

// Runs the type's read_json via json::from_value; on failure only the error's text is kept.
template <typename T>
std::expected<T, std::string> record_from_value(const json::Value& value) {
  auto r = json::from_value<T>(value);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

}  // namespace

json::JStatus read_json(json::Reader& r, Access& v) {
  auto name = r.read_variant_name();
  if (!name) return std::unexpected(name.error());
  // An unexpected name is not an error: "admin" reads as Unknown.
  v = *name == "public" ? Access::Public : *name == "invite" ? Access::Invite : Access::Unknown;
  return {};
}

json::JStatus read_json(json::Reader& r, Art& v) {
  return r.read_record("struct Art", {opt("cover", v.cover), opt("hero", v.hero),
                                      opt("screenshots", v.screenshots)});
}

// One table drives both read_fields and write_fields, so a field added here is read and written
// under the same key; the first three are required.
constexpr auto kChannelInfoFields = [](auto& v, auto&& field) {
  using json::Need;
  field("latestBuild", v.latest_build, Need::required);
  field("latestManifest", v.latest_manifest, Need::required);
  field("latestManifestSha256", v.latest_manifest_sha256, Need::required);
  field("version", v.version, Need::optional);
  field("minBuild", v.min_build, Need::optional);
  field("withdrawn", v.withdrawn, Need::optional);
  field("downloadSizeBytes", v.download_size_bytes, Need::optional);
  field("installSizeBytes", v.install_size_bytes, Need::optional);
  field("releasedAt", v.released_at, Need::optional);
};

json::JStatus read_json(json::Reader& r, ChannelInfo& v) {
  return json::read_fields(r, "struct ChannelInfo", v, kChannelInfoFields);
}

// Only id and displayName are required; pcRequirements is read by read_pc_requirements into the
// optional field.
json::JStatus read_json(json::Reader& r, GameEntry& v) {
  return r.read_record(
      "struct GameEntry",
      {req(kGameEntryKeys[0], v.id), req(kGameEntryKeys[1], v.display_name),
       opt(kGameEntryKeys[2], v.tagline), opt(kGameEntryKeys[3], v.description),
       opt(kGameEntryKeys[4], v.art), opt(kGameEntryKeys[5], v.access),
       opt(kGameEntryKeys[6], v.default_channel), opt(kGameEntryKeys[7], v.channels),
       opt(kGameEntryKeys[8], v.news_feed_url), opt(kGameEntryKeys[9], v.links),
       opt(kGameEntryKeys[10], v.system_requirements), opt(kGameEntryKeys[11], v.preserve),
       opt(kGameEntryKeys[12], v.order),
       json::custom(kGameEntryKeys[13], false, [&v](json::Reader& rr) {
         return read_pc_requirements(rr, v.pc_requirements);
       })});
}

json::JStatus read_json(json::Reader& r, LauncherInfo& v) {
  return r.read_record("struct LauncherInfo",
                       {opt("feedPath", v.feed_path), opt("minVersion", v.min_version)});
}

// schemaVersion, sequence and generatedAt are required; an absent games list stays empty.
json::JStatus read_json(json::Reader& r, Catalog& v) {
  return r.read_record(
      "struct Catalog",
      {req("schemaVersion", v.schema_version), req("sequence", v.sequence),
       req("generatedAt", v.generated_at), opt("games", v.games), opt("launcher", v.launcher)});
}

std::string_view access_text(Access access) {
  switch (access) {
    case Access::Public:
      return "public";
    case Access::Invite:
      return "invite";
    case Access::Unknown:
      break;
  }
  return "unknown";
}

void write_json(json::Writer& w, const Access& v) { w.string(access_text(v)); }

Result<Catalog> parse_signed_catalog(std::string_view bytes, std::string_view signature_document,
                                     std::span<const TrustedKey> keys, std::uint64_t min_sequence) {
  // The signature is checked over the raw bytes before any parsing, so unsigned bytes never reach
  // the JSON reader; the key must hold the release role.
  if (auto ok = verify_signature(keys, bytes, signature_document, KeyRole::release); !ok)
    return std::unexpected(ok.error());
  auto catalog = json::parse_document<Catalog>(bytes);
  if (!catalog) return fail(ErrorKind::badFormat, "catalog: " + catalog.error().to_string());
  // Any schema other than 1 is reported as schemaTooNew carrying the value read.
  if (catalog->schema_version != 1) return fail(CoreError::schema_too_new(catalog->schema_version));
  // Example: with min_sequence 7, a catalogue at 6 is tampered and one at 7 passes.
  if (catalog->sequence < min_sequence)
    return fail(ErrorKind::tampered,
                fmt::format("catalog sequence {} is older than one already seen ({})",
                            catalog->sequence, min_sequence));
  // One bad id rejects the whole catalogue; ids are held to the same character rule that
  // game_install_dir applies.
  for (const auto& game : catalog->games)
    if (!is_game_id(game.id))
      return fail(ErrorKind::badFormat, fmt::format("bad game id {}", quote_text(game.id)));
  return std::move(*catalog);
}

// The pointer refers into entry.channels and stays valid only while entry lives and its channel
// map is unchanged.
Result<const ChannelInfo*> find_channel(const GameEntry& entry, std::string_view channel) {
  const auto it = entry.channels.find(std::string(channel));
  if (it == entry.channels.end())
    // The names may come from the network: control characters are escaped.
    return fail(ErrorKind::badFormat, fmt::format("{} has no {} channel", escape_control(entry.id),
                                                  escape_control(channel)));
  return &it->second;
}

// A fresh writer per call; the result is appended, so text already in out is kept.
void channel_info_to_json(const ChannelInfo& info, std::string& out) {
  json::Writer w;
  json::write_fields(w, info, kChannelInfoFields);
  out += w.str();
}

std::expected<ChannelInfo, std::string> channel_info_from_value(const json::Value& value) {
  return record_from_value<ChannelInfo>(value);
}

std::expected<Art, std::string> art_from_value(const json::Value& value) {
  return record_from_value<Art>(value);
}

std::expected<Access, std::string> access_from_value(const json::Value& value) {
  return record_from_value<Access>(value);
}

// Example: "id" gives 1 and "pcRequirements" 14; 0 is never returned.
std::optional<std::size_t> game_entry_field_id(std::string_view key) {
  for (std::size_t i = 0; i < kGameEntryKeys.size(); ++i)
    if (kGameEntryKeys[i] == key) return i + 1;
  return std::nullopt;
}

}  // namespace vlt::core
