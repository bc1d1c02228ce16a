// The limit on discovery and expiry lines: a flood of spoofed peers is summed up.
#include "sync/src/network/line_limit.h"

#include <gtest/gtest.h>

namespace narvo::sync {
namespace {

using namespace std::chrono_literals;

TEST(LineLimit, TenLinesAMinuteThenOneSumOfTheRest) {
  LineLimit limit(1min, 10);
  const auto t0 = LineLimit::Clock::time_point{} + 1h;
  std::size_t written = 0;
  for (int i = 0; i < 1000; ++i) {
    const auto d = limit.admit_at(t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(d.summary, 0u);
    written += d.write;
  }
  EXPECT_EQ(written, 10u);
  // Still within the minute: counted, not written.
  EXPECT_FALSE(limit.admit_at(t0 + 59s).write);
  // The next minute: one line sums up the 991 left out, and lines are written again.
  const auto next = limit.admit_at(t0 + 61s);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.summary, 991u);
  EXPECT_EQ(limit.admit_at(t0 + 62s).summary, 0u);
  // A quiet network is never summed up.
  LineLimit quiet(1min, 10);
  for (int i = 0; i < 30; ++i) {
    const auto d = quiet.admit_at(t0 + i * 30s);
    EXPECT_TRUE(d.write);
    EXPECT_EQ(d.summary, 0u);
  }
}

}  // namespace
}  // namespace narvo::sync
