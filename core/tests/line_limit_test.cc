// The limit on log lines of one kind: a flood of lines that someone else can cause is
// summed up, with the next line of a later interval or, once the flood has stopped, at the
// interval's end all the same.
#include "core/src/line_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace narvo::log {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
std::atomic<LimitClock::rep> manual_ticks{std::chrono::duration_cast<LimitClock::duration>(10h).count()};
LimitClock::time_point manual_now() { return LimitClock::time_point(LimitClock::duration(manual_ticks.load())); }
void pass(LimitClock::duration d) { manual_ticks += d.count(); }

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

TEST(LineLimit, TenLinesAMinuteThenOneSumOfTheRestBeforeTheNextLine) {
  captured();
  LineLimit limit(Level::Info, "narvo_test", "... and {} more first-kind lines", 1min, 10, manual_now);
  std::size_t written = 0;
  for (int i = 0; i < 1000; ++i) written += limit.admit();
  EXPECT_EQ(written, 10u);
  pass(59s);
  EXPECT_FALSE(limit.admit());  // still within the minute: counted, not written
  EXPECT_EQ(count("more first-kind lines"), 0u);
  // The next minute: one line sums up the 991 left out, and lines are written again.
  pass(2s);
  EXPECT_TRUE(limit.admit());
  EXPECT_EQ(count("INFO narvo_test: ... and 991 more first-kind lines"), 1u);
  EXPECT_TRUE(limit.admit());
  EXPECT_EQ(count("more first-kind lines"), 1u);

  // A quiet kind is never summed up.
  LineLimit quiet(Level::Info, "narvo_test", "... and {} more quiet lines", 1min, 10, manual_now);
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(quiet.admit());
    pass(30s);
  }
  write_due_summaries();
  EXPECT_EQ(count("more quiet lines"), 0u);
}

TEST(LineLimit, AFloodThatStopsIsSummedUpAtTheEndOfItsInterval) {
  captured();
  {
    SCOPED_TRACE("by the limit's clock, asked at once");
    LineLimit limit(Level::Info, "narvo_test", "... and {} more stopped lines", 1min, 10, manual_now);
    for (int i = 0; i < 25; ++i) limit.admit();
    limit.leave_out();  // a line the caller left out by a rule of its own
    write_due_summaries();
    EXPECT_EQ(count("more stopped lines"), 0u);
    pass(61s);
    write_due_summaries();
    EXPECT_EQ(count("... and 16 more stopped lines"), 1u);
    write_due_summaries();
    EXPECT_EQ(count("more stopped lines"), 1u);
  }
  {
    SCOPED_TRACE("by the steady clock, written by the log's own summary writer");
    LineLimit limit(Level::Info, "narvo_test", "... and {} more lines of a short flood", 50ms, 2);
    for (int i = 0; i < 7; ++i) limit.admit();
    EXPECT_TRUE(narvo::test::eventually([] { return count("... and 5 more lines of a short flood") == 1; }));
  }
  {
    SCOPED_TRACE("a limit that goes sums up what it left out");
    {
      LineLimit limit(Level::Info, "narvo_test", "... and {} more lines of a limit gone", 1min, 1, manual_now);
      for (int i = 0; i < 4; ++i) limit.admit();
    }
    EXPECT_EQ(count("... and 3 more lines of a limit gone"), 1u);
  }
}

TEST(LineLimit, ManyThreadsAtOnceShareOneBurst) {
  captured();
  LineLimit limit(Level::Info, "narvo_test", "... and {} more threaded lines", 1min, 10, manual_now);
  std::atomic<std::size_t> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) written += limit.admit();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(written.load(), 10u);
  pass(1min);
  EXPECT_TRUE(limit.admit());
  EXPECT_EQ(count("... and 3990 more threaded lines"), 1u);
}

void fail_once(int i) {
  NARVO_LOG_LIMITED(Warn, "narvo_sync::network", "... and {} more responses not sent", "Failed to send response to {}",
                    "peer-" + std::to_string(i));
}
void other_kind() { NARVO_LOG_LIMITED(Warn, "narvo_sync::network", "... and {} more others", "Other line {}", 1); }
void filtered_out() { NARVO_LOG_LIMITED(Debug, "narvo_sync::network", "... and {} more debug lines", "Debug line {}", 1); }

TEST(LogLimited, EachPlaceInTheCodeIsAKindOfItsOwnAndFollowsTheLimitClock) {
  captured();
  set_limit_clock(&manual_now);
  for (int i = 0; i < 1000; ++i) fail_once(i);
  for (int i = 0; i < 3; ++i) other_kind();
  for (int i = 0; i < 50; ++i) filtered_out();
  EXPECT_EQ(count("Failed to send response to peer-"), 10u);
  EXPECT_EQ(count("Failed to send response to peer-9"), 1u);  // the first ten, texts unchanged
  EXPECT_EQ(count("Other line 1"), 3u);                        // another kind has its own ten
  EXPECT_EQ(count("more responses not sent"), 0u);
  // A minute later by the limit clock: the 990 left out are summed up, before the next
  // line at the latest.
  pass(61s);
  fail_once(1000);
  EXPECT_EQ(count("... and 990 more responses not sent"), 1u);
  EXPECT_EQ(count("Failed to send response to peer-1000"), 1u);
  // Lines the filter drops are neither written nor summed up.
  for (int i = 0; i < 20; ++i) filtered_out();
  pass(61s);
  write_due_summaries();
  EXPECT_EQ(count("Debug line"), 0u);
  EXPECT_EQ(count("debug line"), 0u);
  set_limit_clock(nullptr);
}

}  // namespace
}  // namespace narvo::log
