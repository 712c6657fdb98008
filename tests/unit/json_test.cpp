/*
 * Tests the JSON reader and writer through three record types. Each type declares its fields with
 * req or opt in read_json and writes them in the same order in write_json, and parse_document,
 * from_value and to_json call these hooks. Inner and Outer cover nested records, optionals,
 * integer widths, vectors and maps, and Aliased covers a field read under a second name. The cases
 * pin exact error messages with line and column, show that records read in both object and array
 * form, and show that written text reads back unchanged.
 */
#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/text.hpp"

namespace vlt::core::json {
namespace {

struct Inner {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  bool operator==(const Inner&) const = default;
};

// req fields must be present and opt fields may be absent. The list order is also the position
// order for the array form, so Inner reads as [name, count, note].
JStatus read_json(Reader& r, Inner& v) {
  return r.read_record("struct Inner",
                       {req("name", v.name), opt("count", v.count), opt("note", v.note)});
}

// Writes every field, an empty optional included, which comes out as "note":null.
void write_json(Writer& w, const Inner& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("count", v.count);
  w.field("note", v.note);
  w.end_object();
}

struct Outer {
  std::uint64_t id = 0;
  std::int32_t order = 0;
  std::vector<Inner> items;
  std::map<std::string, std::string> links;
  bool operator==(const Outer&) const = default;
};

// Only id is required. In array form the positions are id, order, items, links, which gives the "4
// elements" in the empty-array error.
JStatus read_json(Reader& r, Outer& v) {
  return r.read_record("struct Outer", {req("id", v.id), opt("order", v.order),
                                        opt("items", v.items), opt("links", v.links)});
}

void write_json(Writer& w, const Outer& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("order", v.order);
  w.field("items", v.items);
  w.field("links", v.links);
  w.end_object();
}

// Folds success into "ok", so each case compares a single string.
std::string outer_error(std::string_view text) {
  auto r = parse_document<Outer>(text);
  return r ? std::string("ok") : r.error().to_string();
}

TEST(JsonReaderTest, MessagesAndPositions) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1 and point at the offending character. In "{\"id\":1} x" the x is the
  // tenth character, giving column 10. Empty input reports column 0.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{\"id\":1}", "expected value at line 1 column 1"},
      {"{\"id\":1} x", "trailing characters at line 1 column 10"},
      {"{\"id\":1,}", "trailing comma at line 1 column 9"},
      {"{\"id\":1", "EOF while parsing an object at line 1 column 7"},
      {"{\"id\":1,\"items\":[", "EOF while parsing a list at line 1 column 17"},
      {"{\"id\":1,\"items\":[{\"name\":\"ab", "EOF while parsing a string at line 1 column 28"},
      {"{\"id\":", "EOF while parsing a value at line 1 column 6"},
      {"{\"id\":1,\"id\":2}", "duplicate field `id` at line 1 column 13"},
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\n  \"order\": 1\n}", "missing field `id` at line 3 column 1"},
      {"{\"id\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {"{\"id\":1.0}", "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
      {"{\"id\":1e3}", "invalid type: floating point `1000.0`, expected u64 at line 1 column 9"},
      {"{\"id\":\"7\"}", "invalid type: string \"7\", expected u64 at line 1 column 9"},
      {"{\"id\":null}", "invalid type: null, expected u64 at line 1 column 10"},
      {"{\"id\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 26"},
      {"{\"id\":1,\"order\":2147483648}",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 26"},
      {"{\"id\":1,\"items\":[{\"name\":\"a\",\"count\":4294967296}]}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
      {"{\"id\":1,\"items\":{}}", "invalid type: map, expected a sequence at line 1 column 17"},
      {"{\"id\":1,\"items\":[1]}",
       "invalid type: integer `1`, expected struct Inner at line 1 column 18"},
      {"[1,2,[],{},5]", "trailing characters at line 1 column 12"},
      {"[1,2,[],{},]", "trailing comma at line 1 column 12"},
      {"[]", "invalid length 0, expected struct Outer with 4 elements at line 1 column 2"},
      {"{\"id\":01}", "invalid number at line 1 column 8"},
      {"{\"id\":1 \"x\":2}", "expected `,` or `}` at line 1 column 9"},
      {"{\"id\" 1}", "expected `:` at line 1 column 7"},
      {"{id:1}", "key must be a string at line 1 column 2"},
      {"{\"id\":1,\"x\":[1,]}", "trailing comma at line 1 column 16"},
      {"{\"id\":1,\"x\":[1,}", "expected value at line 1 column 16"},
      {"{\"id\":1,\"x\":tru}", "expected ident at line 1 column 16"},
      {"{\"id\":1,\"links\":{\"a\":\"\\q\"}}", "invalid escape at line 1 column 24"},
      {"{\"id\":1,\"links\":{\"a\":\"\x01\"}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 23"},
      {"{\"id\":1,\"links\":{\"a\":\"\xff\"}}", "invalid unicode code point at line 1 column 23"},
  };
  // "[1,2,[],{},5]" fills Outer's four positions, so the fifth value at column 12 is reported as
  // trailing. The three out-of-range integers are each one past the type's maximum: 2^64 does not
  // fit u64, so it is read as a float.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outer_error(c.text), c.message);
  }
}

// Unknown keys are skipped in object form wherever they appear, here at the top level and inside
// an Inner.
TEST(JsonReaderTest, ObjectFormSkipsUnknownKeysAtAnyDepth) {
  auto r = parse_document<Outer>(
      R"({"zzz":{"deep":[1,{"x":null}]},"items":[{"name":"a","extra":[true],"count":3}],"id":5})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->id, 5u);
  EXPECT_EQ(r->items, (std::vector<Inner>{{"a", 3, std::nullopt}}));
}

// Array form may stop early: ["m"] takes count 0 and no note.
TEST(JsonReaderTest, ArrayFormTakesDefaultsForMissingTrailingValues) {
  auto r = parse_document<Outer>(R"([9, -4, [["n", 2, "x"], ["m"]]])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->id, 9u);
  EXPECT_EQ(r->order, -4);
  EXPECT_EQ(r->items, (std::vector<Inner>{{"n", 2, "x"}, {"m", 0, std::nullopt}}));
  EXPECT_TRUE(r->links.empty());
}

TEST(JsonReaderTest, NullOnlyWhereOptional) {
  EXPECT_EQ(outer_error(R"({"id":1,"items":[{"name":"a","note":null}]})"), "ok");
  // null is accepted only for an optional field. count is a plain u32, so null fails there.
  EXPECT_EQ(outer_error(R"({"id":1,"items":[{"name":"a","count":null}]})"),
            "invalid type: null, expected u32 at line 1 column 41");
  // A broken null is no null, optional or not.
  const std::pair<std::string_view, std::string_view> broken[] = {
      {R"({"id":1,"items":[{"name":"a","note":n}]})", "expected ident at line 1 column 38"},
      {R"({"id":1,"items":[{"name":"a","note":nu}]})", "expected ident at line 1 column 39"},
      {R"({"id":1,"items":[{"name":"a","note":nul}]})", "expected ident at line 1 column 40"},
      {R"({"id":1,"items":[{"name":"a","note":nulL}]})", "expected ident at line 1 column 40"},
      {R"({"id":1,"items":[{"name":"a","note":nul)",
       "EOF while parsing a value at line 1 column 39"},
  };
  // A null that is cut short or misspelled is rejected as a bad ident, or as EOF if the text ends,
  // even where null would be allowed.
  for (const auto& [text, message] : broken) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outer_error(text), message);
  }
}

// Unlike record fields, where a repeated key is a "duplicate field" error, map keys keep the last
// value.
TEST(JsonReaderTest, MapsKeepTheLastOfRepeatedKeys) {
  auto r = parse_document<Outer>(R"({"id":1,"links":{"b":"1","a":"2","b":"3"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->links, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
}

TEST(JsonReaderTest, RecursionLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Depth 127 parses. The 128th opening bracket, at column 128, exceeds the limit.
  EXPECT_TRUE(parse(nested(127)));
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep);
  // Values under unknown keys are skipped without that limit, so 100,000 levels under "x" still
  // read as "ok".
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
  // A skipped value is not limited and cannot exhaust the stack.
  EXPECT_EQ(outer_error("{\"id\":1,\"x\":" + nested(100000) + "}"), "ok");
}

TEST(JsonReaderTest, StringEscapes) {
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->as_string(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  // A lone low surrogate, or a high surrogate not followed by a low one, is rejected.
  EXPECT_FALSE(parse(R"("\udc00")"));
  EXPECT_FALSE(parse(R"("\ud800x")"));
}

struct Aliased {
  std::optional<std::string> api;
  std::uint32_t n = 0;
};

// with_alias lets "old" fill api. Reading both names is a duplicate, reported under the main name
// `api`.
JStatus read_json(Reader& r, Aliased& v) {
  return r.read_record("struct Aliased", {with_alias(opt("api", v.api), "old"), opt("n", v.n)});
}

TEST(JsonReaderTest, AliasReadsTheSameFieldInObjectsOnly) {
  auto a = parse_document<Aliased>(R"({"old":"x"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->api, "x");
  // In array form Aliased has only two positions, so a third value is trailing.
  auto both = parse_document<Aliased>(R"({"api":"x","old":"y"})");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().to_string(), "duplicate field `api` at line 1 column 17");
  // The array form has no place for the alias.
  EXPECT_EQ(parse_document<Aliased>(R"(["x",3,"y"])").error().message, "trailing characters");
}

TEST(JsonReaderTest, VariantNames) {
  struct Case {
    std::string text;
    std::string result;
  };
  const std::vector<Case> from_text = {
      {R"("dev")", "dev"},
      {R"( {"dev" : null })", "dev"},
      {"null", "expected value at line 1 column 1"},
      {"1", "expected value at line 1 column 1"},
      {"[]", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {R"({"a":null,"b":null})", "expected value at line 1 column 9"},
      {R"({"a":1})", "invalid type: integer `1`, expected unit at line 1 column 6"},
      {R"({"a":null)", "EOF while parsing an object at line 1 column 9"},
  };
  // Read from text, a variant name is either a string or a one-key map whose value is null.
  // Anything else is "expected value" at the point reached.
  for (const auto& c : from_text) {
    Reader r(c.text);
    auto name = r.read_variant_name();
    EXPECT_EQ(name ? *name : name.error().to_string(), c.result) << c.text;
  }
  const std::vector<Case> from_parsed = {
      {R"({"dev":null})", "dev"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"a":null,"b":null})", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {"[1]", "invalid type: sequence, expected string or map"},
  };
  // Each value is parsed, written back compactly, and read by a Reader built with true, which
  // gives the position-free messages listed above.
  for (const auto& c : from_parsed) {
    const std::string compact = to_json(*parse(c.text));
    Reader r(compact, true);
    auto name = r.read_variant_name();
    EXPECT_EQ(name ? *name : name.error().to_string(), c.result) << c.text;
  }
}

// Numbers keep the kind they were written in: 1.0 stays floating and as_u64 refuses it. UINT64_MAX
// stays unsigned, and the text is written back unchanged.
TEST(JsonValueTest, NumbersKeepTheirKind) {
  auto v = parse(R"({"a":1,"b":1.0,"c":-1,"d":18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("a")->kind(), Value::Kind::unsigned_int);
  EXPECT_EQ(v->find("b")->kind(), Value::Kind::floating);
  EXPECT_FALSE(v->find("b")->as_u64());
  EXPECT_EQ(v->find("c")->as_i64(), -1);
  EXPECT_EQ(v->find("d")->as_u64(), UINT64_MAX);
  EXPECT_EQ(to_json(*v), R"({"a":1,"b":1.0,"c":-1,"d":18446744073709551615})");
}

// from_value reads a parsed Value in either form. Its errors carry no position, and five elements
// against Inner's three fields fail as too long.
TEST(JsonValueTest, RecordsFromParsedValues) {
  auto v = parse(R"({"id":3,"items":[["x",1]]})");
  ASSERT_TRUE(v);
  auto r = from_value<Outer>(*v);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->items.at(0).name, "x");
  auto missing = from_value<Outer>(*parse(R"({"order":1})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing field `id`");
  auto longer = from_value<Inner>(*parse(R"(["a",1,"n",true,false])"));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().to_string(), "invalid length 5, expected fewer elements in array");
}

TEST(JsonWriterTest, CompactAndPretty) {
  Outer o{7, -2, {{"a", 1, std::nullopt}, {"b\"\n\x01", 2, "n"}}, {{"z", "1"}, {"a", "2"}}};
  // Compact output writes fields in write_json order, orders map keys as std::map does, escapes
  // quote, newline and control characters, and writes an empty optional as null.
  EXPECT_EQ(to_json(o),
            R"({"id":7,"order":-2,"items":[{"name":"a","count":1,"note":null},)"
            R"({"name":"b\"\n\u0001","count":2,"note":"n"}],"links":{"a":"2","z":"1"}})");
  // Pretty output indents by two spaces. Empty vectors and maps stay on one line.
  EXPECT_EQ(to_json(Outer{}, true),
            "{\n  \"id\": 0,\n  \"order\": 0,\n  \"items\": [],\n  \"links\": {}\n}");
  EXPECT_EQ(to_json(std::vector<std::uint64_t>{1, 2}, true), "[\n  1,\n  2\n]");
  // What is written reads back the same.
  auto back = parse_document<Outer>(to_json(o, true));
  // Pretty text parsed back equals the original record.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);
}

// The writer replaces bytes that are not valid UTF-8, so written strings and keys always parse.
// Each case pins the exact replacement output.
TEST(JsonWriterTest, TextIsAlwaysValidUtf8) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"valid text stays", "é 漢 \xF0\x9F\x8E\xAE", "\"é 漢 \xF0\x9F\x8E\xAE\""},
      {"a lone continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"a Latin-1 name", "caf\xE9", "\"caf\xEF\xBF\xBD\""},
      {"a sequence cut short at the end", "x\xE6\xBC", "\"x\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"an overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"an encoded surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json(c.in), c.out);
    EXPECT_TRUE(parse(to_json(c.in)));
    // Keys are written the same way.
    EXPECT_TRUE(is_valid_utf8(to_json(std::map<std::string, int>{{c.in, 1}})));
  }
}

}  // namespace
}  // namespace vlt::core::json
