#include "core/src/line_limit.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace narvo::log {

namespace {
std::atomic<LimitNow> limit_clock{nullptr};
}

LimitClock::time_point limit_now() {
  if (auto now = limit_clock.load(std::memory_order_acquire)) return now();
  return LimitClock::now();
}

void set_limit_clock(LimitNow now) { limit_clock.store(now, std::memory_order_release); }

// The limits that left lines out and have not summed them up yet, and the thread that
// writes their summing-up lines when their intervals end. Made once and never destroyed:
// limits of the process's statics may still leave lines out while it ends.
struct SummaryRegistry {
  struct Line {
    Level level;
    std::string target;
    std::string text;
  };

  static SummaryRegistry& get() {
    static SummaryRegistry& r = *new SummaryRegistry;
    return r;
  }

  void add(LineLimit* limit) {
    std::lock_guard lk(mu);
    if (std::find(pending.begin(), pending.end(), limit) == pending.end()) pending.push_back(limit);
    if (!writer_started) {
      // Without a thread (none can be started), summaries come with the next line of
      // their kind or when their limit goes; the next registration tries again.
      try {
        std::thread([this] { run(); }).detach();
        writer_started = true;
      } catch (const std::system_error&) {
      }
    }
    wake.notify_one();
  }

  void remove(LineLimit* limit) {
    std::lock_guard lk(mu);
    std::erase(pending, limit);
  }

  // Takes every due summing-up line out of the pending limits, and lets go of the limits
  // that have nothing left to sum up; called with `mu` held.
  std::vector<Line> take_due_locked() {
    std::vector<Line> out;
    std::erase_if(pending, [&](LineLimit* l) {
      std::lock_guard llk(l->mu_);
      if (const std::size_t n = l->take_due_locked(l->now()); n > 0)
        out.push_back(Line{l->level_, l->target_, fmt::format(fmt::runtime(l->summing_up_), n)});
      if (l->left_out_ > 0) return false;
      l->registered_ = false;
      return true;
    });
    return out;
  }

  static void write_all(const std::vector<Line>& lines) {
    for (const Line& l : lines)
      if (enabled(l.level, l.target)) write(l.level, l.target, l.text);
  }

  // The summary writer: sleeps until the earliest interval ends (by the steady clock, at
  // most a second at a time, so that a test's own clock is looked at too).
  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      wake.wait(lk, [&] { return !pending.empty(); });
      auto wait = std::chrono::steady_clock::duration(std::chrono::seconds(1));
      for (LineLimit* l : pending) {
        std::lock_guard llk(l->mu_);
        if (l->started_) wait = std::min(wait, l->window_start_ + l->interval_ - l->now());
      }
      if (wait > std::chrono::steady_clock::duration::zero()) wake.wait_for(lk, wait);
      std::vector<Line> due = take_due_locked();
      lk.unlock();
      write_all(due);
      lk.lock();
    }
  }

  std::mutex mu;  // guards everything below; taken before any limit's mutex
  std::condition_variable wake;
  std::vector<LineLimit*> pending;
  bool writer_started = false;
};

LineLimit::LineLimit(Level level, std::string target, std::string summing_up, Clock::duration interval,
                     std::size_t burst, LimitNow now)
    : level_(level),
      target_(std::move(target)),
      summing_up_(std::move(summing_up)),
      interval_(interval),
      burst_(burst),
      now_(now) {}

LineLimit::~LineLimit() {
  SummaryRegistry::get().remove(this);
  std::size_t n = 0;
  {
    std::lock_guard lk(mu_);
    n = std::exchange(left_out_, 0);
  }
  if (n > 0) write_summary(n);
}

std::size_t LineLimit::take_due_locked(Clock::time_point at) {
  if (!started_ || at - window_start_ < interval_) return 0;
  // The interval is over: the next line begins another.
  started_ = false;
  in_window_ = 0;
  return std::exchange(left_out_, 0);
}

bool LineLimit::admit() {
  std::size_t due = 0;
  bool write = false, first_left_out = false;
  {
    std::lock_guard lk(mu_);
    const Clock::time_point at = now();
    due = take_due_locked(at);
    if (!started_) {
      started_ = true;
      window_start_ = at;
    }
    if (in_window_ < burst_) {
      ++in_window_;
      write = true;
    } else {
      ++left_out_;
      first_left_out = !std::exchange(registered_, true);
    }
  }
  if (due > 0) write_summary(due);
  if (first_left_out) SummaryRegistry::get().add(this);
  return write;
}

void LineLimit::leave_out() {
  std::size_t due = 0;
  bool first_left_out = false;
  {
    std::lock_guard lk(mu_);
    const Clock::time_point at = now();
    due = take_due_locked(at);
    if (!started_) {
      started_ = true;
      window_start_ = at;
    }
    ++left_out_;
    first_left_out = !std::exchange(registered_, true);
  }
  if (due > 0) write_summary(due);
  if (first_left_out) SummaryRegistry::get().add(this);
}

bool LineLimit::write_if_due() {
  std::size_t due = 0;
  {
    std::lock_guard lk(mu_);
    due = take_due_locked(now());
  }
  if (due > 0) write_summary(due);
  return due > 0;
}

void LineLimit::write_summary(std::size_t n) const {
  if (enabled(level_, target_)) write(level_, target_, fmt::format(fmt::runtime(summing_up_), n));
}

void write_due_summaries() {
  SummaryRegistry& r = SummaryRegistry::get();
  std::vector<SummaryRegistry::Line> due;
  {
    std::lock_guard lk(r.mu);
    due = r.take_due_locked();
  }
  SummaryRegistry::write_all(due);
}

}  // namespace narvo::log
