// The JSON reader of the records, the configuration and the sync protocol's messages.
//
// Why a reader of our own and not nlohmann-json: the error texts and positions are part of
// what users and peers see ("missing field `node_id` at line 1 column 47", "invalid length 2,
// expected struct Config with 5 elements", "trailing characters", "EOF while parsing a
// value at line 1 column 0"). They follow a typed reader that decodes straight into the
// record: a data error is reported at the position of the value it concerns, after that
// value was consumed, and a wrong type names what was found and what the record expected.
// nlohmann-json parses into a generic value first; it has neither these texts nor these
// positions (its byte offsets are not lines and columns), so its errors could only be
// approximated. This reader walks the input once, decodes into the records directly, and
// never copies the document.
//
// Positions: lines count from 1; a column is the number of bytes of its line up to and
// including the last byte consumed (JsonError::message).
//
// Nesting: arrays and objects may nest at most 128 levels deep, skipped values included;
// a deeper document fails with "recursion limit exceeded". The reader never recurses
// deeper than the caller's record types do: values that no field takes are skipped
// iteratively.
//
// A Reader works on a byte span that must outlive it. It is not thread-safe; it is used by
// one thread for one document.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/src/expected.h"
#include "core/src/json/error.h"

namespace narvo::core::json {

template <class T>
using Result = Expected<T, JsonError>;

inline constexpr int kMaxNestingDepth = 128;

// A number as the reader found it, before a field's type accepts or refuses it.
struct Number {
  enum class Kind { U64, I64, F64 } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  // "integer `5`", "integer `-5`", "floating point `1.5`"
  std::string unexpected() const;
};

// The data errors, without position.
JsonError invalid_type(std::string_view unexpected, std::string_view expected);
JsonError invalid_value(std::string_view unexpected, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
JsonError missing_field(std::string_view field);
JsonError duplicate_field(std::string_view field);
JsonError unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

// Floating point text in the shortest form that reads back to the same value
// ("1.5", "1e300", "0.001", "12340000000.0").
std::string format_double(double v);

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : data_(input.data()), size_(input.size()) {}
  explicit Reader(std::string_view input)
      : data_(reinterpret_cast<const std::uint8_t*>(input.data())), size_(input.size()) {}

  // ---- Values. Each skips white space, reads one value of the expected kind and positions
  // a data error at the end of that value. `expecting` names the expected thing in errors
  // ("a string", "u32", "unit").
  Result<std::string> read_string(std::string_view expecting);
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expecting);
  Result<void> read_null(std::string_view expecting);
  // An array of exactly out.size() (at least one) integers 0 ..= 255 written without white
  // space inside, "[1,22,255]": read into `out`, true. For anything else false, with
  // nothing consumed but the white space before the value: the general readers then read
  // it, with their errors. A shortcut for byte arrays such as chunk ids.
  bool read_plain_byte_array(std::span<std::uint8_t> out);
  // Skips one well-formed value of any kind.
  Result<void> ignore_value();

  // The elements of an array, as the visitor takes them.
  class Seq {
   public:
    // Whether another element follows; the visitor then reads it from the reader.
    Result<bool> next();

   private:
    friend class Reader;
    explicit Seq(Reader& r) : r_(r) {}
    Reader& r_;
    bool first_ = true;
  };

  // The members of an object, as the visitor takes them.
  class Map {
   public:
    // The next member's name, or nothing after the last member. The visitor then calls
    // value_colon() and reads the value (or ignore_value()).
    Result<std::optional<std::string>> next_key();
    // The same, the name as a view: into the input when the name has no escapes, else into
    // this Map's own copy; valid until the next call.
    Result<std::optional<std::string_view>> next_key_view();
    Result<void> value_colon() { return r_.parse_object_colon(); }

   private:
    friend class Reader;
    explicit Map(Reader& r) : r_(r) {}
    Reader& r_;
    bool first_ = true;
    std::string decoded_;
  };

  // An array read by `visit(Seq&) -> Result<void>`; anything else is an invalid type.
  template <class F>
  Result<void> read_seq(std::string_view expecting, F&& visit);

  // A record given either as an array of its values (`visit_seq(Seq&)`) or as an object
  // of its members (`visit_map(Map&)`).
  template <class FS, class FM>
  Result<void> read_struct(std::string_view expecting, FS&& visit_seq, FM&& visit_map);

  // ---- Pieces for readers of other shapes (externally tagged enumerations).
  std::optional<std::uint8_t> parse_whitespace();
  std::optional<std::uint8_t> peek() const {
    if (index_ < size_) return data_[index_];
    return std::nullopt;
  }
  void eat_char() { ++index_; }
  Result<void> parse_object_colon();
  // Reads a string after its opening quote (which the caller ate).
  Result<std::string> parse_str();
  // The error at the last consumed byte, and at the byte looked at.
  JsonError error(ErrorCode code) const;
  JsonError peek_error(ErrorCode code) const;
  JsonError fix_position(JsonError e) const;
  // The error for the value at hand not being `expecting`; consumes that value's token.
  JsonError peek_invalid_type(std::string_view expecting);
  // One level of nesting more / less.
  Result<void> enter_nested();
  void leave_nested() { ++remaining_depth_; }
  // After the document: only white space may follow.
  Result<void> end();

  // What lies ahead in an array whose "[" was just consumed, found by a quick scan that
  // neither decodes nor checks anything: the number of its elements (its top-level commas
  // plus one, none when it is empty), its length in bytes up to its "]" and the raw bytes
  // between the quotes of its top-level strings (at least what they decode to). For a
  // malformed array the figures are a guess; reading the array then fails anyway.
  //
  // For a list long enough to be read in parts: `split[k]` is the offset, from where the
  // scan began, of the byte after the first top-level comma at or past (k + 1) / kListParts
  // of the rest of the input and past the comma of split[k - 1] (0 when the array ends
  // before it), and `before_split[k]` the number of elements before that comma.
  static constexpr std::size_t kListParts = 4;
  struct ArrayAhead {
    std::size_t elements = 0;
    std::size_t bytes = 0;
    std::size_t string_bytes = 0;
    std::array<std::size_t, kListParts - 1> split{};
    std::array<std::size_t, kListParts - 1> before_split{};
  };
  ArrayAhead scan_array_ahead() const;

  // Where the reader is: to come back to, and to read on from elsewhere in the same input.
  struct Mark {
    std::size_t index;
    int remaining_depth;
  };
  Mark mark() const { return {index_, remaining_depth_}; }
  void reset(Mark m) {
    index_ = m.index;
    remaining_depth_ = m.remaining_depth;
  }
  // A reader of the same input at `offset` bytes past this one's position, at the same
  // depth of nesting (so positions in its errors are those of the whole input).
  Reader ahead_by(std::size_t offset) const {
    Reader r = *this;
    r.index_ += offset;
    return r;
  }
  // The elements of an array taken up after one of them, where a comma or the "]" follows.
  Seq seq_after_element() {
    Seq s(*this);
    s.first_ = false;
    return s;
  }

  // For readers that take a value of a known exact form directly: the input from the
  // current position on, whether `levels` more levels of nesting are allowed here, and
  // the step past the `n` bytes of such a value (which must be whole values).
  std::span<const std::uint8_t> rest() const { return {data_ + index_, size_ - index_}; }
  bool allows_nesting(int levels) const { return remaining_depth_ > levels; }
  void skip(std::size_t n) { index_ += n; }

 private:
  struct Position {
    std::size_t line;
    std::size_t column;
  };
  Position position_of_index(std::size_t i) const;
  std::uint8_t peek_or_null() const { return index_ < size_ ? data_[index_] : 0; }
  std::optional<std::uint8_t> next_char() {
    if (index_ < size_) return data_[index_++];
    return std::nullopt;
  }
  Result<void> end_seq();
  Result<void> end_map();
  Result<void> parse_ident(std::string_view rest);
  Result<Number> parse_integer(bool positive);
  Result<Number> parse_number(bool positive, std::uint64_t significand);
  Result<double> parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before);
  Result<double> parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp);
  Result<double> parse_long_integer(bool positive, std::uint64_t significand);
  Result<double> parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent);
  Result<double> parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp);
  Result<double> f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent);
  Result<void> ignore_integer();
  Result<void> ignore_decimal();
  Result<void> ignore_exponent();
  Result<void> ignore_str();
  Result<void> parse_escape(std::string& out);
  Result<void> ignore_escape();
  Result<std::uint16_t> decode_hex_escape();

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t index_ = 0;
  // Levels of nesting still allowed, plus one: at 0 the limit is exceeded.
  int remaining_depth_ = kMaxNestingDepth + 1;
};

template <class F>
Result<void> Reader::read_seq(std::string_view expecting, F&& visit) {
  const auto peeked = parse_whitespace();
  if (!peeked) return unexpected(peek_error(ErrorCode::EofWhileParsingValue));
  if (*peeked != '[') return unexpected(peek_invalid_type(expecting));
  if (auto depth = enter_nested(); !depth) return depth;
  eat_char();
  Seq seq(*this);
  Result<void> ret = visit(seq);
  leave_nested();
  // The end of the array is looked for even after a failed visit: a data error of the
  // visitor is positioned after it.
  Result<void> closed = end_seq();
  if (!ret) return unexpected(fix_position(std::move(ret).error()));
  if (!closed) return closed;
  return {};
}

template <class FS, class FM>
Result<void> Reader::read_struct(std::string_view expecting, FS&& visit_seq, FM&& visit_map) {
  const auto peeked = parse_whitespace();
  if (!peeked) return unexpected(peek_error(ErrorCode::EofWhileParsingValue));
  Result<void> ret;
  Result<void> closed;
  if (*peeked == '[') {
    if (auto depth = enter_nested(); !depth) return depth;
    eat_char();
    Seq seq(*this);
    ret = visit_seq(seq);
    leave_nested();
    closed = end_seq();
  } else if (*peeked == '{') {
    if (auto depth = enter_nested(); !depth) return depth;
    eat_char();
    Map map(*this);
    ret = visit_map(map);
    leave_nested();
    closed = end_map();
  } else {
    return unexpected(peek_invalid_type(expecting));
  }
  if (!ret) return unexpected(fix_position(std::move(ret).error()));
  if (!closed) return closed;
  return {};
}

// One field of a record: its name, whether it may be absent (the target then keeps the
// default it was given before reading), and how its value is read into the target.
struct Field {
  std::string_view name;
  bool has_default;
  std::function<Result<void>(Reader&)> read;
};

// A field whose value `read(Reader&) -> Result<V>` gives, stored into `target` (a V that
// converts to it). `target` must outlive the field.
template <class T, class F>
Field field_of(std::string_view name, bool has_default, T& target, F read) {
  return {name, has_default, [&target, read = std::move(read)](Reader& rr) -> Result<void> {
            auto v = read(rr);
            if (!v) return unexpected(std::move(v).error());
            target = static_cast<T>(std::move(*v));
            return {};
          }};
}

// A record of `fields` in either form. `expecting` is "struct Name", `length_expecting`
// "struct Name with N elements". Members of other names are skipped; a field given twice,
// a missing field without default, too few array elements fail.
Result<void> read_fields(Reader& r, std::string_view expecting, std::string_view length_expecting,
                         std::span<const Field> fields);

// The fewest bytes of JSON text in which a valid element of type T can be written (a
// record type says so where it is declared). Bounds what a list reserves ahead.
template <class T>
inline constexpr std::size_t kMinElementBytes = 1;
template <>
inline constexpr std::size_t kMinElementBytes<std::string> = 2;  // ""

// A list of at least kSplitListBytes of text is read in parts at once (up to
// Reader::kListParts, at the scan's split commas), each but the first on a thread of its
// own: the elements go straight into their places in the list, so the parts hold no more
// than one reading would.
inline constexpr std::size_t kSplitListBytes = 4 << 20;

namespace detail {

// Reads the rest of a list whose first element is out[0] and whose second is at `r`, in
// parts at once (see read_list). True when every part read to the counts and places that
// the scan found, with `r` then at the list's "]". False for anything else, with `r` back
// where it was and `out` holding its first element alone: the caller then reads the list
// in one pass, which gives its value or its exact error.
template <class T, class F>
bool read_list_in_parts(Reader& r, const Reader::ArrayAhead& ahead, F& read_element, std::vector<T>& out) {
  constexpr std::size_t kMax = Reader::kListParts;
  const Reader::Mark start = r.mark();
  // Part k holds out[first[k], first[k + 1]) and begins `offset[k]` bytes past `start`.
  std::array<std::size_t, kMax + 1> first{};
  std::array<std::size_t, kMax + 1> offset{};
  std::size_t parts = 1;
  first[0] = 1;
  for (std::size_t k = 0; k + 1 < kMax && ahead.split[k] != 0; ++k, ++parts) {
    first[parts] = 1 + ahead.before_split[k];
    offset[parts] = ahead.split[k];
  }
  first[parts] = 1 + ahead.elements;
  if (parts < 2) return false;
  for (std::size_t k = 0; k < parts; ++k) {
    if (first[k] >= first[k + 1]) return false;
  }
  out.resize(first[parts]);
  // One part: its elements, then for the last part the "]", for any other the split comma
  // where the next part begins. The reader's place after it, or nothing.
  const auto read_part = [&](Reader rp, std::size_t k) -> std::optional<Reader::Mark> {
    const bool last = k + 1 == parts;
    Reader::Seq seq = rp.seq_after_element();
    for (std::size_t i = first[k]; i < first[k + 1]; ++i) {
      auto element = read_element(rp);
      if (!element) return std::nullopt;
      out[i] = std::move(*element);
      if (i + 1 < first[k + 1] || last) {
        auto more = seq.next();
        if (!more || *more != (i + 1 < first[k + 1])) return std::nullopt;
      }
    }
    if (!last && !(rp.parse_whitespace() == std::optional<std::uint8_t>(',') &&
                   rp.mark().index + 1 == start.index + offset[k + 1])) {
      return std::nullopt;
    }
    return rp.mark();
  };
  std::array<std::future<std::optional<Reader::Mark>>, kMax> others;
  bool ok = true;
  for (std::size_t k = 1; k < parts && ok; ++k) {
    try {
      others[k] = std::async(std::launch::async, read_part, r.ahead_by(offset[k]), k);
    } catch (const std::system_error&) {
      ok = false;  // no thread to be had: one pass
    }
  }
  ok = ok && read_part(r, 0).has_value();
  std::optional<Reader::Mark> end;
  for (std::size_t k = 1; k < parts; ++k) {
    if (!others[k].valid()) continue;
    end = others[k].get();
    ok = ok && end.has_value();
  }
  if (!ok) {
    r.reset(start);
    out.resize(1);
    return false;
  }
  r.reset(*end);
  return true;
}

}  // namespace detail

// A list of values read by `read_element(Reader&) -> Result<T>`. The list takes its final
// size at once: one grown by doubling would hold up to twice what it needs, and three
// times while it moves. It never reserves more than the array's bytes could hold of valid
// elements, whatever the scan counted. A long list is read in parts at once
// (kSplitListBytes), so `read_element` must be safe to call from several threads at a time.
//
// The first element is read before the scan: a list of one (the common list of records)
// needs no scan, a longer one is scanned from its second element.
template <class T, class F>
Result<std::vector<T>> read_list(Reader& r, F&& read_element) {
  std::vector<T> out;
  auto visit = [&](Reader::Seq& seq) -> Result<void> {
    auto more = seq.next();
    if (!more) return unexpected(std::move(more).error());
    if (!*more) return {};
    auto first = read_element(r);
    if (!first) return unexpected(std::move(first).error());
    more = seq.next();
    if (!more) return unexpected(std::move(more).error());
    if (!*more) {
      out.reserve(1);
      out.push_back(std::move(*first));
      return {};
    }
    const Reader::ArrayAhead ahead = r.scan_array_ahead();
    out.reserve(1 + std::min(ahead.elements, ahead.bytes / kMinElementBytes<T> + 1));
    out.push_back(std::move(*first));
    if (ahead.bytes >= kSplitListBytes && ahead.elements <= ahead.bytes / kMinElementBytes<T> + 1 &&
        detail::read_list_in_parts(r, ahead, read_element, out)) {
      return {};
    }
    for (;;) {
      auto element = read_element(r);
      if (!element) return unexpected(std::move(element).error());
      out.push_back(std::move(*element));
      more = seq.next();
      if (!more) return unexpected(std::move(more).error());
      if (!*more) return {};
    }
  };
  if (auto res = r.read_seq("a sequence", visit); !res) return unexpected(std::move(res).error());
  return out;
}

// A whole document: white space around one value read by `read_value(Reader&)`.
template <class F>
auto read_document(std::span<const std::uint8_t> bytes, F&& read_value) -> decltype(read_value(std::declval<Reader&>())) {
  Reader r(bytes);
  auto value = read_value(r);
  if (!value) return value;
  if (auto end = r.end(); !end) return unexpected(std::move(end).error());
  return value;
}

}  // namespace narvo::core::json
