#include <gtest/gtest.h>

#include <span>
#include <string>

#include "node/src/password.h"
#include "node/src/secret.h"

namespace {

using narvo::node::piped_line_password;
using narvo::node::terminal_line_password;

struct Case {
  std::string line;
  std::optional<std::string> password;  // none: the error below
  std::string error = "";
};

// Reads every case's line with `read_line`: the password, or the error's message.
template <class F>
void check(std::span<const Case> cases, F read_line) {
  for (const auto& c : cases) {
    auto r = read_line(c.line);
    if (c.password) {
      ASSERT_TRUE(r.has_value()) << c.line;
      EXPECT_EQ(*r, *c.password);
    } else {
      ASSERT_FALSE(r.has_value()) << c.line;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(PasswordLine, Terminal) {
  const Case cases[] = {
      {"secret\n", "secret"},
      {"  spaced out  \n", "  spaced out  "},  // typed spaces are part of it
      {"crlf\r\n", "crlf"},
      {"two\r\r\n", "two\r"},                  // only one carriage return goes
      {"wrong\x15right\n", "right"},            // Ctrl-U: only what follows the last one
      {"a\x15" "b\x15" "c\n", "c"},
      {"\x15\n", ""},
      {"\n", ""},
      {"no line feed", std::nullopt, "unexpected end of file"},
      {"", std::nullopt, "unexpected end of file"},
      {"bad\xff\n", std::nullopt, "stream did not contain valid UTF-8"},
      {"bad\xff", std::nullopt, "stream did not contain valid UTF-8"},  // UTF-8 is checked first
      {"caf\xc3\xa9\n", "caf\xc3\xa9"},
  };
  check(cases, terminal_line_password);
}

TEST(PasswordLine, Piped) {
  const Case cases[] = {
      {"secret\n", "secret"},
      {"  spaced out \t\r\n", "spaced out"},
      {"no line feed", "no line feed"},
      {"", ""},
      {"\n", ""},
      {"\xc2\xa0nbsp\xe3\x80\x80\n", "nbsp"},  // U+00A0 and U+3000 are white space too
      {"\x0b\x0cvt ff\xe2\x80\xa8", "vt ff"},    // vertical tab, form feed, U+2028
      {"in side\n", "in side"},
      {"bad\xff\n", std::nullopt, "stream did not contain valid UTF-8"},
  };
  check(cases, piped_line_password);
}

TEST(Secret, GrowsAndMovesWithoutLosingBytes) {
  narvo::node::Secret s;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    s.push_back(static_cast<char>('a' + i % 26));
    expected.push_back(static_cast<char>('a' + i % 26));
  }
  EXPECT_EQ(s.view(), expected);
  narvo::node::Secret moved = std::move(s);
  EXPECT_EQ(moved.view(), expected);
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): a moved-from Secret is empty
  moved.clear();
  EXPECT_TRUE(moved.empty());
}

TEST(Secret, ClearWipesTheBytesInPlace) {
  narvo::node::Secret s("narvo test password");
  const char* bytes = s.view().data();
  const std::size_t n = s.size();
  s.clear();  // keeps the allocation, so the old bytes can still be looked at
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(bytes[i], '\0') << i;
}

}  // namespace
