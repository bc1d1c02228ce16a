#include "core/src/line_limit.h"

#include <atomic>

namespace narvo::log {

namespace {
std::atomic<LimitClock::time_point (*)()> limit_clock{nullptr};
}

LimitClock::time_point limit_now() {
  if (auto now = limit_clock.load(std::memory_order_acquire)) return now();
  return LimitClock::now();
}

void set_limit_clock(LimitClock::time_point (*now)()) { limit_clock.store(now, std::memory_order_release); }

}  // namespace narvo::log
