/*
 * Reads JSON from an in-memory byte buffer by moving index_ forward over data_ up to size_.
 * parse_whitespace looks at the next significant byte without consuming it, and the typed readers,
 * the string and number parsers and ignore_value then consume the value. Seq and Map step through
 * arrays and objects through the shared before_element. read_fields builds records on top of them.
 * Syntax errors get their line and column by rescanning the input up to the failing index, and
 * only when an error is built. Data errors are made without a position and placed later by
 * fix_position. Nesting draws on the remaining_depth_ budget through enter_nested and
 * leave_nested.
 */
#include "core/src/json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/src/escape.h"
#include "base/src/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace narvo::core::json {

namespace {

// Bytes that end the fast scan of a string: the quote, the reverse solidus, control bytes.
constexpr bool needs_attention(std::uint8_t b) { return b < 0x20 || b == '"' || b == '\\'; }

// Whether a * 10 + b would exceed max.
constexpr bool overflows(std::uint64_t a, std::uint64_t b, std::uint64_t max) {
  // The test looks at the high part first so it never multiplies. For the u64 limit, max / 10 is
  // 1844674407370955161 and max % 10 is 5. With a equal to that value, digit 5 still fits and
  // digit 6 overflows.
  return a >= max / 10 && (a > max / 10 || b > max % 10);
}

// Holds 10^0 through 10^308, which is the largest power of ten that is finite as a double. Each
// entry comes from strtod on "1e<i>", so it is the correctly rounded double. The static local is
// filled once, on the first call.
const std::array<double, 309>& powers_of_ten() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int i = 0; i < 309; ++i) {
      const std::string s = fmt::format("1e{}", i);
      t[static_cast<std::size_t>(i)] = std::strtod(s.c_str(), nullptr);
    }
    return t;
  }();
  return table;
}

// Returns -1 for any byte that is not a hex digit, and decode_hex_escape turns that into
// InvalidEscape.
int hex_value(std::uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// Writes cp as 1 to 4 UTF-8 bytes; for example 0xE9 becomes 0xC3 0xA9. parse_escape sends
// surrogates only as a combined pair, so no surrogate value reaches this function.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

// ---- data errors

std::string Number::unexpected() const {
  // Gives the text that names the number in invalid-type and invalid-value messages, such as
  // "integer `-5`" or "floating point `1.5`".
  switch (kind) {
    case Kind::U64: return fmt::format("integer `{}`", u);
    case Kind::I64: return fmt::format("integer `{}`", i);
    case Kind::F64: return fmt::format("floating point `{}`", format_double(f));
  }
  return {};
}

// Like the helpers below, this makes a custom error without a position. For example, ("null", "a
// string") gives "invalid type: null, expected a string".
JsonError invalid_type(std::string_view unexpected_text, std::string_view expected) {
  return JsonError::custom(fmt::format("invalid type: {}, expected {}", unexpected_text, expected));
}

JsonError invalid_value(std::string_view unexpected_text, std::string_view expected) {
  return JsonError::custom(fmt::format("invalid value: {}, expected {}", unexpected_text, expected));
}

JsonError invalid_length(std::size_t length, std::string_view expected) {
  return JsonError::custom(fmt::format("invalid length {}, expected {}", length, expected));
}

JsonError missing_field(std::string_view field) {
  return JsonError::custom(fmt::format("missing field `{}`", field));
}

JsonError duplicate_field(std::string_view field) {
  return JsonError::custom(fmt::format("duplicate field `{}`", field));
}

// Zero names gives "there are no variants" and one name is quoted alone. Two names are joined with
// "or", and three or more give "one of `a`, `b`, `c`".
JsonError unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) {
    return JsonError::custom(fmt::format("unknown variant `{}`, there are no variants", variant));
  }
  std::string names;
  if (expected.size() == 1) {
    names = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    names = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    names = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) names += ", ";
      names += fmt::format("`{}`", expected[i]);
    }
  }
  return JsonError::custom(fmt::format("unknown variant `{}`, expected {}", variant, names));
}

// Prints a double in the form used by number messages. Values that are NaN or infinite get fixed
// words, and the sign is written first so the digit logic only sees magnitudes.
std::string format_double(double v) {
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "inf";
  if (v == -std::numeric_limits<double>::infinity()) return "-inf";
  std::string out;
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  // Catches both zeros after the sign is taken off, so -0.0 prints as "-0.0".
  if (v == 0) return out + "0.0";
  // Shortest digits that read back to v, as d.ddde[+-]x.
  char buf[64];
  // to_chars with scientific format and no precision gives the shortest digits that read back to
  // v. For example 1.5 gives "1.5e+00" and 0.001 gives "1e-03".
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  // atoi accepts the exponent's sign, so "+02" reads as 2.
  const int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // For "1.5e+00" the digits are "15" and exp10 is 0. That gives length 2, k = -1 and kk = 1.
  const int k = exp10 - (length - 1);  // v = digits * 10^k
  const int kk = length + k;           // 10^(kk-1) <= v < 10^kk
  // An integer value of at most 16 digits is padded with zeros. For example 100 has digits "1", k
  // = 2 and kk = 3, and prints "100.0".
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// ---- positions and the small steps

Reader::Position Reader::position_of_index(std::size_t i) const {
  Position p{1, 0};
  for (std::size_t k = 0; k < i; ++k) {
    if (data_[k] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

// Places the error after the bytes consumed so far, so a byte taken by next_char or eat_char
// before the failure is counted.
JsonError Reader::error(ErrorCode code) const {
  const Position p = position_of_index(index_);
  return JsonError::syntax(code, p.line, p.column);
}

JsonError Reader::peek_error(ErrorCode code) const {
  // Also counts the byte that was peeked but not consumed, capped at the end of the input. In "[1
  // 2]", the whitespace step stops on '2' at index 3, so the error points at column 4, which
  // includes that byte.
  const Position p = position_of_index(std::min(size_, index_ + 1));
  return JsonError::syntax(code, p.line, p.column);
}

JsonError Reader::fix_position(JsonError e) const {
  // An error that already has a position keeps it. Otherwise it gets the current index, which is
  // just past the value it concerns.
  if (e.has_position()) return e;
  const Position p = position_of_index(index_);
  return std::move(e).with_position_if_missing(p.line, p.column);
}

// Leaves index_ on the first significant byte and returns it without consuming it. Returns none
// when only whitespace is left.
std::optional<std::uint8_t> Reader::parse_whitespace() {
  while (index_ < size_) {
    const std::uint8_t b = data_[index_];
    if (b == ' ' || b == '\n' || b == '\t' || b == '\r') {
      ++index_;
    } else {
      return b;
    }
  }
  return std::nullopt;
}

Result<void> Reader::parse_object_colon() {
  const auto p = parse_whitespace();
  if (!p) return unexpected(peek_error(ErrorCode::EofWhileParsingObject));
  if (*p != ':') return unexpected(peek_error(ErrorCode::ExpectedColon));
  eat_char();
  return {};
}

// Any significant byte after the top-level value is an error.
Result<void> Reader::end() {
  if (parse_whitespace()) return unexpected(peek_error(ErrorCode::TrailingCharacters));
  return {};
}

// If the budget would reach 0, the unit is given back before failing, so a failed entry leaves
// remaining_depth_ as it was. With a budget of 2, one level can be entered and the second fails.
Result<void> Reader::enter_nested() {
  --remaining_depth_;
  if (remaining_depth_ == 0) {
    ++remaining_depth_;
    return unexpected(peek_error(ErrorCode::RecursionLimitExceeded));
  }
  return {};
}

// Called where the array should end. A comma is consumed and looked past: "[1,]" reports
// TrailingComma, and "[1,2]" with one element expected reports TrailingCharacters.
Result<void> Reader::end_seq() {
  const auto p = parse_whitespace();
  if (!p) return unexpected(peek_error(ErrorCode::EofWhileParsingList));
  if (*p == ']') {
    eat_char();
    return {};
  }
  if (*p == ',') {
    eat_char();
    if (parse_whitespace() == std::optional<std::uint8_t>(']')) {
      return unexpected(peek_error(ErrorCode::TrailingComma));
    }
  }
  return unexpected(peek_error(ErrorCode::TrailingCharacters));
}

Result<void> Reader::end_map() {
  const auto p = parse_whitespace();
  if (!p) return unexpected(peek_error(ErrorCode::EofWhileParsingObject));
  if (*p == '}') {
    eat_char();
    return {};
  }
  // A comma where the object should end always reports TrailingComma, whatever follows it.
  if (*p == ',') return unexpected(peek_error(ErrorCode::TrailingComma));
  return unexpected(peek_error(ErrorCode::TrailingCharacters));
}

// The caller has consumed the first letter. Each remaining byte is consumed before it is checked,
// so the error column includes the wrong byte.
Result<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const auto b = next_char();
    if (!b) return unexpected(error(ErrorCode::EofWhileParsingValue));
    if (*b != static_cast<std::uint8_t>(expected)) return unexpected(error(ErrorCode::ExpectedSomeIdent));
  }
  return {};
}

// ---- sequences and maps

namespace {

// Before the next element of an array or object that `close` ends: skips the white space
// and the comma between elements. The byte the element starts with; none at `close` (the
// caller leaves it for the end of the array or object).
Result<std::optional<std::uint8_t>> before_element(Reader& r, bool& first, std::uint8_t close, ErrorCode eof,
                                                   ErrorCode comma_or_end) {
  // The first element is taken without a comma. Each later one needs a comma, or else
  // ExpectedListCommaOrEnd or ExpectedObjectCommaOrEnd is reported. The closing bracket is
  // returned as none and is not consumed, and first stays true when it is found at once.
  auto p = r.parse_whitespace();
  if (!p) return unexpected(r.peek_error(eof));
  if (*p == close) return std::optional<std::uint8_t>();
  if (*p == ',' && !first) {
    r.eat_char();
    p = r.parse_whitespace();
  } else if (first) {
    first = false;
  } else {
    return unexpected(r.peek_error(comma_or_end));
  }
  // Input that ends right after a comma has no value to read.
  if (!p) return unexpected(r.peek_error(ErrorCode::EofWhileParsingValue));
  return p;
}

}  // namespace

// Returns true when an element follows and false at ']'. That bracket is not consumed here.
Result<bool> Reader::Seq::next() {
  auto b = before_element(r_, first_, ']', ErrorCode::EofWhileParsingList, ErrorCode::ExpectedListCommaOrEnd);
  if (!b) return unexpected(std::move(b).error());
  if (!*b) return false;
  // A ']' right after a comma, as in "[1,]", is a trailing comma and not an empty element.
  if (**b == ']') return unexpected(r_.peek_error(ErrorCode::TrailingComma));
  return true;
}

// Consumes and decodes the key string. The colon is left in place; read_fields calls value_colon
// for it before reading the value.
Result<std::optional<std::string>> Reader::Map::next_key() {
  auto b = before_element(r_, first_, '}', ErrorCode::EofWhileParsingObject, ErrorCode::ExpectedObjectCommaOrEnd);
  if (!b) return unexpected(std::move(b).error());
  if (!*b) return std::optional<std::string>();
  if (**b == '"') {
    r_.eat_char();
    auto key = r_.parse_str();
    if (!key) return unexpected(std::move(key).error());
    return std::optional<std::string>(std::move(*key));
  }
  if (**b == '}') return unexpected(r_.peek_error(ErrorCode::TrailingComma));
  return unexpected(r_.peek_error(ErrorCode::KeyMustBeAString));
}

// Takes the same path as next_key, but tries to return the name as a view into the input. Only a
// name with escapes or invalid UTF-8 is decoded into decoded_, and a view of decoded_ lasts only
// until the next call.
Result<std::optional<std::string_view>> Reader::Map::next_key_view() {
  auto p = r_.parse_whitespace();
  bool name_ahead = false;
  // Only these two cases surely lead to a name: a comma after an earlier member, or a quote as the
  // first byte. Every other byte goes to next_key. Nothing has been consumed in that case, so
  // next_key sees the same byte.
  if (p == std::optional<std::uint8_t>(',') && !first_) {
    r_.eat_char();
    p = r_.parse_whitespace();
    name_ahead = true;
  } else if (p == std::optional<std::uint8_t>('"') && first_) {
    first_ = false;
    name_ahead = true;
  }
  if (!name_ahead) {
    // The end of the object and the errors, as next_key finds them.
    auto key = next_key();
    if (!key) return unexpected(std::move(key).error());
    if (!*key) return std::optional<std::string_view>();
    decoded_ = std::move(**key);
    return std::optional<std::string_view>(decoded_);
  }
  if (!p) return unexpected(r_.peek_error(ErrorCode::EofWhileParsingValue));
  if (*p == '"') {
    // A name without escapes is its own bytes in the input.
    std::size_t j = r_.index_ + 1;
    while (j < r_.size_ && !needs_attention(r_.data_[j])) ++j;
    // The fast path applies only when the scan stops on the closing quote. If it stops on a
    // backslash or control byte, the whole name is read again by parse_str from just after the
    // opening quote.
    if (j < r_.size_ && r_.data_[j] == '"') {
      const std::string_view name(reinterpret_cast<const char*>(r_.data_ + r_.index_ + 1), j - r_.index_ - 1);
      // Invalid UTF-8 also takes the slow path, so parse_str reports it with its own position.
      if (is_valid_utf8(name)) {
        r_.index_ = j + 1;
        return std::optional<std::string_view>(name);
      }
    }
    r_.eat_char();
    auto key = r_.parse_str();
    if (!key) return unexpected(std::move(key).error());
    decoded_ = std::move(*key);
    return std::optional<std::string_view>(decoded_);
  }
  if (*p == '}') return unexpected(r_.peek_error(ErrorCode::TrailingComma));
  return unexpected(r_.peek_error(ErrorCode::KeyMustBeAString));
}

// ---- strings

Result<std::string> Reader::parse_str() {
  // Copies each run between escapes in one append, and start marks where the current run begins.
  // UTF-8 is checked once on the whole result. An invalid name is therefore reported after its
  // closing quote has been consumed.
  std::string out;
  std::size_t start = index_;
  for (;;) {
    while (index_ < size_ && !needs_attention(data_[index_])) ++index_;
    if (index_ == size_) return unexpected(error(ErrorCode::EofWhileParsingString));
    const std::uint8_t b = data_[index_];
    if (b == '"') {
      out.append(reinterpret_cast<const char*>(data_ + start), index_ - start);
      ++index_;
      if (!is_valid_utf8(out)) return unexpected(error(ErrorCode::InvalidUnicodeCodePoint));
      return out;
    }
    if (b == '\\') {
      out.append(reinterpret_cast<const char*>(data_ + start), index_ - start);
      ++index_;
      if (auto esc = parse_escape(out); !esc) return unexpected(std::move(esc).error());
      start = index_;
      continue;
    }
    // The control byte is consumed first, so the error column includes it.
    ++index_;
    return unexpected(error(ErrorCode::ControlCharacterWhileParsingString));
  }
}

Result<std::uint16_t> Reader::decode_hex_escape() {
  // With fewer than four bytes left, the index jumps to the end and the EOF error points there.
  if (index_ + 4 > size_) {
    index_ = size_;
    return unexpected(error(ErrorCode::EofWhileParsingString));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(data_[index_]);
    // Each digit is consumed before it is checked, so an InvalidEscape column includes the bad
    // byte. For example "00e9" gives 0xE9.
    ++index_;
    if (v < 0) return unexpected(error(ErrorCode::InvalidEscape));
    n = static_cast<std::uint16_t>((n << 4) + v);
  }
  return n;
}

Result<void> Reader::parse_escape(std::string& out) {
  const auto ch = next_char();
  if (!ch) return unexpected(error(ErrorCode::EofWhileParsingString));
  switch (*ch) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return unexpected(error(ErrorCode::InvalidEscape));
  }
  auto n1 = decode_hex_escape();
  if (!n1) return unexpected(std::move(n1).error());
  // A trailing surrogate (DC00 to DFFF) with no leading one before it fails at once.
  if (*n1 >= 0xdc00 && *n1 <= 0xdfff) return unexpected(error(ErrorCode::LoneLeadingSurrogateInHexEscape));
  if (*n1 < 0xd800 || *n1 > 0xdbff) {
    push_utf8(out, *n1);
    return {};
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  if (!peek()) return unexpected(error(ErrorCode::EofWhileParsingString));
  // After a leading surrogate, a byte other than the backslash of a second escape is consumed and
  // reported as UnexpectedEndOfHexEscape.
  if (*peek() != '\\') {
    eat_char();
    return unexpected(error(ErrorCode::UnexpectedEndOfHexEscape));
  }
  eat_char();
  if (!peek()) return unexpected(error(ErrorCode::EofWhileParsingString));
  if (*peek() != 'u') {
    eat_char();
    return unexpected(error(ErrorCode::UnexpectedEndOfHexEscape));
  }
  eat_char();
  auto n2 = decode_hex_escape();
  if (!n2) return unexpected(std::move(n2).error());
  if (*n2 < 0xdc00 || *n2 > 0xdfff) return unexpected(error(ErrorCode::LoneLeadingSurrogateInHexEscape));
  const std::uint32_t cp = ((static_cast<std::uint32_t>(*n1 - 0xd800) << 10) | (*n2 - 0xdc00u)) + 0x10000u;
  push_utf8(out, cp);
  return {};
}

// Checks the escape letter and the four hex digits but does not pair surrogates. A skipped string
// can therefore hold a lone surrogate escape that parse_str would reject.
Result<void> Reader::ignore_escape() {
  const auto ch = next_char();
  if (!ch) return unexpected(error(ErrorCode::EofWhileParsingString));
  switch (*ch) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return {};
    case 'u':
      if (auto n = decode_hex_escape(); !n) return unexpected(std::move(n).error());
      return {};
    default:
      return unexpected(error(ErrorCode::InvalidEscape));
  }
}

// Skips a string without building it or checking UTF-8. Only escapes, control bytes and the end of
// the input can fail it.
Result<void> Reader::ignore_str() {
  for (;;) {
    while (index_ < size_ && !needs_attention(data_[index_])) ++index_;
    if (index_ == size_) return unexpected(error(ErrorCode::EofWhileParsingString));
    const std::uint8_t b = data_[index_];
    if (b == '"') {
      ++index_;
      return {};
    }
    if (b == '\\') {
      ++index_;
      if (auto esc = ignore_escape(); !esc) return esc;
      continue;
    }
    // Here the control byte is not consumed, so the column stops just before it, one less than
    // parse_str reports.
    return unexpected(error(ErrorCode::ControlCharacterWhileParsingString));
  }
}

// ---- numbers

Result<Number> Reader::parse_integer(bool positive) {
  // Called after any minus sign has been consumed; positive gives the sign. The first digit
  // decides between a lone zero and a run of digits.
  const auto next = next_char();
  if (!next) return unexpected(error(ErrorCode::EofWhileParsingValue));
  if (*next == '0') {
    // Only one leading zero.
    const std::uint8_t p = peek_or_null();
    if (p >= '0' && p <= '9') return unexpected(peek_error(ErrorCode::InvalidNumber));
    return parse_number(positive, 0);
  }
  if (*next < '1' || *next > '9') return unexpected(error(ErrorCode::InvalidNumber));
  std::uint64_t significand = *next - '0';
  for (;;) {
    const std::uint8_t c = peek_or_null();
    if (c < '0' || c > '9') return parse_number(positive, significand);
    const std::uint64_t digit = c - '0';
    // Past u64 the number goes on as a floating point value.
    if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      auto f = parse_long_integer(positive, significand);
      if (!f) return unexpected(std::move(f).error());
      return Number{Number::Kind::F64, 0, 0, *f};
    }
    eat_char();
    significand = significand * 10 + digit;
  }
}

Result<Number> Reader::parse_number(bool positive, std::uint64_t significand) {
  const std::uint8_t c = peek_or_null();
  if (c == '.') {
    auto f = parse_decimal(positive, significand, 0);
    if (!f) return unexpected(std::move(f).error());
    return Number{Number::Kind::F64, 0, 0, *f};
  }
  if (c == 'e' || c == 'E') {
    auto f = parse_exponent(positive, significand, 0);
    if (!f) return unexpected(std::move(f).error());
    return Number{Number::Kind::F64, 0, 0, *f};
  }
  if (positive) return Number{Number::Kind::U64, significand, 0, 0};
  // The subtraction wraps in u64 and the conversion to i64 is modular. "-9223372036854775808"
  // gives INT64_MIN, which is negative and so becomes I64. "-9223372036854775809" wraps to a
  // positive value, and "-0" gives 0, so both become F64.
  const auto neg = static_cast<std::int64_t>(0 - significand);
  // -0 and values below i64 become floating point.
  if (neg >= 0) return Number{Number::Kind::F64, 0, 0, -static_cast<double>(significand)};
  return Number{Number::Kind::I64, 0, neg, 0};
}

Result<double> Reader::parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before) {
  // Consumes the point. Each fraction digit joins the significand and lowers the exponent by one,
  // so "1.25" becomes 125 × 10^-2. exponent_before is non-zero only when integer digits have
  // already overflowed.
  eat_char();
  std::int32_t after_point = 0;
  for (;;) {
    const std::uint8_t c = peek_or_null();
    if (c < '0' || c > '9') break;
    const std::uint64_t digit = c - '0';
    if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      return parse_decimal_overflow(positive, significand, exponent_before + after_point);
    }
    eat_char();
    significand = significand * 10 + digit;
    --after_point;
  }
  // At least one digit after the point.
  if (after_point == 0) {
    // "1." followed by a non-digit is InvalidNumber, and "1." at the end of the input is EOF.
    if (peek()) return unexpected(peek_error(ErrorCode::InvalidNumber));
    return unexpected(peek_error(ErrorCode::EofWhileParsingValue));
  }
  const std::int32_t exponent = exponent_before + after_point;
  const std::uint8_t c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

Result<double> Reader::parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp) {
  eat_char();
  bool positive_exp = true;
  const std::uint8_t sign = peek_or_null();
  if (sign == '+') {
    eat_char();
  } else if (sign == '-') {
    eat_char();
    positive_exp = false;
  }
  const auto next = next_char();
  if (!next) return unexpected(error(ErrorCode::EofWhileParsingValue));
  if (*next < '0' || *next > '9') return unexpected(error(ErrorCode::InvalidNumber));
  std::int32_t exp = *next - '0';
  for (;;) {
    const std::uint8_t c = peek_or_null();
    if (c < '0' || c > '9') break;
    eat_char();
    const std::int32_t digit = c - '0';
    // The exponent digits must fit in int32. A longer exponent is decided by
    // parse_exponent_overflow.
    if (overflows(static_cast<std::uint64_t>(exp), static_cast<std::uint64_t>(digit),
                  static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))) {
      return parse_exponent_overflow(positive, significand == 0, positive_exp);
    }
    exp = exp * 10 + digit;
  }
  // The sum is taken in 64 bits and clamped back to int32. An extreme result is then handled by
  // the range checks in f64_from_parts.
  std::int64_t final_exp = positive_exp ? static_cast<std::int64_t>(starting_exp) + exp
                                        : static_cast<std::int64_t>(starting_exp) - exp;
  final_exp = std::clamp<std::int64_t>(final_exp, std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max());
  return f64_from_parts(positive, significand, static_cast<std::int32_t>(final_exp));
}

Result<double> Reader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp) {
  // A non-zero value with a huge positive exponent cannot be represented. In every other case the
  // value is zero, and only its sign is kept: "0e99999999999" and "-5e-99999999999" give 0.0 and
  // -0.0.
  if (!zero_significand && positive_exp) return unexpected(error(ErrorCode::NumberOutOfRange));
  for (;;) {
    const std::uint8_t c = peek_or_null();
    if (c < '0' || c > '9') break;
    eat_char();
  }
  return positive ? 0.0 : -0.0;
}

Result<double> Reader::parse_long_integer(bool positive, std::uint64_t significand) {
  std::int32_t exponent = 0;
  for (;;) {
    const std::uint8_t c = peek_or_null();
    if (c >= '0' && c <= '9') {
      eat_char();
      // Integer digits past u64 are dropped from the significand but scale it by ten each,
      // saturating at the int32 maximum.
      if (exponent < std::numeric_limits<std::int32_t>::max()) ++exponent;
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent);
    } else {
      return f64_from_parts(positive, significand, exponent);
    }
  }
}

// Fraction digits past u64 are dropped. Unlike dropped integer digits they do not change the
// exponent, since each one is ten times smaller than the last digit kept.
Result<double> Reader::parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent) {
  // Further digits cannot change the value any more.
  for (;;) {
    const std::uint8_t c = peek_or_null();
    if (c < '0' || c > '9') break;
    eat_char();
  }
  const std::uint8_t c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

Result<double> Reader::f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent) {
  const auto& pow10 = powers_of_ten();
  // The significand is converted once, which rounds above 2^53, and is then scaled by a single
  // multiply or divide from the table.
  double f = static_cast<double>(significand);
  for (;;) {
    const std::uint64_t mag = exponent < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(exponent))
                                           : static_cast<std::uint64_t>(exponent);
    // The magnitude is computed in 64 bits so that even the int32 minimum has one.
    if (mag < pow10.size()) {
      if (exponent >= 0) {
        f *= pow10[mag];
        if (f == std::numeric_limits<double>::infinity()) return unexpected(error(ErrorCode::NumberOutOfRange));
      } else {
        f /= pow10[mag];
      }
      break;
    }
    // Exponents beyond the table: a zero value stays zero and a positive exponent fails. A
    // negative one is divided by 1e308 step by step. For 1e-400, the first step leaves exponent
    // -92, and dividing by 1e92 underflows to 0.
    if (f == 0) break;
    if (exponent >= 0) return unexpected(error(ErrorCode::NumberOutOfRange));
    f /= 1e308;
    exponent += 308;
  }
  return positive ? f : -f;
}

// Applies the same grammar as parse_integer without building a value, so there is no overflow
// path. A missing first byte is treated as 0 and reported as InvalidNumber, not EOF.
Result<void> Reader::ignore_integer() {
  const auto first = next_char();
  const std::uint8_t b = first ? *first : 0;
  if (b == '0') {
    const std::uint8_t p = peek_or_null();
    if (p >= '0' && p <= '9') return unexpected(peek_error(ErrorCode::InvalidNumber));
  } else if (b >= '1' && b <= '9') {
    for (;;) {
      const std::uint8_t c = peek_or_null();
      if (c < '0' || c > '9') break;
      eat_char();
    }
  } else {
    return unexpected(error(ErrorCode::InvalidNumber));
  }
  const std::uint8_t c = peek_or_null();
  if (c == '.') return ignore_decimal();
  if (c == 'e' || c == 'E') return ignore_exponent();
  return {};
}

Result<void> Reader::ignore_decimal() {
  eat_char();
  bool digit = false;
  for (;;) {
    const std::uint8_t c = peek_or_null();
    if (c < '0' || c > '9') break;
    eat_char();
    digit = true;
  }
  // At least one digit must follow the point, as in parse_decimal, but the end of the input here
  // is InvalidNumber.
  if (!digit) return unexpected(peek_error(ErrorCode::InvalidNumber));
  const std::uint8_t c = peek_or_null();
  if (c == 'e' || c == 'E') return ignore_exponent();
  return {};
}

Result<void> Reader::ignore_exponent() {
  eat_char();
  const std::uint8_t sign = peek_or_null();
  if (sign == '+' || sign == '-') eat_char();
  const auto first = next_char();
  if (!first || *first < '0' || *first > '9') return unexpected(error(ErrorCode::InvalidNumber));
  for (;;) {
    const std::uint8_t c = peek_or_null();
    if (c < '0' || c > '9') break;
    eat_char();
  }
  return {};
}

// ---- typed values

JsonError Reader::peek_invalid_type(std::string_view expecting) {
  // Reads the whole unexpected value so the message can name it. If that value is malformed, its
  // syntax error is returned instead. For example, 42 where a string is expected gives "invalid
  // type: integer `42`, expected a string", placed just after the 42. An opening bracket is named
  // without being consumed.
  JsonError err;
  switch (peek_or_null()) {
    case 'n':
      eat_char();
      if (auto r = parse_ident("ull"); !r) return std::move(r).error();
      err = invalid_type("null", expecting);
      break;
    case 't':
      eat_char();
      if (auto r = parse_ident("rue"); !r) return std::move(r).error();
      err = invalid_type("boolean `true`", expecting);
      break;
    case 'f':
      eat_char();
      if (auto r = parse_ident("alse"); !r) return std::move(r).error();
      err = invalid_type("boolean `false`", expecting);
      break;
    case '-': {
      eat_char();
      auto n = parse_integer(false);
      if (!n) return std::move(n).error();
      err = invalid_type(n->unexpected(), expecting);
      break;
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      auto n = parse_integer(true);
      if (!n) return std::move(n).error();
      err = invalid_type(n->unexpected(), expecting);
      break;
    }
    case '"': {
      eat_char();
      auto s = parse_str();
      if (!s) return std::move(s).error();
      err = invalid_type("string " + debug_quoted(*s), expecting);
      break;
    }
    case '[':
      err = invalid_type("sequence", expecting);
      break;
    case '{':
      err = invalid_type("map", expecting);
      break;
    default:
      return peek_error(ErrorCode::ExpectedSomeValue);
  }
  return fix_position(std::move(err));
}

namespace {

// Byte classes of the scan ahead: the bytes it must look at, by the depth it is at.
enum : std::uint8_t { kOther = 0, kSpace, kQuote, kOpen, kClose, kComma };
// Every byte not set here is kOther, which is 0, and the array scan counts it as element content.
constexpr std::array<std::uint8_t, 256> scan_classes() {
  std::array<std::uint8_t, 256> t{};
  t[' '] = t['\t'] = t['\n'] = t['\r'] = kSpace;
  t['"'] = kQuote;
  t['['] = t['{'] = kOpen;
  t[']'] = t['}'] = kClose;
  t[','] = kComma;
  return t;
}
constexpr std::array<std::uint8_t, 256> kScanClass = scan_classes();

// The first byte from `p` on that is a quote or a bracket, or `end`. Inside a nested value
// the scan looks at nothing else; sixteen bytes at a time where the processor has SSE2
// ('[' and '{', ']' and '}' differ only in the bit 0x20).
const std::uint8_t* next_quote_or_bracket(const std::uint8_t* p, const std::uint8_t* end) {
#if defined(__SSE2__)
  // OR-ing 0x20 maps '[' to '{' and ']' to '}', and no other byte folds onto either of them. Two
  // compares therefore find all four brackets.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i bit = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i folded = _mm_or_si128(v, bit);
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                      _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    // The lowest set bit of the mask is the earliest matching byte among the sixteen.
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  // Bytes left after the sixteen-byte steps, or all of them without SSE2, are checked one at a
  // time.
  for (; p != end; ++p) {
    const std::uint8_t k = kScanClass[*p];
    if (k == kQuote || k == kOpen || k == kClose) return p;
  }
  return end;
}

// The closing quote of a string whose opening quote is before `p`, or `end`: the next quote
// that no backslash escapes, sixteen bytes at a time where the processor has SSE2.
const std::uint8_t* closing_quote(const std::uint8_t* p, const std::uint8_t* end) {
  for (;;) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const unsigned mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
      if (mask != 0) {
        p += std::countr_zero(mask);
        break;
      }
      p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '\\') ++p;
    // An unterminated string returns end. The two-byte step can go past end, and the check then
    // still holds.
    if (p >= end) return end;
    if (*p == '"') return p;
    p += 2;  // a backslash and the byte it escapes
  }
}

}  // namespace

// Looks ahead without moving the reader, from index_ to the bracket that closes the current level.
// It counts top-level elements and the raw bytes of top-level strings, escapes included, and
// records split points. It does not validate the input. Quotes are followed to their closing
// quote, so brackets and commas inside strings are ignored.
Reader::ArrayAhead Reader::scan_array_ahead() const {
  ArrayAhead out;
  std::size_t commas = 0;
  bool any = false;
  int depth = 0;
  std::size_t i = index_;
  // The places the splits are looked for from: (k + 1) / kListParts of the rest.
  std::array<std::size_t, kListParts - 1> bounds;
  // The rest is divided before multiplying, so each bound lands on a multiple of the rounded-down
  // part size.
  for (std::size_t k = 0; k < bounds.size(); ++k) bounds[k] = index_ + (size_ - index_) / kListParts * (k + 1);
  std::size_t next_split = 0;
  while (i < size_) {
    // Inside a nested value only quotes and brackets matter: skip the rest in one run.
    if (depth > 0) {
      i = static_cast<std::size_t>(next_quote_or_bracket(data_ + i, data_ + size_) - data_);
      if (i == size_) break;
    }
    const std::uint8_t c = data_[i++];
    switch (kScanClass[c]) {
      case kSpace:
        break;
      case kQuote: {
        any = true;
        const std::size_t start = i;
        i = static_cast<std::size_t>(closing_quote(data_ + i, data_ + size_) - data_);
        // Counts the bytes between the quotes. For "ab" at the top level that adds 2.
        if (depth == 0) out.string_bytes += i - start;
        ++i;
        break;
      }
      case kOpen:
        any = true;
        ++depth;
        break;
      case kClose:
        if (depth == 0) {
          // Any byte other than whitespace marks content, so "[ ]" gives 0 elements. Scanning
          // "1,2]" gives 2 elements and bytes 4, which includes the closing bracket.
          out.elements = any ? commas + 1 : 0;
          out.bytes = i - index_;
          return out;
        }
        --depth;
        break;
      case kComma:
        if (depth == 0) {
          ++commas;
          // Each comma can take at most one split, and it is the first top-level comma past the
          // bound. split holds the offset just after that comma, and before_split holds the number
          // of commas up to it.
          if (next_split < bounds.size() && i > bounds[next_split]) {
            out.split[next_split] = i - index_;
            out.before_split[next_split] = commas;
            ++next_split;
          }
        }
        break;
      default:
        any = true;
    }
  }
  // If the input ends before the level closes, all remaining bytes are reported.
  out.elements = any ? commas + 1 : 0;
  out.bytes = size_ - index_;
  return out;
}

Result<std::string> Reader::read_string(std::string_view expecting) {
  const auto p = parse_whitespace();
  if (!p) return unexpected(peek_error(ErrorCode::EofWhileParsingValue));
  // Any other byte is read as a whole value so that the error can name its type.
  if (*p != '"') return unexpected(peek_invalid_type(expecting));
  eat_char();
  return parse_str();
}

Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expecting) {
  const auto p = parse_whitespace();
  if (!p) return unexpected(peek_error(ErrorCode::EofWhileParsingValue));
  // The common case first: at most 19 digits without a leading zero (so no overflow), not
  // followed by a fraction, an exponent or more digits, and within `max`. Anything else is
  // read again from the same byte by the general path below, errors included.
  if (*p >= '0' && *p <= '9') {
    std::size_t i = index_;
    // Nineteen digits at most always fit in u64, since 10^19 - 1 is below 2^64.
    const std::size_t limit = std::min(size_, i + 19);
    std::uint64_t v = 0;
    while (i < limit && data_[i] >= '0' && data_[i] <= '9') v = v * 10 + (data_[i++] - '0');
    const std::uint8_t after = i < size_ ? data_[i] : 0;
    const bool plain = !(after >= '0' && after <= '9') && after != '.' && after != 'e' && after != 'E';
    // A leading zero is accepted only on its own. For example, with max 255, "255," returns at
    // once. "256" and "01" go to the general path, which reports an invalid value and
    // InvalidNumber.
    if (plain && (*p != '0' || i == index_ + 1) && v <= max) {
      index_ = i;
      return v;
    }
  }
  Result<Number> n;
  if (*p == '-') {
    eat_char();
    n = parse_integer(false);
  } else if (*p >= '0' && *p <= '9') {
    n = parse_integer(true);
  } else {
    return unexpected(peek_invalid_type(expecting));
  }
  if (!n) return unexpected(std::move(n).error());
  switch (n->kind) {
    case Number::Kind::U64:
      if (n->u <= max) return n->u;
      return unexpected(fix_position(invalid_value(n->unexpected(), expecting)));
    // Negative integers fail as values. Floating values, including "-0", which reads as F64, fail
    // as types, as in "floating point `-0.0`".
    case Number::Kind::I64:
      return unexpected(fix_position(invalid_value(n->unexpected(), expecting)));
    case Number::Kind::F64:
      break;
  }
  return unexpected(fix_position(invalid_type(n->unexpected(), expecting)));
}

// Fills exactly out.size() bytes from an array with no whitespace such as "[7,255,0]", and moves
// index_ past the ']'. Otherwise it returns false with index_ unchanged, so the general reader can
// start again from the same byte. The depth budget is not touched, because entering and leaving
// one level would cancel out.
bool Reader::read_plain_byte_array(std::span<std::uint8_t> out) {
  const auto p = parse_whitespace();
  // The general reader enters one level of nesting here; at the limit it fails.
  if (p != std::optional<std::uint8_t>('[') || out.empty() || remaining_depth_ <= 1) return false;
  const std::uint8_t* at = data_ + index_ + 1;
  const std::uint8_t* const end = data_ + size_;
  auto digit = [](std::uint8_t c) { return static_cast<unsigned>(c - '0') <= 9; };
  for (std::size_t k = 0; k < out.size(); ++k) {
    // An element reads at most four bytes, its separator included; closer to the end of
    // the input the general readers take it all.
    if (end - at < 4) return false;
    if (!digit(at[0])) return false;
    unsigned v = at[0] - '0';
    ++at;
    if (v != 0 && digit(at[0])) {
      v = v * 10 + (at[0] - '0');
      ++at;
      if (digit(at[0])) {
        v = v * 10 + (at[0] - '0');
        ++at;
      }
    }
    // After the digits: the separator, never another digit (a fourth one, or a second
    // after a leading zero), a fraction or an exponent.
    if (v > 0xff || *at != (k + 1 < out.size() ? ',' : ']')) return false;
    ++at;
    out[k] = static_cast<std::uint8_t>(v);
  }
  index_ = static_cast<std::size_t>(at - data_);
  return true;
}

Result<void> Reader::read_null(std::string_view expecting) {
  const auto p = parse_whitespace();
  if (!p) return unexpected(peek_error(ErrorCode::EofWhileParsingValue));
  if (*p != 'n') return unexpected(peek_invalid_type(expecting));
  eat_char();
  return parse_ident("ull");
}

// Skips one value of any depth with an explicit stack. depth_taken counts the levels entered but
// not yet left, and release_depth returns them on success and on every failure. The budget
// therefore ends as it began.
Result<void> Reader::ignore_value() {
  // Open arrays and objects of the skipped value, innermost last; no recursion.
  std::vector<std::uint8_t> frames;
  int depth_taken = 0;
  auto release_depth = [&] { remaining_depth_ += depth_taken; };
  auto fail = [&](JsonError e) -> Result<void> {
    release_depth();
    return unexpected(std::move(e));
  };
  for (;;) {
    const auto p = parse_whitespace();
    if (!p) return fail(peek_error(ErrorCode::EofWhileParsingValue));
    bool opened = false;
    switch (*p) {
      case 'n':
        eat_char();
        if (auto r = parse_ident("ull"); !r) return fail(std::move(r).error());
        break;
      case 't':
        eat_char();
        if (auto r = parse_ident("rue"); !r) return fail(std::move(r).error());
        break;
      case 'f':
        eat_char();
        if (auto r = parse_ident("alse"); !r) return fail(std::move(r).error());
        break;
      case '-':
        eat_char();
        if (auto r = ignore_integer(); !r) return fail(std::move(r).error());
        break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (auto r = ignore_integer(); !r) return fail(std::move(r).error());
        break;
      case '"':
        eat_char();
        if (auto r = ignore_str(); !r) return fail(std::move(r).error());
        break;
      case '[':
      case '{':
        if (auto r = enter_nested(); !r) return fail(std::move(r).error());
        ++depth_taken;
        frames.push_back(*p);
        eat_char();
        opened = true;
        break;
      default:
        return fail(peek_error(ErrorCode::ExpectedSomeValue));
    }

    // After a complete value (or an opening bracket): close what ends here, then expect
    // the next element or member.
    bool accept_comma = !opened;
    if (frames.empty()) {
      release_depth();
      return {};
    }
    for (;;) {
      const std::uint8_t frame = frames.back();
      const auto q = parse_whitespace();
      if (!q) {
        return fail(peek_error(frame == '[' ? ErrorCode::EofWhileParsingList : ErrorCode::EofWhileParsingObject));
      }
      if (*q == ',' && accept_comma) {
        eat_char();
        break;
      }
      // A closer completes a value of the level outside it, so the loop goes on to close or
      // separate there. For {"a":[1,2]}, the ']' pops the array and the '}' then pops the object.
      if ((*q == ']' && frame == '[') || (*q == '}' && frame == '{')) {
        eat_char();
        frames.pop_back();
        --depth_taken;
        leave_nested();
        if (frames.empty()) {
          release_depth();
          return {};
        }
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return fail(peek_error(frame == '[' ? ErrorCode::ExpectedListCommaOrEnd : ErrorCode::ExpectedObjectCommaOrEnd));
      }
      // Right after an opening bracket, any other byte starts the first element, so the outer loop
      // reads it. A wrong closer then fails as a key or a value.
      break;
    }
    // Inside an object each value is preceded by a key string and a colon, which are read here.
    if (frames.back() == '{') {
      const auto k = parse_whitespace();
      if (!k) return fail(peek_error(ErrorCode::EofWhileParsingObject));
      if (*k != '"') return fail(peek_error(ErrorCode::KeyMustBeAString));
      eat_char();
      if (auto r = ignore_str(); !r) return fail(std::move(r).error());
      const auto c = parse_whitespace();
      if (!c) return fail(peek_error(ErrorCode::EofWhileParsingObject));
      if (*c != ':') return fail(peek_error(ErrorCode::ExpectedColon));
      eat_char();
    }
  }
}

// ---- records

Result<void> read_fields(Reader& r, std::string_view expecting, std::string_view length_expecting,
                         std::span<const Field> fields) {
  auto visit_seq = [&](Reader::Seq& seq) -> Result<void> {
    // Array form: the elements are matched to the fields in order. If the array is too short,
    // later fields with defaults are skipped; otherwise the error gives the number of elements
    // found, for example 2 for a record of three fields.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto more = seq.next();
      if (!more) return unexpected(std::move(more).error());
      if (!*more) {
        if (fields[i].has_default) continue;
        return unexpected(invalid_length(i, length_expecting));
      }
      if (auto v = fields[i].read(r); !v) return v;
    }
    return {};
  };
  auto visit_map = [&](Reader::Map& map) -> Result<void> {
    // Which fields were read: bits of one word for the records' few fields.
    std::uint64_t seen_bits = 0;
    // The vector is allocated only for records of more than 64 fields; smaller records use the
    // bits of seen_bits alone.
    std::vector<bool> seen_more(fields.size() > 64 ? fields.size() : 0, false);
    auto seen = [&](std::size_t i) { return i < 64 ? ((seen_bits >> i) & 1) != 0 : static_cast<bool>(seen_more[i]); };
    auto mark = [&](std::size_t i) {
      if (i < 64) {
        seen_bits |= std::uint64_t{1} << i;
      } else {
        seen_more[i] = true;
      }
    };
    for (;;) {
      auto key = map.next_key_view();
      if (!key) return unexpected(std::move(key).error());
      if (!*key) break;
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != **key) ++i;
      if (i == fields.size()) {
        // Unknown members are not an error: their colon and value are read and discarded.
        if (auto c = map.value_colon(); !c) return c;
        if (auto v = r.ignore_value(); !v) return v;
        continue;
      }
      // A known name may appear only once. A second occurrence fails before its value is read.
      if (seen(i)) return unexpected(duplicate_field(fields[i].name));
      if (auto c = map.value_colon(); !c) return c;
      if (auto v = fields[i].read(r); !v) return v;
      mark(i);
    }
    // Once the object ends, every field that was not seen must have a default.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen(i) && !fields[i].has_default) return unexpected(missing_field(fields[i].name));
    }
    return {};
  };
  return r.read_struct(expecting, visit_seq, visit_map);
}

}  // namespace narvo::core::json
