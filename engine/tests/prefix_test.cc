/*
 * Tests the key-prefix helpers: re-encoding a stored key suffix under another prefix length,
 * joining a prefix and a suffix back into a key, and choosing a prefix length from a node's low
 * and high bounds.
 */
#include "engine/src/prefix.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vosk::IVec;

TEST(Prefix, ReencodeMovesBetweenPrefixLengths) {
  IVec old_prefix("abc");
  IVec stored("de");
  struct Case {
    std::size_t n;
    IVec want;
  } cases[] = {{4, IVec("e")}, {2, IVec("cde")}, {3, IVec("de")}, {0, IVec("abcde")},
               {5, IVec()}};
  // Old prefix "abc" plus stored "de" is the key "abcde"; each case keeps the bytes after the
  // first n, so n=2 gives "cde" and n=5 the empty key.
  for (const auto& c : cases) {
    EXPECT_EQ(vosk::prefix_reencode(old_prefix, stored, c.n), c.want) << c.n;
  }
  // A prefix length of six exceeds the five-byte key, which aborts.
  EXPECT_DEATH((void)vosk::prefix_reencode(old_prefix, stored, 6), "exceeds the key length");
}

TEST(Prefix, DecodeJoinsAndFollowsTheFormRule) {
  IVec a = vosk::prefix_decode(IVec("file:"), IVec("x"));
  EXPECT_EQ(a, IVec("file:x"));
  EXPECT_EQ(a.form(), IVec::Form::Inline);
  std::string long_prefix(300, '\xff');
  IVec b = vosk::prefix_decode(IVec(long_prefix), IVec(std::string("\x00", 1)));
  EXPECT_EQ(b.size(), 301u);
  EXPECT_EQ(b.form(), IVec::Form::Remote);
  EXPECT_EQ(b, IVec(long_prefix + std::string("\x00", 1)));
  EXPECT_EQ(vosk::prefix_decode(IVec(), IVec()), IVec());
}

TEST(Prefix, LengthForBounds) {
  struct Case {
    std::string lo, hi;
    int want;
  } cases[] = {{"", "", 0},
               {"abc", "", 0},
               {"", "abc", 0},
               {"abc", "abd", 2},
               {"ab", "abc", 2},
               {std::string(300, 'x') + "a", std::string(300, 'x') + "b", 255},
               {std::string("\x00\x01", 2), std::string("\x00\x02", 2), 1}};
  // An empty bound gives 0; otherwise it is the count of shared leading bytes, so "abc" and "abd"
  // give 2, while 300 shared bytes give 255.
  for (const auto& c : cases) {
    EXPECT_EQ(vosk::prefix_len_for_bounds(IVec(c.lo), IVec(c.hi)), c.want) << c.lo;
  }
}

}  // namespace
