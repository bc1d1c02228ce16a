// The limit on log lines of one kind: a flood of lines that someone else can cause is
// summed up.
#include "core/src/line_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace narvo::log {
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

TEST(LineLimit, ManyThreadsAtOnceShareOneBurst) {
  LineLimit limit(1min, 10);
  const auto t0 = LineLimit::Clock::time_point{} + 1h;
  std::atomic<std::size_t> written{0}, summed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const auto d = limit.admit_at(t0);
        written += d.write;
        summed += d.summary;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(written.load(), 10u);
  EXPECT_EQ(summed.load(), 0u);
  EXPECT_EQ(limit.admit_at(t0 + 1min).summary, 8u * 500u - 10u);
}

// A clock the test moves by hand.
std::atomic<LimitClock::rep> manual_ticks{0};
LimitClock::time_point manual_now() { return LimitClock::time_point(LimitClock::duration(manual_ticks.load())); }

struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
};

Captured& captured() {
  static Captured* c = [] {
    auto* cap = new Captured;
    (void)install(std::make_unique<Subscriber>(Filter::parse("narvo=info"), false, [cap](std::string_view line) {
      std::lock_guard lk(cap->mu);
      cap->lines.emplace_back(line);
    }));
    return cap;
  }();
  return *c;
}

std::size_t count(const std::string& text) {
  auto& c = captured();
  std::lock_guard lk(c.mu);
  std::size_t n = 0;
  for (const auto& l : c.lines) n += l.find(text) != std::string::npos;
  return n;
}

void fail_once(int i) {
  NARVO_LOG_LIMITED(Warn, "narvo_sync::network", "... and {} more responses not sent", "Failed to send response to {}",
                    "peer-" + std::to_string(i));
}
void other_kind() { NARVO_LOG_LIMITED(Warn, "narvo_sync::network", "... and {} more others", "Other line {}", 1); }
void filtered_out() { NARVO_LOG_LIMITED(Debug, "narvo_sync::network", "... and {} more debug lines", "Debug line {}", 1); }

TEST(LogLimited, EachPlaceInTheCodeIsAKindOfItsOwnAndFollowsTheLimitClock) {
  captured();
  manual_ticks = std::chrono::duration_cast<LimitClock::duration>(10h).count();
  set_limit_clock(&manual_now);
  for (int i = 0; i < 1000; ++i) fail_once(i);
  for (int i = 0; i < 3; ++i) other_kind();
  for (int i = 0; i < 50; ++i) filtered_out();
  EXPECT_EQ(count("Failed to send response to peer-"), 10u);
  EXPECT_EQ(count("Failed to send response to peer-9"), 1u);  // the first ten, texts unchanged
  EXPECT_EQ(count("Other line 1"), 3u);                        // another kind has its own ten
  EXPECT_EQ(count("more responses not sent"), 0u);
  // A minute later by the limit clock: the 990 left out are summed up before the next line.
  manual_ticks += std::chrono::duration_cast<LimitClock::duration>(61s).count();
  fail_once(1000);
  EXPECT_EQ(count("... and 990 more responses not sent"), 1u);
  EXPECT_EQ(count("Failed to send response to peer-1000"), 1u);
  // Lines the filter drops are neither written nor summed up.
  for (int i = 0; i < 20; ++i) filtered_out();
  EXPECT_EQ(count("Debug line"), 0u);
  EXPECT_EQ(count("debug line"), 0u);
  set_limit_clock(nullptr);
}

}  // namespace
}  // namespace narvo::log
