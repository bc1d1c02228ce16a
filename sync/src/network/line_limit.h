// LineLimit: how many lines of one kind (a newly discovered peer, an expired one) are
// written, so that a flood of spoofed mDNS records cannot flood the log.
//
// Within each `interval` the first `burst` lines are written; the others are counted, and
// the count is handed back once, with the first line of a later interval, for the caller
// to write one summing-up line ("... and N more peers discovered") before it.
//
// Threading: one caller at a time (the network task, or the daemon's event loop).
#pragma once

#include <chrono>
#include <cstddef>

namespace narvo::sync {

class LineLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineLimit(Clock::duration interval = std::chrono::minutes(1), std::size_t burst = 10)
      : interval_(interval), burst_(burst) {}

  struct Decision {
    bool write = false;       // write this line
    std::size_t summary = 0;  // first write a line summing up this many lines left out
  };

  Decision admit() { return admit_at(Clock::now()); }
  Decision admit_at(Clock::time_point now) {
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
  bool started_ = false;
  Clock::time_point window_start_{};
  std::size_t in_window_ = 0;
  std::size_t left_out_ = 0;
};

}  // namespace narvo::sync
