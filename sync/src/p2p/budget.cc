/*
 * Counts bytes taken from shared budgets without a lock and wakes registered waiters on each
 * release by posting them to their executors. BudgetHold wraps such takes and gives its bytes back
 * on reset or partial release.
 */
#include "sync/src/p2p/budget.h"

#include <asio/post.hpp>

namespace narvo::p2p {

bool ByteBudget::try_take(std::size_t n) noexcept {
  std::size_t cur = used_.load(std::memory_order_relaxed);
  do {
    // Refuses when the sum would exceed capacity or wrap around. A failed compare_exchange_weak
    // reloads cur, so the check is redone. For example, capacity 100, used 90, n 20 is refused.
    if (cur + n > capacity_ || cur + n < cur) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

void ByteBudget::release(std::size_t n) {
  if (n == 0) return;
  used_.fetch_sub(n, std::memory_order_relaxed);
  // Waiters are one-shot: all are swapped out and posted, and each must register again to hear of
  // a later release.
  std::vector<std::pair<asio::any_io_executor, std::function<void()>>> run;
  {
    std::lock_guard lk(mu_);
    run.swap(waiters_);
  }
  for (auto& [ex, fn] : run) asio::post(ex, std::move(fn));
}

void ByteBudget::on_release(asio::any_io_executor ex, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  waiters_.emplace_back(std::move(ex), std::move(fn));
}

bool ByteBudget::try_take_all(std::span<const std::shared_ptr<ByteBudget>> budgets, std::size_t n) noexcept {
  for (std::size_t i = 0; i < budgets.size(); ++i) {
    if (!budgets[i]->try_take(n)) {
      // Rolls back only the budgets already taken, via fetch_sub directly, so this undo wakes no
      // waiters.
      for (std::size_t j = 0; j < i; ++j) budgets[j]->used_.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
  }
  return true;
}

BudgetHold BudgetHold::try_hold(std::vector<std::shared_ptr<ByteBudget>> budgets, std::size_t n) noexcept {
  BudgetHold h;
  // A zero-byte or refused hold stays empty with n_ at 0, so its reset does nothing.
  if (n == 0 || !ByteBudget::try_take_all(budgets, n)) return h;
  h.budgets_ = std::move(budgets);
  h.n_ = n;
  return h;
}

BudgetHold& BudgetHold::operator=(BudgetHold&& o) noexcept {
  if (this != &o) {
    reset();
    budgets_ = std::move(o.budgets_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

BudgetHold BudgetHold::hold(std::vector<std::shared_ptr<ByteBudget>> budgets, std::size_t n) noexcept {
  BudgetHold h;
  if (n == 0) return h;
  for (auto& b : budgets) b->take(n);
  h.budgets_ = std::move(budgets);
  h.n_ = n;
  return h;
}

void BudgetHold::release(std::size_t n) noexcept {
  // Releasing at least what is held ends the hold. For example, holding 50, release(80) gives back
  // 50 and clears the budgets.
  if (n >= n_) {
    reset();
    return;
  }
  if (n == 0) return;
  for (auto& b : budgets_) b->release(n);
  n_ -= n;
}

void BudgetHold::reset() noexcept {
  if (n_ == 0) return;
  for (auto& b : budgets_) b->release(n_);
  n_ = 0;
  budgets_.clear();
}

const std::shared_ptr<ByteBudget>& process_inbound_budget() {
  // One budget per process, created on first use and shared by every caller.
  static const auto b = std::make_shared<ByteBudget>(kProcessInboundBudget);
  return b;
}

const std::shared_ptr<ByteBudget>& process_write_budget() {
  static const auto b = std::make_shared<ByteBudget>(kProcessWriteBudget);
  return b;
}

}  // namespace narvo::p2p
