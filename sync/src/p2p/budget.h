// ByteBudget: a count of bytes that many holders share, with a capacity that a holder
// consults before it takes more (what a remote peer can make this process hold).
//
// - try_take(n) takes n bytes only while the taken total stays within the capacity;
//   take(n) takes them whatever the total (for bytes the protocol already let in).
// - release(n) gives bytes back and runs the callbacks registered with on_release, each
//   once, posted to the executor it was registered with.
// - has_room() is true while the taken total is below the capacity.
//
// Threading: every member may be called from any thread; one mutex guards the callbacks,
// the count is atomic. A callback never runs under the mutex.
#pragma once

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace narvo::p2p {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t capacity) : capacity_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  bool has_room() const noexcept { return used() < capacity_; }

  bool try_take(std::size_t n) noexcept;
  void take(std::size_t n) noexcept { used_.fetch_add(n, std::memory_order_relaxed); }
  void release(std::size_t n);

  // Runs `fn` on `ex` after the next release.
  void on_release(asio::any_io_executor ex, std::function<void()> fn);

  // Takes `n` from every budget of `budgets` or from none of them.
  static bool try_take_all(std::span<const std::shared_ptr<ByteBudget>> budgets, std::size_t n) noexcept;

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
  std::mutex mu_;
  std::vector<std::pair<asio::any_io_executor, std::function<void()>>> waiters_;
};

// Bytes held from every budget of a set while it lives: try_hold takes them only when
// each budget has room for them (else it holds nothing); the destructor gives them back.
class BudgetHold {
 public:
  BudgetHold() = default;
  static BudgetHold try_hold(std::vector<std::shared_ptr<ByteBudget>> budgets, std::size_t n) noexcept;
  BudgetHold(BudgetHold&& o) noexcept : budgets_(std::move(o.budgets_)), n_(std::exchange(o.n_, 0)) {}
  BudgetHold& operator=(BudgetHold&& o) noexcept;
  ~BudgetHold() { reset(); }

  // Holds `n` whatever the budgets' totals (for bytes too few to be worth waiting for).
  static BudgetHold hold(std::vector<std::shared_ptr<ByteBudget>> budgets, std::size_t n) noexcept;

  explicit operator bool() const noexcept { return n_ > 0; }
  std::size_t size() const noexcept { return n_; }
  // Gives back `n` of the bytes held (all of them when fewer are held).
  void release(std::size_t n) noexcept;
  // Gives back what is held beyond `n`.
  void shrink_to(std::size_t n) noexcept { release(n_ > n ? n_ - n : 0); }
  void reset() noexcept;

 private:
  std::vector<std::shared_ptr<ByteBudget>> budgets_;
  std::size_t n_ = 0;
};

// The credit that may be granted to remotes within `memory` bytes of memory: 3/4 of it.
// The bytes a remote sends are read into blocks that hold at most an eighth more than what
// arrived (read_message, stream_io.h), and every stream it opens has buffers of its own
// besides (its first read block, its receive buffer): two connections of one peer id with
// 100 streams each, sending the largest requests without ending them, made the node hold
// about 136 MiB above what it held before with 8/9 of 128 MiB granted, and about 3/4 keeps
// them within 128.
constexpr std::size_t credit_within(std::size_t memory) noexcept { return memory / 4 * 3; }

// The process-wide budgets of the peer stack: bytes that remotes may send on the streams
// they open (the credit that 256 MiB of memory leaves, 192 MiB), and bytes of messages held
// for writing (256 MiB).
inline constexpr std::size_t kProcessInboundMemory = 256 * 1024 * 1024;
inline constexpr std::size_t kProcessInboundBudget = credit_within(kProcessInboundMemory);
inline constexpr std::size_t kProcessWriteBudget = 256 * 1024 * 1024;
const std::shared_ptr<ByteBudget>& process_inbound_budget();
const std::shared_ptr<ByteBudget>& process_write_budget();

}  // namespace narvo::p2p
