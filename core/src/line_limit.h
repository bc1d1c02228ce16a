// LineLimit: how many log lines of one kind are written, so that whoever can cause a kind
// of line at will (a remote peer, a flood of spoofed mDNS records) cannot flood the log.
//
// Within each `interval` (which begins with the first line after a quiet one) the first
// `burst` lines are written; the others are left out and counted, and once the interval
// is over one line at the limit's level and target sums them up ("... and 990 more peers
// discovered": `summing_up` with the count). The summing-up line is written before the
// first line of a later interval, or, when the flood has stopped, at the interval's end
// all the same, by the log's summary writer (a thread of its own, started with the first
// line left out), or when the limit itself goes. So a flood costs at most burst + 1 lines
// an interval and nothing left out goes without a trace.
//
// Each limit reads its own clock (`now`): by default the process's limit clock, which is
// the steady clock unless a test has put in one of its own (set_limit_clock), so that a
// test can pass a minute without waiting for one. The summary writer wakes by the steady
// clock at least once a second to look at the limits' clocks; write_due_summaries() does
// its work at once.
//
// NARVO_LOG_LIMITED(level, target, summing_up, format, args...) is the usual way to use
// one: the line written at that place in the code is a kind of its own, limited to ten a
// minute for the whole process (the log is the process's). A line that the filter drops
// is neither formatted nor counted.
//
// Threading: every member may be called from any thread. Each limit has a mutex; the
// summary writer's registry has one too, taken before a limit's (a limit never takes the
// registry's while it holds its own). Lines are written with no mutex held.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "core/src/log.h"

namespace narvo::log {

using LimitClock = std::chrono::steady_clock;
using LimitNow = LimitClock::time_point (*)();

// The process's limit clock.
LimitClock::time_point limit_now();
// Puts in the clock that limit_now() reads (nullptr: the steady clock again). For tests.
void set_limit_clock(LimitNow now);

class LineLimit {
 public:
  using Clock = LimitClock;

  // `summing_up` has one {} for the count. `now` null: the process's limit clock.
  LineLimit(Level level, std::string target, std::string summing_up, Clock::duration interval = std::chrono::minutes(1),
            std::size_t burst = 10, LimitNow now = nullptr);
  // Sums up what it left out and has not summed up yet.
  ~LineLimit();
  LineLimit(const LineLimit&) = delete;
  LineLimit& operator=(const LineLimit&) = delete;

  // Whether one more line of this kind is to be written now; if not, it is counted as left
  // out. A summing-up line that is due is written first.
  bool admit();
  // Counts a line left out by a rule of the caller's own (for example once per peer), so
  // that it is summed up with the others.
  void leave_out();

  // Writes the summing-up line if its interval is over; true when one was written.
  bool write_if_due();

  Clock::time_point now() const { return now_ ? now_() : limit_now(); }

 private:
  friend struct SummaryRegistry;
  // Takes what is due to be summed up at `at` (0 when nothing is); called with mu_ held.
  std::size_t take_due_locked(Clock::time_point at);
  void write_summary(std::size_t n) const;

  const Level level_;
  const std::string target_;
  const std::string summing_up_;
  const Clock::duration interval_;
  const std::size_t burst_;
  const LimitNow now_;

  std::mutex mu_;  // guards everything below
  bool started_ = false;
  Clock::time_point window_start_{};
  std::size_t in_window_ = 0;
  std::size_t left_out_ = 0;
  bool registered_ = false;  // known to the summary writer (while lines are left out)
};

// Writes every summing-up line that is due (what the summary writer does on its own).
void write_due_summaries();

}  // namespace narvo::log

// NARVO_LOG_LIMITED(Warn, "narvo_sync::network", "... and {} more responses not sent",
//                   "Failed to send response to {}", peer);
// (The limit of each place lives as long as the process: it is never destroyed, so that no
// line is written while the process tears its statics down.)
#define NARVO_LOG_LIMITED(level, target, summing_up, ...)                                                      \
  do {                                                                                                      \
    if (::narvo::log::enabled(::narvo::log::Level::level, (target))) {                                      \
      static ::narvo::log::LineLimit& narvo_line_limit_ =                                                   \
          *new ::narvo::log::LineLimit(::narvo::log::Level::level, (target), (summing_up));                 \
      if (narvo_line_limit_.admit())                                                                        \
        ::narvo::log::write(::narvo::log::Level::level, (target), fmt::format(__VA_ARGS__));                \
    }                                                                                                       \
  } while (0)
