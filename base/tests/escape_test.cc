/*
 * Checks both quoting forms against one table, and checks that quoted_size equals the appended
 * length. The cases cover empty text, escapes, C0, DEL, C1, non-ASCII and ill-formed bytes.
 */
#include "base/src/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using narvo::Quoting;

// The prefix already in out checks that append_quoted appends rather than replaces. substr(7) then
// drops "prefix:".
std::string quoted(std::string_view text, Quoting style) {
  std::string out = "prefix:";
  narvo::append_quoted(out, text, style);
  return out.substr(7);
}

// One text, both forms: where they agree and where they differ.
TEST(Escape, BothFormsOfEachCharacter) {
  struct Case {
    std::string text;
    std::string json;
    std::string debug;
  };
  // Each ill-formed byte is handled alone. So the cut E2 82 gives two U+FFFD in Json and two \xhh
  // in Debug, and the surrogate's three bytes give three of each.
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text / 42", R"("plain text / 42")", R"("plain text / 42")"},
      {"q\"b\\s", R"("q\"b\\s")", R"("q\"b\\s")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")", R"("\u{8}\u{c}")"},
      {std::string("a\0b", 3), R"("a\u0000b")", R"("a\0b")"},
      {"\x01\x1f", R"("\u0001\u001f")", R"("\u{1}\u{1f}")"},
      {"\x7f", "\"\x7f\"", R"("\u{7f}")"},
      {"\xc2\x85", "\"\xc2\x85\"", R"("\u{85}")"},                          // C1 control
      {"\xc2\xa0" "caf\xc3\xa9", "\"\xc2\xa0" "caf\xc3\xa9\"", "\"\xc2\xa0" "caf\xc3\xa9\""},  // not C1
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
      {"a\xff", "\"a\xef\xbf\xbd\"", R"("a\xff")"},
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\"", R"("\xe2\x82")"},  // cut sequence
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", R"("\xed\xa0\x80")"},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.text, Quoting::Json), c.json) << c.debug;
    EXPECT_EQ(quoted(c.text, Quoting::Debug), c.debug) << c.debug;
    // debug_quoted must agree with the Debug form of append_quoted.
    EXPECT_EQ(narvo::debug_quoted(c.text), c.debug);
    EXPECT_EQ(narvo::quoted_size(c.text, Quoting::Json), c.json.size()) << c.debug;
    EXPECT_EQ(narvo::quoted_size(c.text, Quoting::Debug), c.debug.size()) << c.debug;
  }
}

}  // namespace
