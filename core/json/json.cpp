/*
 * A strict JSON reader and writer used by the record formats. Reader walks the text once with a
 * cursor (pos_, line_, column_). Its typed read overloads parse straight into C++ values,
 * read_record matches object keys or array positions against a field list, parse_value builds a
 * generic Value tree, and skip_value passes over members no field claims. Each container opened
 * takes one level from depth_left_, which bounds nesting and so the recursion of parse_value.
 * Errors carry a line and column only when the reader works on raw text rather than on a parsed
 * Value. Writer appends to one string and keeps a stack of "has items" flags to place commas, plus
 * newlines and two-space indentation per level in pretty mode.
 */
#include "core/json/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/text.hpp"

namespace vlt::core::json {

std::string JsonError::to_string() const {
  if (!has_position) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// ---- Value ----

std::optional<std::uint64_t> Value::as_u64() const {
  // Only the unsigned variant converts, so a negative integer or a float gives nothing.
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

// An unsigned value converts only up to INT64_MAX, so 2^63 gives nothing.
std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v_))
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

// Any numeric kind converts. Integers above 2^53 may be rounded, as any conversion of a 64-bit
// integer to double is.
std::optional<double> Value::as_f64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

// Gives nullptr for a value that is not an object, as well as for an absent key.
const Value* Value::find(std::string_view key) const {
  const auto* o = as_object();
  if (o == nullptr) return nullptr;
  auto it = o->find(std::string(key));
  return it == o->end() ? nullptr : &it->second;
}

namespace {

// Floats always show a decimal point or an exponent, so 1.0 stays 1.0.
std::string format_double(double d) {
  // NaN and infinities have no JSON spelling, so they are written as null.
  if (!std::isfinite(d)) return "null";
  // The shortest round-trip form prints 3.0 as "3", so ".0" is appended to give "3.0". "2.5" and
  // any output with an exponent are kept as they are.
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// For a well-formed number token that std::from_chars reports as out of
// range: whether its magnitude is too large (rather than too small) for a
// double. from_chars leaves its output untouched then, so the token itself is
// measured: the decimal exponent of its first non-zero digit.
bool number_overflows(std::string_view token) {
  // Worked example: for "123.4e306" the integer part has 3 significant digits, so the first digit
  // is at 10^2, and 2 + 306 = 308 >= 0 means overflow. For "0.0001e-400" there are three leading
  // zeros, so the first digit is at 10^-4, and -404 < 0 means underflow.
  std::size_t i = token.front() == '-' ? 1 : 0;
  std::int64_t first_digit_exp = 0;  // 10^x of the first non-zero digit
  std::int64_t int_digits = 0;
  bool seen_nonzero = false;
  std::int64_t leading_frac_zeros = 0;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    if (token[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  // Only integer digits that are all zero, such as "0", reach the fraction branch. With no '.' the
  // first-digit exponent stays 0.
  if (seen_nonzero) {
    first_digit_exp = int_digits - 1;
  } else if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && token[i] == '0'; ++i) ++leading_frac_zeros;
    first_digit_exp = -leading_frac_zeros - 1;
  }
  while (i < token.size() && token[i] != 'e' && token[i] != 'E') ++i;
  std::int64_t exp = 0;
  if (i < token.size()) {
    ++i;
    const bool negative_exp = i < token.size() && token[i] == '-';
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    for (; i < token.size(); ++i)
      if (exp < 1'000'000'000) exp = exp * 10 + (token[i] - '0');
    if (negative_exp) exp = -exp;
  }
  // A double runs out of range only near 1e308 or near 1e-308, so whether the leading digit's
  // total exponent is negative tells which end was crossed.
  return first_digit_exp + exp >= 0;
}

}  // namespace

// Gives the wording used in "invalid type" and "invalid value" messages. Control characters in a
// string are escaped so that the message stays on one line.
std::string Value::describe() const {
  switch (kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return fmt::format("boolean `{}`", *as_bool());
    case Kind::negative:
      return fmt::format("integer `{}`", std::get<std::int64_t>(v_));
    case Kind::unsigned_int:
      return fmt::format("integer `{}`", std::get<std::uint64_t>(v_));
    case Kind::floating:
      return fmt::format("floating point `{}`", format_double(std::get<double>(v_)));
    case Kind::string: {
      std::string out = "string \"";
      out += escape_control(*as_string());
      out += '"';
      return out;
    }
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  // Reached only if kind() returns a value outside the enumeration.
  return "value";
}

// ---- Reader ----

Reader::Reader(std::string_view text, bool from_value) : text_(text), from_value_(from_value) {}

// Every advance goes through here so that line and column stay right: a newline starts the next
// line at column 0. Callers must ensure pos_ is within the text.
void Reader::bump() {
  if (text_[pos_] == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
  ++pos_;
}

// Only the four JSON whitespace characters are skipped. Comments are not allowed.
void Reader::skip_blanks() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    bump();
  }
}

// Skips blanks as a side effect, so the cursor ends up on the returned character. Gives nothing at
// the end of the text.
std::optional<char> Reader::peek() {
  skip_blanks();
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

// Looks only at the first character. The caller still has to parse the literal.
bool Reader::next_is_null() { return peek() == 'n'; }

// error() points at the last consumed character, while peek_error() points one column further, at
// the character under the cursor. The position is marked as present only for a reader working on
// text.
JsonError Reader::error(std::string message) const {
  return JsonError{std::move(message), line_, column_, !from_value_};
}

JsonError Reader::peek_error(std::string message) const {
  return JsonError{std::move(message), line_, column_ + 1, !from_value_};
}

// A record nested deeper than the starting budget fails here instead of exhausting the stack. Each
// close seen by next_element, next_key or read_record calls leave_nesting to pair with this.
JStatus Reader::enter_nesting() {
  if (--depth_left_ == 0) return std::unexpected(error("recursion limit exceeded"));
  return {};
}

// Anything other than whitespace after the document is refused.
JStatus Reader::finish() {
  if (peek()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// Compares byte by byte: "nul" at the end of the text gives an EOF error, and "nulx" gives
// "expected ident".
JStatus Reader::parse_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_] != expected) return std::unexpected(peek_error("expected ident"));
    bump();
  }
  return {};
}

// The fast path copies the longest run of plain ASCII in one piece. The loop then handles quotes,
// escapes, control characters and multi-byte characters one at a time, and resumes copying after
// them.
JResult<std::string> Reader::parse_string() {
  // The cursor is on the opening quote.
  bump();
  // Most strings are plain ASCII: taken in one piece, at their exact size
  // (a long-lived manifest holds hundreds of thousands of them).
  std::size_t end = pos_;
  while (end < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[end]);
    // The fast run stops at a control byte, a non-ASCII byte, a quote or a backslash, so no
    // newline is in it.
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++end;
  }
  std::string out(text_.substr(pos_, end - pos_));
  // column_ is advanced in one step, which is valid because the run holds no newline.
  column_ += end - pos_;
  pos_ = end;
  for (;;) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      bump();
      return out;
    }
    // A raw control character, including a literal newline, is refused. It is consumed first so
    // that the error column lands on it.
    if (c < 0x20) {
      bump();
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c == '\\') {
      bump();
      if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
      const char e = text_[pos_];
      bump();
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          // Reads exactly four hex digits, in either case, to give a value from 0 to 0xFFFF.
          auto hex4 = [&]() -> JResult<std::uint32_t> {
            std::uint32_t v = 0;
            for (int i = 0; i < 4; ++i) {
              if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
              const char h = text_[pos_];
              bump();
              v <<= 4;
              if (h >= '0' && h <= '9')
                v |= static_cast<std::uint32_t>(h - '0');
              else if (h >= 'a' && h <= 'f')
                v |= static_cast<std::uint32_t>(h - 'a' + 10);
              else if (h >= 'A' && h <= 'F')
                v |= static_cast<std::uint32_t>(h - 'A' + 10);
              else
                return std::unexpected(error("invalid escape"));
            }
            return v;
          };
          auto first = hex4();
          if (!first) return std::unexpected(first.error());
          std::uint32_t cp = *first;
          // A low surrogate with no high surrogate before it is refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return std::unexpected(error("lone leading surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
              return std::unexpected(error("unexpected end of hex escape"));
            }
            bump();
            bump();
            auto second = hex4();
            if (!second) return std::unexpected(second.error());
            if (*second < 0xDC00 || *second > 0xDFFF)
              return std::unexpected(error("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
          }
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default:
          return std::unexpected(error("invalid escape"));
      }
      continue;
    }
    // Reached for ASCII that follows an escape or another stop. It is copied and the loop
    // continues.
    if (c < 0x80) {
      out += static_cast<char>(c);
      bump();
      continue;
    }
    // A multi-byte character must be valid UTF-8.
    std::size_t p = pos_;
    // decode_utf8 moves p past one valid sequence. On failure the string is refused, and otherwise
    // its bytes are copied as they are and then consumed through bump to keep the column right.
    if (!decode_utf8(text_, p)) {
      bump();
      return std::unexpected(error("invalid unicode code point"));
    }
    out.append(text_.substr(pos_, p - pos_));
    while (pos_ < p) bump();
  }
}

// Follows the JSON number grammar: an optional minus, then "0" or a run of digits starting 1 to 9,
// then an optional fraction with at least one digit, then an optional exponent. "01", "1." and "-"
// are refused. The caller must have seen '-' or a digit.
JResult<Value> Reader::parse_number() {
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    bump();
  }
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
  if (text_[pos_] == '0') {
    bump();
    if (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
      return std::unexpected(peek_error("invalid number"));
  } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') bump();
  } else {
    return std::unexpected(peek_error("invalid number"));
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    bump();
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!(text_[pos_] >= '0' && text_[pos_] <= '9'))
      return std::unexpected(peek_error("invalid number"));
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') bump();
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    bump();
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) bump();
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!(text_[pos_] >= '0' && text_[pos_] <= '9'))
      return std::unexpected(peek_error("invalid number"));
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') bump();
  }
  const std::string_view token = text_.substr(start, pos_ - start);
  // A token with no fraction or exponent becomes an int64 if it is negative and a uint64
  // otherwise. If it does not fit, from_chars fails and it falls through to double, so
  // 18446744073709551616 becomes a floating value.
  if (!is_float) {
    if (negative) {
      std::int64_t i = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), i);
      if (ec == std::errc() && p == token.data() + token.size()) return Value(i);
    } else {
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), u);
      if (ec == std::errc() && p == token.data() + token.size()) return Value(u);
    }
  }
  // Fractions, exponents and integers beyond 64 bits are floating numbers.
  double d = 0;
  auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
  // For example, "1e400" is an error, "1e-400" reads as 0.0 and "-1e-400" as -0.0.
  if (ec == std::errc::result_out_of_range) {
    // Too large is a fault; too small reads as zero.
    if (number_overflows(token)) return std::unexpected(error("number out of range"));
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return std::unexpected(error("invalid number"));
  }
  (void)p;
  return Value(d);
}

// Consumes a scalar in order to describe it, for example "invalid type: integer `5`, expected a
// string". The error then points past the value. For a container it points at the bracket, without
// consuming it. A malformed literal, string or number reports its own parse error instead.
JsonError Reader::invalid_type(std::string_view expected) {
  const auto c = peek();
  if (!c) return error("EOF while parsing a value");
  std::string found;
  switch (*c) {
    case 'n':
      if (auto ok = parse_literal("null"); !ok) return ok.error();
      found = "null";
      break;
    case 't':
      if (auto ok = parse_literal("true"); !ok) return ok.error();
      found = "boolean `true`";
      break;
    case 'f':
      if (auto ok = parse_literal("false"); !ok) return ok.error();
      found = "boolean `false`";
      break;
    case '"': {
      auto s = parse_string();
      if (!s) return s.error();
      found = Value(std::move(*s)).describe();
      break;
    }
    case '[':
      return peek_error(fmt::format("invalid type: sequence, expected {}", expected));
    case '{':
      return peek_error(fmt::format("invalid type: map, expected {}", expected));
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        auto n = parse_number();
        if (!n) return n.error();
        found = n->describe();
        break;
      }
      return peek_error("expected value");
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Anything that is not a string is an invalid-type error that describes what was found.
JStatus Reader::read(std::string& out) {
  if (peek() != '"') return std::unexpected(invalid_type("a string"));
  auto s = parse_string();
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

// The error from parse_literal is already unexpected, so it is returned as it is.
JStatus Reader::read(bool& out) {
  const auto c = peek();
  if (c == 't') {
    if (auto ok = parse_literal("true"); !ok) return ok;
    out = true;
    return {};
  }
  if (c == 'f') {
    if (auto ok = parse_literal("false"); !ok) return ok;
    out = false;
    return {};
  }
  return std::unexpected(invalid_type("a boolean"));
}

// A float is a type error, even 1.0, and so is an integer past 2^64 that was parsed as a float. A
// negative value or one above `max` is a value error, for example "300" read as u8 gives "invalid
// value: integer `300`, expected u8".
template <typename T>
JStatus Reader::read_unsigned(T& out, std::uint64_t max, std::string_view expected) {
  const auto c = peek();
  if (!c || !(*c == '-' || (*c >= '0' && *c <= '9')))
    return std::unexpected(invalid_type(expected));
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  if (n->kind() == Value::Kind::floating)
    return std::unexpected(
        error(fmt::format("invalid type: {}, expected {}", n->describe(), expected)));
  const auto u = n->as_u64();
  if (!u || *u > max)
    return std::unexpected(
        error(fmt::format("invalid value: {}, expected {}", n->describe(), expected)));
  out = static_cast<T>(*u);
  return {};
}

// as_i64 fails for an unsigned value above INT64_MAX, so it is reported as out of range together
// with values outside [min, max].
template <typename T>
JStatus Reader::read_signed(T& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  const auto c = peek();
  if (!c || !(*c == '-' || (*c >= '0' && *c <= '9')))
    return std::unexpected(invalid_type(expected));
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  if (n->kind() == Value::Kind::floating)
    return std::unexpected(
        error(fmt::format("invalid type: {}, expected {}", n->describe(), expected)));
  const auto i = n->as_i64();
  if (!i || *i < min || *i > max)
    return std::unexpected(
        error(fmt::format("invalid value: {}, expected {}", n->describe(), expected)));
  out = static_cast<T>(*i);
  return {};
}

JStatus Reader::read(std::uint64_t& out) { return read_unsigned(out, UINT64_MAX, "u64"); }
JStatus Reader::read(std::int64_t& out) { return read_signed(out, INT64_MIN, INT64_MAX, "i64"); }
JStatus Reader::read(std::uint32_t& out) { return read_unsigned(out, UINT32_MAX, "u32"); }
JStatus Reader::read(std::uint16_t& out) { return read_unsigned(out, UINT16_MAX, "u16"); }
JStatus Reader::read(std::uint8_t& out) { return read_unsigned(out, UINT8_MAX, "u8"); }
JStatus Reader::read(std::int32_t& out) { return read_signed(out, INT32_MIN, INT32_MAX, "i32"); }

// Any number is accepted, and as_f64 has a value for every numeric kind, so the dereference holds.
JStatus Reader::read(double& out) {
  const auto c = peek();
  if (!c || !(*c == '-' || (*c >= '0' && *c <= '9'))) return std::unexpected(invalid_type("f64"));
  auto n = parse_number();
  if (!n) return std::unexpected(n.error());
  out = *n->as_f64();
  return {};
}

// Recursion is bounded by enter_nesting in begin_array and begin_object.
JResult<Value> Reader::parse_value() {
  const auto c = peek();
  if (!c) return std::unexpected(error("EOF while parsing a value"));
  switch (*c) {
    case 'n':
      if (auto ok = parse_literal("null"); !ok) return std::unexpected(ok.error());
      return Value();
    case 't':
      if (auto ok = parse_literal("true"); !ok) return std::unexpected(ok.error());
      return Value(true);
    case 'f':
      if (auto ok = parse_literal("false"); !ok) return std::unexpected(ok.error());
      return Value(false);
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      return Value(std::move(*s));
    }
    case '[': {
      if (auto ok = begin_array(); !ok) return std::unexpected(ok.error());
      Value::Array items;
      for (bool first = true;; first = false) {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto v = parse_value();
        // The failed result is returned as it is, since it already carries the error.
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return Value(std::move(items));
    }
    case '{': {
      if (auto ok = begin_object(); !ok) return std::unexpected(ok.error());
      Value::Object members;
      for (bool first = true;; first = false) {
        auto key = next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        auto v = parse_value();
        if (!v) return v;
        // A repeated key keeps its last value here, unlike read_record, which refuses duplicates.
        members.insert_or_assign(std::move(**key), std::move(*v));
      }
      return Value(std::move(members));
    }
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) return parse_number();
      return std::unexpected(peek_error("expected value"));
  }
}

JStatus Reader::read(Value& out) {
  auto v = parse_value();
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

// Consumes the '[' and takes one nesting level. The matching ']' seen by next_element gives it
// back.
JStatus Reader::begin_array() {
  bump();  // '['
  return enter_nesting();
}

// Call with first = true right after begin_array, then with false. Returns false once ']' is
// consumed, and otherwise leaves the cursor on the next element. "[1,]" and "[1 2]" are refused.
JResult<bool> Reader::next_element(bool first) {
  auto c = peek();
  if (!c) return std::unexpected(error("EOF while parsing a list"));
  if (*c == ']') {
    bump();
    leave_nesting();
    return false;
  }
  if (!first) {
    if (*c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
    bump();
    c = peek();
    if (!c) return std::unexpected(error("EOF while parsing a value"));
    if (*c == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return true;
}

JStatus Reader::begin_object() {
  bump();  // '{'
  return enter_nesting();
}

// Returns an empty optional once '}' is consumed. Otherwise it returns the key with ':' consumed,
// so a value must be read next.
JResult<std::optional<std::string>> Reader::next_key(bool first) {
  auto c = peek();
  if (!c) return std::unexpected(error("EOF while parsing an object"));
  if (*c == '}') {
    bump();
    leave_nesting();
    return std::optional<std::string>();
  }
  if (!first) {
    if (*c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    bump();
    c = peek();
    if (!c) return std::unexpected(error("EOF while parsing a value"));
    if (*c == '}') return std::unexpected(peek_error("trailing comma"));
  }
  if (*c != '"') return std::unexpected(peek_error("key must be a string"));
  auto key = parse_string();
  if (!key) return std::unexpected(key.error());
  c = peek();
  if (!c) return std::unexpected(error("EOF while parsing an object"));
  if (*c != ':') return std::unexpected(peek_error("expected `:`"));
  bump();
  return std::optional<std::string>(std::move(*key));
}

// A look-ahead that counts the remaining elements and then restores the cursor and depth, so
// reading continues as if it had not run. For example, "1,[2],3]" gives 3. Any fault gives 0, and
// the normal pass then reports it.
std::size_t Reader::count_elements() {
  const std::size_t pos = pos_, line = line_, column = column_;
  const int depth_left = depth_left_;
  std::size_t count = 0;
  for (bool first = true;; first = false) {
    auto more = next_element(first);
    if (!more || !*more) {
      if (!more) count = 0;
      break;
    }
    if (!skip_value()) {
      count = 0;
      break;
    }
    ++count;
  }
  pos_ = pos;
  line_ = line;
  column_ = column;
  depth_left_ = depth_left;
  return count;
}

// Keeps, for each open container, its bracket and whether a member has been seen yet, so it can
// check commas and keys like next_element and next_key do.
JStatus Reader::skip_value() {
  // Iterative, with its own depth count, so a deeply nested skipped value
  // cannot exhaust the stack and does not use up the record's nesting budget.
  std::vector<char> stack;  // '[' or '{'
  std::vector<bool> first;
  for (;;) {
    // At a value position.
    auto c = peek();
    if (!c) return std::unexpected(error("EOF while parsing a value"));
    switch (*c) {
      // Only the opening bracket is consumed here. The loop below finds the container's first
      // member or its close.
      case '[':
      case '{':
        bump();
        stack.push_back(*c);
        first.push_back(true);
        break;
      case '"':
        if (auto s = parse_string(); !s) return std::unexpected(s.error());
        break;
      case 'n':
        if (auto ok = parse_literal("null"); !ok) return ok;
        break;
      case 't':
        if (auto ok = parse_literal("true"); !ok) return ok;
        break;
      case 'f':
        if (auto ok = parse_literal("false"); !ok) return ok;
        break;
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
          if (auto n = parse_number(); !n) return std::unexpected(n.error());
          break;
        }
        return std::unexpected(peek_error("expected value"));
    }
    // Close finished containers, then find the next value position.
    for (;;) {
      // With no container left open, the whole skipped value is finished.
      if (stack.empty()) return {};
      c = peek();
      const bool is_array = stack.back() == '[';
      if (!c)
        return std::unexpected(
            error(is_array ? "EOF while parsing a list" : "EOF while parsing an object"));
      const char close = is_array ? ']' : '}';
      if (*c == close) {
        bump();
        stack.pop_back();
        first.pop_back();
        continue;
      }
      if (!first.back()) {
        if (*c != ',')
          return std::unexpected(
              peek_error(is_array ? "expected `,` or `]`" : "expected `,` or `}`"));
        bump();
        c = peek();
        if (!c) return std::unexpected(error("EOF while parsing a value"));
        if (*c == close) return std::unexpected(peek_error("trailing comma"));
      }
      first.back() = false;
      if (!is_array) {
        if (*c != '"') return std::unexpected(peek_error("key must be a string"));
        if (auto s = parse_string(); !s) return std::unexpected(s.error());
        c = peek();
        if (!c) return std::unexpected(error("EOF while parsing an object"));
        if (*c != ':') return std::unexpected(peek_error("expected `:`"));
        bump();
      }
      break;
    }
  }
}

// Copies the list into a vector and takes the same path as the vector overload.
JStatus Reader::read_record(std::string_view name, std::initializer_list<Field> fields) {
  return read_record(name, std::vector<Field>(fields));
}

// Accepts a record either as an object, where keys are matched by name or alias, or as an array,
// where values are taken in field order. In an object, unknown keys are skipped, a field given
// twice is an error, and a required field that is missing is reported once the object closes.
JStatus Reader::read_record(std::string_view name, const std::vector<Field>& fields) {
  const auto c = peek();
  if (c == '{') {
    if (auto ok = begin_object(); !ok) return ok;
    std::vector<bool> seen(fields.size(), false);
    for (bool first = true;; first = false) {
      auto key = next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::size_t i = 0;
      // A linear scan per key, which finds the first field whose name or non-empty alias matches.
      while (i < fields.size() && fields[i].name != **key &&
             (fields[i].alias.empty() || fields[i].alias != **key))
        ++i;
      if (i == fields.size()) {
        if (auto ok = skip_value(); !ok) return ok;
        continue;
      }
      // A name and its alias share one slot, so giving both counts as a duplicate.
      if (seen[i])
        return std::unexpected(error(fmt::format("duplicate field `{}`", fields[i].name)));
      seen[i] = true;
      if (auto ok = fields[i].read(*this); !ok) return ok;
    }
    // This check runs after the closing brace, so its error points there.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i])
        return std::unexpected(error(fmt::format("missing field `{}`", fields[i].name)));
    return {};
  }
  if (c == '[') {
    if (auto ok = begin_array(); !ok) return ok;
    std::size_t given = 0;
    for (bool first = true;; first = false) {
      // Every field has been filled: anything further means the array is too long.
      if (given == fields.size()) {
        // Every key has its value: only the closing bracket may follow.
        auto next = peek();
        if (!next) return std::unexpected(error("EOF while parsing a list"));
        if (*next == ']') {
          bump();
          leave_nesting();
          return {};
        }
        if (*next == ',') {
          bump();
          if (peek() == ']') return std::unexpected(peek_error("trailing comma"));
        }
        // A reader working on a parsed value counts every element and reports the length. For
        // example, four values for three fields give "invalid length 4, expected fewer elements in
        // array". A reader working on text reports "trailing characters" at the extra element.
        if (from_value_ && *next == ',') {
          // A parsed array knows its length: report it.
          std::size_t total = given;
          for (;;) {
            if (auto ok = skip_value(); !ok) return ok;
            ++total;
            auto more = next_element(false);
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
          }
          return std::unexpected(
              error(fmt::format("invalid length {}, expected fewer elements in array", total)));
        }
        return std::unexpected(peek_error("trailing characters"));
      }
      auto more = next_element(first);
      if (!more) return std::unexpected(more.error());
      // A short array is accepted only if every field it did not fill is optional. Otherwise the
      // message is, for example, "invalid length 2, expected struct X with 3 elements".
      if (!*more) {
        for (std::size_t i = given; i < fields.size(); ++i)
          if (fields[i].required)
            return std::unexpected(error(fmt::format(
                "invalid length {}, expected {} with {} elements", given, name, fields.size())));
        return {};
      }
      if (auto ok = fields[given].read(*this); !ok) return ok;
      ++given;
    }
  }
  // Neither an object nor an array: the found value is described, with `name` as the expected
  // type.
  return std::unexpected(invalid_type(name));
}

// Reads a variant name given either as "name" or as {"name": null}. A reader working on a parsed
// value parses the whole value so that it can describe any fault, while a reader working on text
// checks the single-key form as it goes.
JResult<std::string> Reader::read_variant_name() {
  const auto c = peek();
  if (!c) return std::unexpected(error("EOF while parsing a value"));
  if (*c == '"') return parse_string();
  if (from_value_) {
    // The whole value is at hand: name the fault the way a parsed value is described.
    auto v = parse_value();
    if (!v) return std::unexpected(v.error());
    if (const auto* o = v->as_object()) {
      if (o->size() != 1)
        return std::unexpected(error("invalid value: map, expected map with a single key"));
      if (!o->begin()->second.is_null())
        return std::unexpected(
            error(fmt::format("invalid type: {}, expected unit", o->begin()->second.describe())));
      return o->begin()->first;
    }
    return std::unexpected(
        error(fmt::format("invalid type: {}, expected string or map", v->describe())));
  }
  if (*c != '{') return std::unexpected(peek_error("expected value"));
  if (auto ok = begin_object(); !ok) return std::unexpected(ok.error());
  auto key = next_key(true);
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(error("expected value"));
  if (!next_is_null()) return std::unexpected(invalid_type("unit"));
  if (auto ok = parse_literal("null"); !ok) return std::unexpected(ok.error());
  const auto close = peek();
  if (!close) return std::unexpected(error("EOF while parsing an object"));
  // A second key, or anything else before '}', is refused.
  if (*close != '}') return std::unexpected(error("expected value"));
  bump();
  leave_nesting();
  return std::move(**key);
}

// Parses a whole document into a generic Value tree.
JResult<Value> parse(std::string_view text) { return parse_document<Value>(text); }

// ---- Writer ----

void append_escaped(std::string& out, std::string_view s) {
  // Writes valid UTF-8 sequences as they are, and writes each byte that starts no valid sequence
  // as the bytes of U+FFFD.
  out += '"';
  for (std::size_t pos = 0; pos < s.size();) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c >= 0x80) {
      // JSON text is UTF-8: a byte that starts no valid sequence is written
      // as U+FFFD, never as itself.
      const std::size_t at = pos;
      if (decode_utf8(s, pos))
        out.append(s.substr(at, pos - at));
      else
        out += "\xEF\xBF\xBD";
      continue;
    }
    const char ch = s[pos++];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Indents by two spaces for each container still open.
void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

// The value after a key gets no separator, and neither does a top-level value. Inside a container,
// every item but the first is preceded by a comma, and in pretty mode each item starts on a new,
// indented line.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) newline_indent();
}

// Places the bracket as a value first, then opens a level with no items yet.
void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  has_items_.push_back(false);
}

// The newline before the closing bracket is written only if the container had items, so empty
// containers stay "{}" and "[]" even when pretty.
void Writer::close(char bracket) {
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had) newline_indent();
  out_ += bracket;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

// Sets after_key_ so that the next value follows the ": " directly. Each key must be followed by
// exactly one value call.
void Writer::key(std::string_view k) {
  before_value();
  append_escaped(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::number(std::uint64_t u) {
  before_value();
  out_ += fmt::format("{}", u);
}

void Writer::number(std::int64_t i) {
  before_value();
  out_ += fmt::format("{}", i);
}

// Uses the same formatting as describe, so non-finite values are written as null and whole numbers
// keep ".0".
void Writer::number(double d) {
  before_value();
  out_ += format_double(d);
}

void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

// Writes object members in the order the Object map iterates them.
void Writer::write(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      null();
      break;
    case Value::Kind::boolean:
      boolean(*v.as_bool());
      break;
    case Value::Kind::negative:
      number(*v.as_i64());
      break;
    case Value::Kind::unsigned_int:
      number(*v.as_u64());
      break;
    case Value::Kind::floating:
      number(*v.as_f64());
      break;
    case Value::Kind::string:
      string(*v.as_string());
      break;
    case Value::Kind::array:
      begin_array();
      for (const auto& e : *v.as_array()) write(e);
      end_array();
      break;
    case Value::Kind::object:
      begin_object();
      for (const auto& [k, e] : *v.as_object()) {
        key(k);
        write(e);
      }
      end_object();
      break;
  }
}

}  // namespace vlt::core::json
