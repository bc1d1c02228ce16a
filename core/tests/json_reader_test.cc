/*
 * Drives the JSON reader and writer directly. It covers string escapes with their error positions,
 * unsigned numbers and how non-integers are reported, and the nesting limit and well-formedness of
 * skipped members inside a file entry. It also covers double formatting and the scan ahead over an
 * array. Most checks go through read_document with a lambda that reads one value, so input after
 * that value is an error. Messages end with the line and column, counted in bytes, where reading
 * stopped.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>
#include <string>

#include "core/src/json/reader.h"
#include "core/src/json/writer.h"
#include "core/src/records.h"

namespace {

using namespace narvo::core;
using json::Reader;

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What the scan ahead finds in the array that `doc` begins with, right after its "[".
std::optional<Reader::ArrayAhead> scan_of(std::span<const std::uint8_t> doc) {
  Reader r(doc);
  std::optional<Reader::ArrayAhead> ahead;
  (void)r.read_seq("a sequence", [&](Reader::Seq&) -> json::Result<void> {
    ahead = r.scan_array_ahead();
    return narvo::unexpected(r.error(json::ErrorCode::TrailingCharacters));
  });
  return ahead;
}

json::Result<std::string> read_text(const std::string& doc) {
  // Reads one string as the whole document; a second value after it is refused as trailing
  // characters.
  return json::read_document(bytes_of(doc), [](Reader& r) { return r.read_string("a string"); });
}

TEST(JsonReader, StringEscapes) {
  struct Case {
    std::string json;
    std::string value_or_error;
  };
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\xc3\"", "invalid unicode code point at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\" \"b\"", "trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = read_text(c.json);
    EXPECT_EQ(r ? *r : r.error().message(), c.value_or_error) << c.json;
  }
}

TEST(JsonReader, WriterEscapesAndReadsBack) {
  std::string out;
  json::write_string(out, std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 16));
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
  auto back = read_text(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 16));
  // A stray byte that is not UTF-8 still gives valid JSON.
  std::string bad;
  json::write_string(bad, "a\xff");
  EXPECT_EQ(bad, "\"a\xef\xbf\xbd\"");
}

TEST(JsonReader, NumbersAsTheyAreRefused) {
  struct Case {
    std::string json;
    std::string error;
  };
  // A sign, fraction or exponent makes the number a float, reported in its shortest form: "-0" as
  // -0.0 and "2.5e3" as 2500.0. A float too large for a double, such as 1e400, is out of range
  // instead.
  const Case cases[] = {
      {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"2.5e3", "invalid type: floating point `2500.0`, expected u64 at line 1 column 5"},
      {"1e-7", "invalid type: floating point `1e-7`, expected u64 at line 1 column 4"},
      {"0.001", "invalid type: floating point `0.001`, expected u64 at line 1 column 5"},
      {"1e300", "invalid type: floating point `1e300`, expected u64 at line 1 column 5"},
      {"123456789012345678901234", "invalid type: floating point `1.2345678901234567e23`, expected u64 at line 1 column 24"},
      {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected u64 at line 1 column 20"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // read_unsigned takes the largest value allowed and the type name used in its messages.
    auto r = json::read_document(bytes_of(c.json), [](Reader& rd) { return rd.read_unsigned(UINT64_MAX, "u64"); });
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
  // Zero with any exponent stays 0.0 rather than going out of range, and it is still refused as a
  // float.
  auto zero_exp = json::read_document(bytes_of("0e-99999999999"), [](Reader& rd) { return rd.read_unsigned(1, "u8"); });
  ASSERT_FALSE(zero_exp);
  EXPECT_EQ(zero_exp.error().message(), "invalid type: floating point `0.0`, expected u8 at line 1 column 14");
}

// Unsigned numbers next to the plain form that is read without the general number parser:
// lengths around 19 digits, leading zeros, the bound, what follows the digits.
TEST(JsonReader, UnsignedNumbersAroundThePlainForm) {
  struct Case {
    std::string json;
    std::uint64_t max;
    std::string value_or_error;
  };
  // Nineteen digits always fit in 64 bits, so "9999999999999999999" is read whole. A twentieth
  // digit may not fit: "18446744073709551615" is the largest accepted, and one more becomes a
  // float. A value within 64 bits but above max is an invalid value, as 4294967296 against
  // 0xffffffff.
  const Case cases[] = {
      {"0", UINT64_MAX, "0"},
      {" 7 ", UINT64_MAX, "7"},
      {"9999999999999999999", UINT64_MAX, "9999999999999999999"},
      {"18446744073709551615", UINT64_MAX, "18446744073709551615"},
      {"18446744073709551616", UINT64_MAX, "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {"4294967295", 0xffffffffu, "4294967295"},
      {"4294967296", 0xffffffffu, "invalid value: integer `4294967296`, expected u64 at line 1 column 10"},
      {"00", UINT64_MAX, "invalid number at line 1 column 2"},
      {"0.0", UINT64_MAX, "invalid type: floating point `0.0`, expected u64 at line 1 column 3"},
      {"10e1", UINT64_MAX, "invalid type: floating point `100.0`, expected u64 at line 1 column 4"},
      {"10E1", UINT64_MAX, "invalid type: floating point `100.0`, expected u64 at line 1 column 4"},
      {"12x", UINT64_MAX, "trailing characters at line 1 column 3"},
      {"12,", UINT64_MAX, "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = json::read_document(bytes_of(c.json), [&](Reader& rd) { return rd.read_unsigned(c.max, "u64"); });
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.value_or_error) << c.json;
  }
}

// Puts an unknown key "x" ahead of a valid entry's fields, so the entry reader must skip its
// value. The prefix {"x": is 5 bytes, which moves every column below by 5; in "[1,]" the "]" lands
// at column 9.
std::string entry_with_ignored(const std::string& ignored) {
  return "{\"x\":" + ignored + ",\"path\":\"p\",\"modified\":1,\"size\":2,\"chunks\":[]}";
}

TEST(JsonReader, NestingLimitCountsSkippedValues) {
  // The entry's own object is level 1; 127 arrays inside reach level 128, the limit.
  const std::string ok = entry_with_ignored(std::string(127, '[') + std::string(127, ']'));
  EXPECT_TRUE(file_entry_from_json(bytes_of(ok)));
  // 127 brackets open levels 2 to 128. The 128th bracket opens level 129 at column 5 + 128 = 133,
  // where the error is reported.
  const std::string deep = entry_with_ignored(std::string(128, '[') + std::string(128, ']'));
  auto r = file_entry_from_json(bytes_of(deep));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 133");
  // Far deeper input fails the same way, without recursion.
  const std::string very_deep = entry_with_ignored(std::string(100000, '['));
  auto v = file_entry_from_json(bytes_of(very_deep));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().description(), "recursion limit exceeded");
  // Mixed objects and arrays count alike.
  std::string mixed;
  // Each repeat opens an object and an array, two levels, so 64 repeats plus the entry's own
  // object reach 129.
  for (int i = 0; i < 64; ++i) mixed += "{\"k\":[";
  auto m = file_entry_from_json(bytes_of(entry_with_ignored(mixed)));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().description(), "recursion limit exceeded");
}

TEST(JsonReader, SkippedValuesMustBeWellFormed) {
  struct Case {
    std::string ignored;
    std::string error;
  };
  // A skipped value is parsed as strictly as a read one, so malformed JSON in an unknown member
  // fails the whole entry.
  const Case cases[] = {
      {"[1,]", "expected value at line 1 column 9"},
      {"[1 2]", "expected `,` or `]` at line 1 column 9"},
      {"{\"a\" 1}", "expected `:` at line 1 column 11"},
      {"{1:2}", "key must be a string at line 1 column 7"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 13"},
      {"\"a\\q\"", "invalid escape at line 1 column 9"},
      {"01", "invalid number at line 1 column 7"},
      {"nul", "expected ident at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = file_entry_from_json(bytes_of(entry_with_ignored(c.ignored)));
    ASSERT_FALSE(r) << c.ignored;
    EXPECT_EQ(r.error().message(), c.error) << c.ignored;
  }
  // Skipped strings are not checked for UTF-8 and may hold any escape.
  EXPECT_TRUE(file_entry_from_json(bytes_of(entry_with_ignored("[\"\xff\\ud800\",1.5e999,-0.0,{}]"))));
}

TEST(JsonReader, FormatDouble) {
  // Values with a decimal exponent from -5 to 15 are written in full, with at least one fractional
  // digit. Outside that range the shortest exponent form is used, as 1e16 and 1e-6 show.
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {1e16, "1e16"}, {1e15, "1000000000000000.0"},
      {123.456, "123.456"}, {1e-5, "0.00001"}, {1e-6, "1e-6"}, {1.5e-7, "1.5e-7"}, {1.5e300, "1.5e300"},
  };
  for (const auto& [v, s] : cases) EXPECT_EQ(json::format_double(v), s);
}

// What the scan ahead of an array reports, known by construction: a nested value whose
// quotes and brackets fall at every offset within and across 16-byte blocks (runs of
// digits between them), brackets and escaped quotes inside strings, and a top-level string
// whose raw bytes are counted.
TEST(JsonReader, ScanAheadOfAnArrayFindsEveryQuoteAndBracketAtEveryOffset) {
  // Each pad shifts every later quote and bracket by one more byte. Forty pads carry them across
  // more than two 16-byte blocks.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    const std::string digits(pad, '7');
    const std::string top_string = "a]b[c{d}e\\\"" + digits;
    const std::string elements[] = {
        "{\"k" + digits + "\":[" + digits + "1,{\"x]\":" + digits + "2}],\"s\":\"[{\\\"}]\"}",
        "\"" + top_string + "\"",
        "[[" + digits + "3],[],{}]",
        "4" + digits,
    };
    std::string body;
    for (const auto& e : elements) body += (body.empty() ? "" : " , ") + e;
    // The " ,[9]" after the array checks that the scan stops at the array's own closing bracket
    // and counts nothing beyond it.
    const std::string doc = "[" + body + "] ,[9]";
    const auto ahead = scan_of(bytes_of(doc));
    ASSERT_TRUE(ahead) << doc;
    EXPECT_EQ(ahead->elements, 4u) << doc;
    EXPECT_EQ(ahead->bytes, body.size() + 1) << doc;  // up to and with the "]"
    // Only the raw bytes of the top-level string element count, escapes as written. Strings nested
    // in the first element add nothing.
    EXPECT_EQ(ahead->string_bytes, top_string.size()) << doc;
  }
  // An array cut short counts what it has, up to its end.
  const std::string cut = "[1,[2,\"]\"," + std::string(20, '3');
  const auto ahead = scan_of(bytes_of(cut));
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->elements, 2u);
  EXPECT_EQ(ahead->bytes, cut.size() - 1);
  // Cut anywhere, inside a string or right after a backslash too, the scan stays within
  // the input and counts no more bytes than it holds.
  const std::string doc = "[\"" + std::string(30, 'a') + "\\\"" + std::string(20, 'b') + "\",[\"\\\\\"],\"c\"]";
  for (std::size_t n = 1; n <= doc.size(); ++n) {
    const std::vector<std::uint8_t> piece(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(n));
    const auto got = scan_of(piece);
    ASSERT_TRUE(got) << n;
    EXPECT_LE(got->bytes, n - 1) << n;
    EXPECT_LE(got->string_bytes, got->bytes) << n;
  }
  const auto all = scan_of(bytes_of(doc));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->elements, 3u);
  // This is 30 a's, the escaped quote's two bytes, 20 b's and the c. The string inside the nested
  // array is not top-level and adds nothing.
  EXPECT_EQ(all->string_bytes, 30u + 2 + 20 + 1);
}

}  // namespace
