// LineLimit: how many log lines of one kind are written, so that whoever can cause a kind
// of line at will (a remote peer, a flood of spoofed mDNS records) cannot flood the log.
//
// Within each `interval` the first `burst` lines are written; the others are counted, and
// the count is handed back once, with the first line of a later interval, for the caller
// to write one summing-up line before it ("... and N more peers discovered").
//
// NARVO_LOG_LIMITED(level, target, summing_up, format, args...) is the usual way to use one:
// the line written at that place in the code is a kind of its own, limited to ten a
// minute for the whole process (the log is the process's); `summing_up` is the format of the
// summing-up line, with one {} for the count. The line keeps its text. A line that the
// filter drops is neither formatted nor counted.
//
// The limits read limit_now(): the steady clock, unless a test has put in a clock of its
// own (set_limit_clock), so that it can pass a minute without waiting for one.
//
// Threading: every member may be called from any thread (one mutex per limit).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

#include "core/src/log.h"

namespace narvo::log {

using LimitClock = std::chrono::steady_clock;

// The time the limits go by.
LimitClock::time_point limit_now();
// Puts in the clock that limit_now() reads (nullptr: the steady clock again). For tests.
void set_limit_clock(LimitClock::time_point (*now)());

class LineLimit {
 public:
  using Clock = LimitClock;

  explicit LineLimit(Clock::duration interval = std::chrono::minutes(1), std::size_t burst = 10)
      : interval_(interval), burst_(burst) {}
  // A limit moves with its owner (the owner is built and then moved into place before
  // anyone logs through it); the moved-to limit takes the counts over with a mutex of its own.
  LineLimit(LineLimit&& o) noexcept : interval_(o.interval_), burst_(o.burst_) {
    std::lock_guard lk(o.mu_);
    started_ = o.started_;
    window_start_ = o.window_start_;
    in_window_ = o.in_window_;
    left_out_ = o.left_out_;
  }
  LineLimit& operator=(LineLimit&&) = delete;

  struct Decision {
    bool write = false;       // write this line
    std::size_t summary = 0;  // first write a line summing up this many lines left out
  };

  Decision admit() { return admit_at(limit_now()); }
  Decision admit_at(Clock::time_point now) {
    std::lock_guard lk(mu_);
    Decision d;
    if (!started_ || now - window_start_ >= interval_) {
      d.summary = left_out_;
      left_out_ = 0;
      in_window_ = 0;
      window_start_ = now;
      started_ = true;
    }
    if (in_window_ < burst_) {
      ++in_window_;
      d.write = true;
    } else {
      ++left_out_;
    }
    return d;
  }

 private:
  const Clock::duration interval_;
  const std::size_t burst_;
  std::mutex mu_;  // guards everything below
  bool started_ = false;
  Clock::time_point window_start_{};
  std::size_t in_window_ = 0;
  std::size_t left_out_ = 0;
};

}  // namespace narvo::log

// NARVO_LOG_LIMITED(Warn, "narvo_sync::network", "... and {} more responses not sent",
//                   "Failed to send response to {}", peer);
#define NARVO_LOG_LIMITED(level, target, summing_up, ...)                                              \
  do {                                                                                              \
    if (::narvo::log::enabled(::narvo::log::Level::level, (target))) {                              \
      static ::narvo::log::LineLimit narvo_line_limit_;                                             \
      const ::narvo::log::LineLimit::Decision narvo_say_ = narvo_line_limit_.admit();               \
      if (narvo_say_.summary > 0)                                                                   \
        ::narvo::log::write(::narvo::log::Level::level, (target), fmt::format(summing_up, narvo_say_.summary)); \
      if (narvo_say_.write) ::narvo::log::write(::narvo::log::Level::level, (target), fmt::format(__VA_ARGS__)); \
    }                                                                                               \
  } while (0)
