/*
 * Checks is_valid_utf8 on well-formed text and on each kind of ill-formed sequence. Also checks
 * that trimming removes only White_Space characters, at both ends.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/src/utf8.h"

namespace {

using narvo::is_valid_utf8;
using narvo::trim_unicode_whitespace;

TEST(Utf8, Validity) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc3", false},              // cut sequence
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\x80", false},              // lone continuation byte
  };
  // On failure the input is printed next to the mismatch.
  for (const auto& [s, valid] : cases) EXPECT_EQ(is_valid_utf8(s), valid) << s;
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  // U+200B is kept because it is not White_Space, even though it is invisible.
  const std::pair<std::string, std::string> cases[] = {
      {"  secret  \n", "secret"},
      {"\t\r\n\v\f", ""},
      {"\xc2\xa0pass word\xe2\x80\xa8\xe3\x80\x80", "pass word"},
      {"\xe2\x80\x8bzero-width\xe2\x80\x8b", "\xe2\x80\x8bzero-width\xe2\x80\x8b"},  // U+200B is not white space
      {"caf\xc3\xa9 ", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_whitespace(in), out) << in;
}

}  // namespace
