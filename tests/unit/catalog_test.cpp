/*
 * Exercises signed catalog parsing. The signature is checked against trusted keys of the Release
 * role first, then the JSON shape, the schema version, the sequence against a minimum already
 * seen, and finally the game ids. The fixture signs each text with the release key so that table
 * cases reach the parsing stages. describe flattens a Result into one string, so expected
 * outcomes, including exact error positions, can be listed as data. Channel lookup, ChannelInfo
 * JSON output and the per-value readers are covered separately.
 */
#include "core/formats/catalog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log/log.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/test_keys.hpp"

namespace vlt::core {
namespace {

class CatalogTest : public ::testing::Test {
 protected:
  test::TestKey release{"release-2026a", KeyRole::release};
  test::TestKey dev{"dev-2026a", KeyRole::dev};
  // Both keys are trusted, so a dev signature fails on its role rather than as an unknown key.
  std::vector<TrustedKey> keys{dev.trusted(), release.trusted()};

  Result<Catalog> parse(std::string_view bytes, std::uint64_t min_sequence = 0) {
    // Signs exactly the bytes being parsed, so any text, even broken JSON, passes the signature
    // check.
    return parse_signed_catalog(bytes, release.sign(bytes), keys, min_sequence);
  }

  // "ok", "schemaTooNew: {n}" or "{kind}: {text}".
  std::string outcome(std::string_view bytes, std::uint64_t min_sequence = 0) {
    return describe(parse(bytes, min_sequence));
  }

  // For schemaTooNew only the version number is compared, not the error text.
  static std::string describe(const Result<Catalog>& c) {
    if (c) return "ok";
    if (c.error().kind() == ErrorKind::schemaTooNew)
      return fmt::format("schemaTooNew: {}", c.error().schema_version());
    return std::string(kind_code(c.error().kind())) + ": " + c.error().text();
  }
};

std::string catalog_text(std::string_view games, std::uint64_t sequence = 7,
                         std::string_view schema = "1") {
  return fmt::format(
      "{{\"schemaVersion\":{},\"sequence\":{},\"generatedAt\":\"t\",\n\"games\":{}\n}}", schema,
      sequence, games);
}

std::string game(std::string_view id, std::string_view extra = "") {
  // extra is placed inside the game object after displayName, so it must begin with a comma.
  return fmt::format(R"({{"id":"{}","displayName":"G"{}}})", id, extra);
}

TEST_F(CatalogTest, ChecksInOrder) {
  const std::string good = catalog_text("[" + game("irm") + "]");
  // The signature is checked first: broken JSON is never read.
  const std::string broken = "{\"schemaVersion\":";
  // The signature covers good, not broken, so it fails before the broken JSON is ever read.
  EXPECT_EQ(describe(parse_signed_catalog(broken, release.sign(good), keys, 0)),
            "tampered: signature does not match the data");
  EXPECT_EQ(describe(parse_signed_catalog(good, dev.sign(good), keys, 0)),
            "tampered: key dev-2026a is a Dev key; Release needed");

  struct Case {
    std::string text;
    std::uint64_t min_sequence;
    std::string result;
  };
  // A sequence equal to min_sequence passes and only a smaller one fails, up to UINT64_MAX. A
  // leading byte-order mark is rejected at column 1. Schema versions 0 and 2 are both reported as
  // too new.
  const std::vector<Case> cases = {
      {good, 0, "ok"},
      {good, 7, "ok"},
      {good, 8, "tampered: catalog sequence 7 is older than one already seen (8)"},
      {catalog_text("[]", 0), 0, "ok"},
      {catalog_text("[]", UINT64_MAX), UINT64_MAX, "ok"},
      {broken, 0, "badFormat: catalog: EOF while parsing a value at line 1 column 17"},
      {"\xEF\xBB\xBF" + good, 0, "badFormat: catalog: expected value at line 1 column 1"},
      {catalog_text("[]", 7, "2"), 0, "schemaTooNew: 2"},
      {catalog_text("[]", 7, "0"), 0, "schemaTooNew: 0"},
      // A later format whose shape no longer fits is a format error first.
      {catalog_text("{}", 7, "2"), 0,
       "badFormat: catalog: invalid type: map, expected a sequence at line 2 column 9"},
      // The sequence is tested before the game ids.
      {catalog_text("[" + game("a_b") + "]", 3), 4,
       "tampered: catalog sequence 3 is older than one already seen (4)"},
      {catalog_text("[" + game("") + "]"), 0, "badFormat: bad game id \"\""},
      {catalog_text("[" + game("ok") + "," + game("a.b") + "]"), 0,
       "badFormat: bad game id \"a.b\""},
      {catalog_text("[" + game("a b") + "]"), 0, "badFormat: bad game id \"a b\""},
      {catalog_text("[" + game("\\u00e9t\\u00e9") + "]"), 0,
       "badFormat: bad game id \"\xC3\xA9t\xC3\xA9\""},
      {catalog_text("[" + game("x\\\"\\n\\u0007") + "]"), 0,
       "badFormat: bad game id \"x\\\"\\n\\u{7}\""},
      {catalog_text("[" + game("0123") + "," + game("---") + "," + game("Irm-2") + "]"), 0, "ok"},
      // Duplicate ids pass here.
      {catalog_text("[" + game("a") + "," + game("a") + "]"), 0, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text, c.min_sequence), c.result);
  }
}

// Reading is strict. A null for a string field is rejected, as is a repeated field name, an
// out-of-range integer, or a positional array form with the wrong element count (14 for a game, 9
// for a channel, 5 for the catalog).
TEST_F(CatalogTest, ReadingRules) {
  const std::string sha(64, 'c');
  const std::string channel =
      R"({"latestBuild":3,"latestManifest":"m","latestManifestSha256":"s"})";
  struct Case {
    std::string games;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"[" + game("a", R"(,"tagline":null)") + "]",
       "badFormat: catalog: invalid type: null, expected a string at line 2 column 51"},
      {"[" + game("a", R"(,"access":null)") + "]",
       "badFormat: catalog: expected value at line 2 column 47"},
      {"[" + game("a", R"(,"access":{})") + "]",
       "badFormat: catalog: expected value at line 2 column 48"},
      {"[" + game("a", R"(,"access":{"public":null,"x":null})") + "]",
       "badFormat: catalog: expected value at line 2 column 60"},
      {"[" + game("a", R"(,"displayName":"H")") + "]",
       "badFormat: catalog: duplicate field `displayName` at line 2 column 51"},
      {"[" + game("a", R"(,"order":2147483648)") + "]",
       "badFormat: catalog: invalid value: integer `2147483648`, expected i32 at line 2 column 55"},
      {"[" + game("a", R"(,"channels":{"stable":{"latestBuild":3,"latestManifest":"m"}})") + "]",
       "badFormat: catalog: missing field `latestManifestSha256` at line 2 column 96"},
      {"[" + game("a", R"(,"channels":{"stable":{"latestBuild":-3}})") + "]",
       "badFormat: catalog: invalid value: integer `-3`, expected u64 at line 2 column 75"},
      {"[" + game("a", R"(,"pcRequirements":{"x":[1,}})") + "]",
       "badFormat: catalog: expected value at line 2 column 63"},
      {"[[\"a\",\"G\",\"\",\"\",{},\"public\",\"\",{},null,{},[],[],0,null,1]]",
       "badFormat: catalog: trailing characters at line 2 column 64"},
      {"[[\"a\"]]",
       "badFormat: catalog: invalid length 1, expected struct GameEntry with 14 elements at line 2 "
       "column 14"},
      {"[[\"a\",\"G\",\"\",\"\",{},\"public\",\"\",{\"s\":[1]}]]",
       "badFormat: catalog: invalid length 1, expected struct ChannelInfo with 9 elements at line "
       "2 column 47"},
      {"[" + game("a", R"(,"art":7)") + "]",
       "badFormat: catalog: invalid type: integer `7`, expected struct Art at line 2 column 44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.games);
    EXPECT_EQ(outcome(catalog_text(c.games)), c.result);
  }
  // A top-level array form with only two elements is rejected by its length.
  EXPECT_EQ(outcome("[1,7]"),
            "badFormat: catalog: invalid length 2, expected struct Catalog with 5 elements at line "
            "1 column 5");
}

// Lenient cases: an unknown access string becomes Unknown, unknown fields such as "zz" are
// ignored, and a repeated channel key keeps the later entry. A bad pcRequirements value is dropped
// instead of failing the catalog.
TEST_F(CatalogTest, ReadsEntries) {
  log::Capture capture;
  const std::string text = catalog_text(fmt::format(
      R"([{}, {}, {}, ["b","B","t","d",[null,"h",["s1"]],{{"invite":null}},"alpha",{{}},"news",{{"x":"y"}},["r"],["saves/**"],-1,{{"schemaVersion":1}}]])",
      game(
          "a",
          R"(,"access":"beta","newsFeedUrl":null,"zz":[{"id":1}],"channels":{"stable":)" +
              std::string(
                  R"({"latestBuild":1,"latestManifest":"old","latestManifestSha256":"s"})") +
              R"(,"stable":{"latestBuild":2,"latestManifest":"m","latestManifestSha256":"s","version":"v","withdrawn":[1]}})"),
      game("c", R"(,"pcRequirements":"high")"), game("d", R"(,"pcRequirements":null)")));
  auto c = parse(text);
  ASSERT_THAT(c, test::Succeeded());
  // A missing launcher object gives a default LauncherInfo.
  EXPECT_EQ(c->launcher, LauncherInfo{});
  ASSERT_EQ(c->games.size(), 4u);
  const auto& a = c->games[0];
  EXPECT_EQ(a.access, Access::Unknown);
  // Unknown access is written back as "unknown", not as the original "beta".
  EXPECT_EQ(json::to_json(a.access), R"("unknown")");
  EXPECT_FALSE(a.news_feed_url);
  EXPECT_EQ(a.tagline, "");
  ASSERT_EQ(a.channels.size(), 1u);
  // The second "stable" entry replaced the first, so build 2 is read rather than 1.
  EXPECT_EQ(a.channels.at("stable").latest_build, 2u);
  EXPECT_EQ(a.channels.at("stable").withdrawn, std::vector<std::uint64_t>{1});
  const auto& b = c->games[3];
  EXPECT_EQ(b.access, Access::Invite);
  EXPECT_EQ(b.art, (Art{std::nullopt, "h", {"s1"}}));
  EXPECT_EQ(b.news_feed_url, "news");
  EXPECT_EQ(b.order, -1);
  EXPECT_EQ(b.preserve, std::vector<std::string>{"saves/**"});
  ASSERT_TRUE(b.pc_requirements);
  EXPECT_FALSE(c->games[1].pc_requirements);
  // Both "high" and null end up empty, but only "high" logs a warning.
  EXPECT_FALSE(c->games[2].pc_requirements);
  // Only the estimate of the string value was worth a warning.
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{
                "WARN vlt_core::sysreq: pcRequirements ignored: invalid type: string "
                "\"high\", expected struct PcRequirements"});

  // The array form with defaults for the last two values.
  auto arr = parse(R"([1,7,"t",[],{}])");
  ASSERT_THAT(arr, test::Succeeded());
  EXPECT_EQ(arr->sequence, 7u);
  EXPECT_TRUE(arr->games.empty());
  auto no_games = parse(
      R"({"schemaVersion":1,"sequence":0,"generatedAt":"","launcher":{"minVersion":"0.2.0"}})");
  ASSERT_TRUE(no_games);
  EXPECT_EQ(no_games->launcher.min_version, "0.2.0");
}

TEST(CatalogChannelTest, FindChannelAndWriteIt) {
  GameEntry entry;
  entry.id = "irm";
  entry.channels["stable"] = ChannelInfo{};
  // The returned pointer refers into entry.channels itself, so the test compares addresses.
  auto found = find_channel(entry, "stable");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, &entry.channels.at("stable"));
  // The channel lookup is case-sensitive.
  auto missing = find_channel(entry, "Stable");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CoreError(ErrorKind::badFormat, "irm has no Stable channel"));

  std::string out = "x";
  // Output is appended to out rather than replacing it. Every field is written in a fixed order,
  // even when it is empty or zero.
  channel_info_to_json(ChannelInfo{}, out);
  EXPECT_EQ(
      out,
      R"(x{"latestBuild":0,"latestManifest":"","latestManifestSha256":"","version":"","minBuild":0,)"
      R"("withdrawn":[],"downloadSizeBytes":0,"installSizeBytes":0,"releasedAt":""})");
  out.clear();
  channel_info_to_json(
      ChannelInfo{
          18446744073709551615u, "a\"\\\b\f\n\r\t\x01\x1f\xC3\xA9", "s", "v", 2, {3, 4}, 5, 6, "r"},
      out);
  EXPECT_EQ(out,
            R"({"latestBuild":18446744073709551615,"latestManifest":"a\"\\\b\f\n\r\t\u0001\u001f)"
            "\xC3\xA9"
            R"(","latestManifestSha256":"s","version":"v","minBuild":2,"withdrawn":[3,4],)"
            R"("downloadSizeBytes":5,"installSizeBytes":6,"releasedAt":"r"})");
}

TEST(CatalogValueTest, ReadersFromParsedValues) {
  auto value = [](std::string_view text) { return *json::parse(text); };
  // An unknown key in the map form is ignored.
  auto ch = channel_info_from_value(
      value(R"({"latestBuild":3,"latestManifest":"m","latestManifestSha256":"s","x":1})"));
  ASSERT_TRUE(ch) << ch.error();
  EXPECT_EQ(ch->latest_build, 3u);
  // The array form has at most 9 elements, so 10 is rejected.
  EXPECT_EQ(channel_info_from_value(value(R"([1,"m","s","v",0,[],0,0,"r",9])")).error(),
            "invalid length 10, expected fewer elements in array");
  EXPECT_EQ(channel_info_from_value(value(R"({"latestBuild":1})")).error(),
            "missing field `latestManifest`");
  EXPECT_EQ(channel_info_from_value(value(R"({"latestBuild":1.5})")).error(),
            "invalid type: floating point `1.5`, expected u64");
  // A null optional field and an absent one both read as nullopt.
  EXPECT_EQ(art_from_value(value(R"({"cover":null,"screenshots":["a"]})")),
            (Art{std::nullopt, std::nullopt, {"a"}}));
  EXPECT_EQ(art_from_value(value("1")).error(), "invalid type: integer `1`, expected struct Art");

  // Access is read from either a string or a map with a single key. An unrecognised string gives
  // Unknown rather than an error.
  EXPECT_EQ(access_from_value(value(R"("invite")")), Access::Invite);
  EXPECT_EQ(access_from_value(value(R"({"public":null})")), Access::Public);
  EXPECT_EQ(access_from_value(value(R"("beta")")), Access::Unknown);
  EXPECT_EQ(access_from_value(value("{}")).error(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(access_from_value(value("null")).error(), "invalid type: null, expected string or map");
  EXPECT_EQ(access_from_value(value("true")).error(),
            "invalid type: boolean `true`, expected string or map");

  // Field ids count from 1 in array order and match names case-sensitively. pcRequirements is 14,
  // which matches the 14-element array form.
  EXPECT_EQ(game_entry_field_id("id"), 1u);
  EXPECT_EQ(game_entry_field_id("access"), 6u);
  EXPECT_EQ(game_entry_field_id("pcRequirements"), 14u);
  EXPECT_EQ(game_entry_field_id("ID"), std::nullopt);
}

}  // namespace
}  // namespace vlt::core
