#pragma once
// Strict JSON for the launcher's records: a reader that tracks line and column
// and reports faults with exact messages, record tables read from the object
// or the array form, a generic value, and compact and pretty writers.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vlt::core::json {

struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  bool has_position = true;

  // "{message} at line {} column {}" (or the bare message when it has no position).
  std::string to_string() const;
  bool operator==(const JsonError&) const = default;
};

using JStatus = std::expected<void, JsonError>;
template <typename T>
using JResult = std::expected<T, JsonError>;

// A parsed JSON value. Numbers keep their kind: a negative integer, a
// non-negative integer and a floating number are three different things.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;  // a repeated key keeps the last value
  enum class Kind { null, boolean, negative, unsigned_int, floating, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::int64_t i) {
    if (i < 0)
      v_ = i;
    else
      v_ = static_cast<std::uint64_t>(i);
  }
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_number() const {
    return kind() == Kind::negative || kind() == Kind::unsigned_int || kind() == Kind::floating;
  }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }
  // A non-negative integer (never a floating number).
  std::optional<std::uint64_t> as_u64() const;
  // An integer within the signed 64-bit range (never a floating number).
  std::optional<std::int64_t> as_i64() const;
  // Any number, as a double.
  std::optional<double> as_f64() const;
  // Member of an object, or nullptr.
  const Value* find(std::string_view key) const;

  // How messages describe the value: null, boolean `true`, integer `5`,
  // floating point `1.5`, string "x", sequence, map.
  std::string describe() const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      v_;
};

class Reader;

// One key of a record table.
struct Field {
  std::string_view name;
  bool required;
  std::function<JStatus(Reader&)> read;
  // A second key for the same field, object form only (both given: duplicate).
  std::string_view alias = {};
};

template <typename T>
concept HasReadJson = requires(Reader& r, T& t) {
  { read_json(r, t) } -> std::same_as<JStatus>;
};

class Reader {
 public:
  // `from_value`: the text is the compact form of an already parsed value; such
  // messages carry no position and a long array reads "fewer elements in array".
  explicit Reader(std::string_view text, bool from_value = false);

  // Reads one value of the given type at the cursor.
  [[nodiscard]] JStatus read(std::string& out);
  [[nodiscard]] JStatus read(bool& out);
  [[nodiscard]] JStatus read(std::uint64_t& out);
  [[nodiscard]] JStatus read(std::uint32_t& out);
  [[nodiscard]] JStatus read(std::uint16_t& out);
  [[nodiscard]] JStatus read(std::uint8_t& out);
  [[nodiscard]] JStatus read(std::int64_t& out);
  [[nodiscard]] JStatus read(std::int32_t& out);
  [[nodiscard]] JStatus read(double& out);
  [[nodiscard]] JStatus read(Value& out);
  template <typename T>
  [[nodiscard]] JStatus read(std::optional<T>& out);
  template <typename T>
  [[nodiscard]] JStatus read(std::vector<T>& out);
  template <typename T>
  [[nodiscard]] JStatus read(std::map<std::string, T>& out);
  template <HasReadJson T>
  [[nodiscard]] JStatus read(T& out) {
    return read_json(*this, out);
  }

  // Reads a record from its object or array form. `name` is how messages call
  // it ("struct Catalog"); the array form's length message adds the count.
  [[nodiscard]] JStatus read_record(std::string_view name, std::initializer_list<Field> fields);
  [[nodiscard]] JStatus read_record(std::string_view name, const std::vector<Field>& fields);

  // A unit enum variant: a string, or an object with exactly one key whose
  // value is null. Gives the variant's name; the caller decides what it means.
  // Any other value fails with "expected value" (from a parsed value: "invalid
  // value: map, expected map with a single key" or "invalid type: {}, expected
  // string or map").
  [[nodiscard]] JResult<std::string> read_variant_name();

  // Skips one well-formed value of any depth (iteratively: skipped values do
  // not count against the nesting limit).
  [[nodiscard]] JStatus skip_value();
  // Nothing but blanks may follow the value.
  [[nodiscard]] JStatus finish();

  // Next non-blank byte without consuming it; nothing at the end.
  std::optional<char> peek();
  // True when the next value is null (not consumed).
  bool next_is_null();
  // Errors at the last consumed byte, or at the next one.
  JsonError error(std::string message) const;
  JsonError peek_error(std::string message) const;
  // "invalid type: {found}, expected {expected}" for the value at the cursor;
  // scalars are consumed to describe them.
  JsonError invalid_type(std::string_view expected);

  // Sequence helpers for custom readers: begin_array/next_element or
  // begin_object/next_key, ending with the closing bracket consumed.
  [[nodiscard]] JStatus begin_array();
  [[nodiscard]] JResult<bool> next_element(bool first);
  [[nodiscard]] JStatus begin_object();
  // Next key of an object (its colon consumed), or nothing at the closing brace.
  [[nodiscard]] JResult<std::optional<std::string>> next_key(bool first);
  void leave_nesting() { ++depth_left_; }

 private:
  template <typename T>
  [[nodiscard]] JStatus read_unsigned(T& out, std::uint64_t max, std::string_view expected);
  template <typename T>
  [[nodiscard]] JStatus read_signed(T& out, std::int64_t min, std::int64_t max,
                                    std::string_view expected);
  [[nodiscard]] JResult<Value> parse_number();
  [[nodiscard]] JResult<std::string> parse_string();
  [[nodiscard]] JStatus parse_literal(std::string_view rest);
  [[nodiscard]] JResult<Value> parse_value();
  [[nodiscard]] JStatus enter_nesting();
  void bump();
  void skip_blanks();
  // The elements of the array whose opening bracket was just consumed, the
  // cursor left where it is; 0 when the array is not well formed (the read
  // itself then meets the error).
  std::size_t count_elements();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  int depth_left_ = 128;
  bool from_value_ = false;
};

// A required key of a record table.
template <typename T>
Field req(std::string_view name, T& target) {
  return Field{name, true, [&target](Reader& r) { return r.read(target); }};
}
// A key with a default (the target's current value is kept when absent).
template <typename T>
Field opt(std::string_view name, T& target) {
  return Field{name, false, [&target](Reader& r) { return r.read(target); }};
}
// The same field under a second key (object form only).
inline Field with_alias(Field field, std::string_view alias) {
  field.alias = alias;
  return field;
}
// A key read by a custom function.
inline Field custom(std::string_view name, bool required, std::function<JStatus(Reader&)> read) {
  return Field{name, required, std::move(read)};
}

// ---- field tables ----
//
// A record lists its keys once, in the file's order, as a table: a callable
// that takes the record (const when writing) and a visitor, and calls
//   field(key, member, need)           or
//   field(key, member, need, check)
// for each key, where `check(member)` gives the message of a value that reads
// but is not allowed ("" when it is). read_fields and write_fields both walk
// that one table, so that a key can never differ between reading and writing.
enum class Need : bool { optional, required };

class Writer;

template <typename R, typename Table>
[[nodiscard]] JStatus read_fields(Reader& r, std::string_view name, R& record, const Table& table) {
  std::vector<Field> fields;
  table(record, [&fields](std::string_view key, auto& member, Need need, auto... check) {
    fields.push_back(Field{key, need == Need::required, [&member, check...](Reader& in) -> JStatus {
                             if (auto ok = in.read(member); !ok) return ok;
                             if constexpr (sizeof...(check) > 0) {
                               if (std::string why = (check(member), ...); !why.empty())
                                 return std::unexpected(in.error(std::move(why)));
                             }
                             return {};
                           }});
  });
  return r.read_record(name, fields);
}

// Every key of the table in its order, as one object.
template <typename R, typename Table>
void write_fields(Writer& w, const R& record, const Table& table);

// The position of a key in the table, compared exactly.
template <typename R, typename Table>
std::optional<std::size_t> field_index(const Table& table, std::string_view key) {
  static const R sample{};
  std::optional<std::size_t> found;
  std::size_t i = 0;
  table(sample, [&](std::string_view k, const auto&, Need, auto...) {
    if (!found && k == key) found = i;
    ++i;
  });
  return found;
}

// Reads a whole document (blanks around the value only).
template <typename T>
[[nodiscard]] JResult<T> parse_document(std::string_view text) {
  Reader r(text);
  T out{};
  if (auto ok = r.read(out); !ok) return std::unexpected(ok.error());
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return out;
}

[[nodiscard]] JResult<Value> parse(std::string_view text);

// Reads a record from an already parsed value (messages without positions).
template <typename T>
[[nodiscard]] JResult<T> from_value(const Value& value);

class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void number(std::uint64_t u);
  void number(std::int64_t i);
  void number(double d);
  void string(std::string_view s);

  void write(std::nullptr_t) { null(); }
  void write(bool b) { boolean(b); }
  void write(const std::string& s) { string(s); }
  void write(std::string_view s) { string(s); }
  void write(const char* s) { string(s); }
  void write(double d) { number(d); }
  template <std::integral T>
  requires(!std::same_as<T, bool>) void write(T v) {
    if constexpr (std::is_signed_v<T>)
      number(static_cast<std::int64_t>(v));
    else
      number(static_cast<std::uint64_t>(v));
  }
  void write(const Value& v);
  template <typename T>
  void write(const std::optional<T>& v) {
    if (v)
      write(*v);
    else
      null();
  }
  template <typename T>
  void write(const std::vector<T>& v) {
    begin_array();
    for (const auto& e : v) write(e);
    end_array();
  }
  template <typename T>
  void write(const std::map<std::string, T>& m) {
    begin_object();
    for (const auto& [k, v] : m) {
      key(k);
      write(v);
    }
    end_object();
  }
  template <typename T>
  requires requires(Writer& w, const T& t) { write_json(w, t); }
  void write(const T& v) { write_json(*this, v); }

  template <typename T>
  void field(std::string_view k, const T& v) {
    key(k);
    write(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  void open(char bracket);
  void close(char bracket);

  std::string out_;
  bool pretty_;
  std::vector<bool> has_items_;  // one entry per open array or object
  bool after_key_ = false;
};

// Appends a JSON string literal (quote, backslash, \b \f \n \r \t, other
// controls as \u00xx; everything else unchanged).
void append_escaped(std::string& out, std::string_view s);

template <typename T>
std::string to_json(const T& value, bool pretty = false) {
  Writer w(pretty);
  w.write(value);
  return w.take();
}

// ---- templates ----

template <typename R, typename Table>
void write_fields(Writer& w, const R& record, const Table& table) {
  w.begin_object();
  table(record,
        [&w](std::string_view key, const auto& member, Need, auto...) { w.field(key, member); });
  w.end_object();
}

template <typename T>
[[nodiscard]] JStatus Reader::read(std::optional<T>& out) {
  if (next_is_null()) {
    if (auto ok = parse_literal("null"); !ok) return ok;
    out.reset();
    return {};
  }
  T value{};
  if (auto ok = read(value); !ok) return ok;
  out = std::move(value);
  return {};
}

template <typename T>
[[nodiscard]] JStatus Reader::read(std::vector<T>& out) {
  const auto c = peek();
  if (c != '[') return std::unexpected(invalid_type("a sequence"));
  if (auto ok = begin_array(); !ok) return ok;
  out.clear();
  // Sized once: a list grown by doubling holds up to twice its room.
  if constexpr (std::is_class_v<T>) out.reserve(count_elements());
  for (bool first = true;; first = false) {
    auto more = next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    T value{};
    if (auto ok = read(value); !ok) return ok;
    out.push_back(std::move(value));
  }
  return {};
}

template <typename T>
[[nodiscard]] JStatus Reader::read(std::map<std::string, T>& out) {
  const auto c = peek();
  if (c != '{') return std::unexpected(invalid_type("a map"));
  if (auto ok = begin_object(); !ok) return ok;
  out.clear();
  for (bool first = true;; first = false) {
    auto key = next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    T value{};
    if (auto ok = read(value); !ok) return ok;
    out.insert_or_assign(std::move(**key), std::move(value));
  }
  return {};
}

template <typename T>
[[nodiscard]] JResult<T> from_value(const Value& value) {
  const std::string text = to_json(value);
  Reader r(text, true);
  T out{};
  if (auto ok = r.read(out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace vlt::core::json
