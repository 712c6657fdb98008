// The signed catalogue: the input is signed with the fixed release key, so that
// every input passes the signature check and reaches the reader and the checks
// behind it. The plain document reader runs on the same bytes.

#include "core/formats/catalog.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace vlt::core;

namespace {

void check_channel(const ChannelInfo& info) {
  std::string text;
  channel_info_to_json(info, text);
  auto read = json::parse_document<ChannelInfo>(text);
  VLT_FUZZ_CHECK(read.has_value() && *read == info);
  auto value = json::parse(text);
  VLT_FUZZ_CHECK(value.has_value());
  auto from_value = channel_info_from_value(*value);
  VLT_FUZZ_CHECK(from_value.has_value() && *from_value == info);
}

void check_catalog(const Catalog& catalog) {
  for (const auto& game : catalog.games) {
    for (const auto& [name, info] : game.channels) {
      auto found = find_channel(game, name);
      VLT_FUZZ_CHECK(found.has_value() && *found == &info);
      check_channel(info);
    }
    auto channel = find_channel(game, game.default_channel);
    if (!channel) (void)channel.error().message();
    auto access_value = json::parse(json::to_json(game.access));
    VLT_FUZZ_CHECK(access_value.has_value());
    auto access = access_from_value(*access_value);
    VLT_FUZZ_CHECK(access.has_value() && *access == game.access);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vlt::fuzz::install_log_check();
  const std::string_view bytes = vlt::fuzz::as_text(data, size);

  auto plain = json::parse_document<Catalog>(bytes);
  if (plain) check_catalog(*plain);

  const std::string signature = vlt::fuzz::release_key().sign(bytes);
  auto signed_catalog = parse_signed_catalog(bytes, signature, vlt::fuzz::trusted_keys(), 7);
  if (signed_catalog) {
    // What passed every check was read by the plain reader too.
    VLT_FUZZ_CHECK(plain.has_value() && *plain == *signed_catalog);
    VLT_FUZZ_CHECK(signed_catalog->sequence >= 7);
    check_catalog(*signed_catalog);
  } else {
    (void)signed_catalog.error().message();
  }
  // Signed by a dev key, the same bytes never pass.
  const std::string dev_signature = vlt::fuzz::dev_key().sign(bytes);
  VLT_FUZZ_CHECK(!parse_signed_catalog(bytes, dev_signature, vlt::fuzz::trusted_keys(), 0));

  // Readers from a parsed value agree with the text readers.
  if (auto value = json::parse(bytes)) {
    auto from_value = json::from_value<Catalog>(*value);
    if (plain && from_value) VLT_FUZZ_CHECK(*plain == *from_value);
    (void)channel_info_from_value(*value);
    (void)art_from_value(*value);
    (void)access_from_value(*value);
  }
  return 0;
}
