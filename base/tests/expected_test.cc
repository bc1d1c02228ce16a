/*
 * Exercises Expected with a value and an error, with one type for both, with a move-only value,
 * with the void specialization, and with the abort on wrong access.
 */
#include "base/src/expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

narvo::Expected<int, std::string> parse_digit(char c) {
  // The Unexpected<std::string> converts to the error side.
  if (c < '0' || c > '9') return narvo::unexpected(std::string("not a digit: ") + c);
  // The int goes through the value constructor.
  return c - '0';
}

TEST(Expected, ValueAndErrorAreKeptApart) {
  auto ok = parse_digit('7');
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a digit: x");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Expected, SameTypeForValueAndErrorStaysDistinct) {
  narvo::Expected<std::string, std::string> v = std::string("value");
  narvo::Expected<std::string, std::string> e = narvo::unexpected(std::string("error"));
  EXPECT_TRUE(v.has_value());
  EXPECT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), "error");
}

TEST(Expected, MoveOnlyValuesAndVoid) {
  narvo::Expected<std::unique_ptr<int>, int> p = std::make_unique<int>(3);
  std::unique_ptr<int> taken = std::move(p).value();
  EXPECT_EQ(*taken, 3);
  narvo::Expected<void, int> done;
  EXPECT_TRUE(done);
  narvo::Expected<void, int> failed = narvo::unexpected(5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), 5);
}

TEST(ExpectedDeath, WrongAccessAborts) {
  auto bad = parse_digit('x');
  // EXPECT_DEATH matches a regex against standard error, so the parentheses are escaped.
  EXPECT_DEATH((void)bad.value(), "value\\(\\) of an error");
}

}  // namespace
