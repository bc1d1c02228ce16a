// ResultSlot: the one-shot cell between a job and the thread that queued it.
//
// `make_result_slot<T>()` gives the two handles of a fresh cell: the ResultFiller moves into
// the job, the ResultWaiter stays with the caller; the cell is freed when both are gone.
// The cell goes from empty to filled exactly once: by `fill` (item present) or by the
// destruction of a filler that never filled it (item absent, so a job that died without a
// value cannot leave its waiter blocked forever). `wait` blocks until then and takes the
// item out.
//
// Fields of the cell (`filled`, `item`, `waker`) are touched only under its mutex; its
// condition variable is notified after the mutex is released. The waker is the wake-up
// hook of an asynchronous waiter (`poll`); it is called, once, under the mutex, so it must
// only schedule work, never take locks of its own.
//
// Threads: each handle belongs to one thread at a time; the two handles may live on
// different threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vosk {

namespace detail {
template <class T>
struct ResultCell {
  std::mutex mu;
  std::condition_variable cv;
  bool filled = false;             // guarded by mu
  std::optional<T> item;           // guarded by mu
  std::function<void()> waker;     // guarded by mu; empty when no async waiter

  // Marks the cell filled with `value` (or with nothing) and wakes every waiter.
  void complete(std::optional<T> value) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (filled) return;
      if (waker) std::exchange(waker, nullptr)();
      item = std::move(value);
      filled = true;
    }
    cv.notify_all();
  }
};
}  // namespace detail

template <class T>
class ResultFiller {
 public:
  explicit ResultFiller(std::shared_ptr<detail::ResultCell<T>> cell) : cell_(std::move(cell)) {}
  ResultFiller(ResultFiller&&) noexcept = default;
  ResultFiller& operator=(ResultFiller&& o) noexcept {
    if (this != &o) {
      abandon();
      cell_ = std::move(o.cell_);
    }
    return *this;
  }
  ResultFiller(const ResultFiller&) = delete;
  ResultFiller& operator=(const ResultFiller&) = delete;
  ~ResultFiller() { abandon(); }

  // Stores the item and wakes the waiter. Consumes the filler.
  void fill(T item) && {
    auto cell = std::move(cell_);
    cell->complete(std::optional<T>(std::move(item)));
  }

 private:
  void abandon() {
    if (cell_) std::exchange(cell_, nullptr)->complete(std::nullopt);
  }
  std::shared_ptr<detail::ResultCell<T>> cell_;
};

template <class T>
class ResultWaiter {
 public:
  explicit ResultWaiter(std::shared_ptr<detail::ResultCell<T>> cell) : cell_(std::move(cell)) {}
  ResultWaiter(ResultWaiter&&) noexcept = default;
  ResultWaiter& operator=(ResultWaiter&&) noexcept = default;
  ResultWaiter(const ResultWaiter&) = delete;
  ResultWaiter& operator=(const ResultWaiter&) = delete;

  // Blocks with no deadline until the cell is filled, then takes the item out: empty when
  // the filler was dropped unfilled. Consumes the waiter.
  std::optional<T> wait() && {
    auto cell = std::move(cell_);
    std::unique_lock<std::mutex> g(cell->mu);
    cell->cv.wait(g, [&] { return cell->filled; });
    return std::exchange(cell->item, std::nullopt);
  }

  // Non-blocking form for an asynchronous waiter: true when the cell is filled (then `wait`
  // returns at once); otherwise `waker` is kept (replacing an earlier one) and called once
  // when the cell is filled.
  bool poll(std::function<void()> waker) {
    std::lock_guard<std::mutex> g(cell_->mu);
    if (cell_->filled) return true;
    cell_->waker = std::move(waker);
    return false;
  }

 private:
  std::shared_ptr<detail::ResultCell<T>> cell_;
};

template <class T>
struct ResultSlot {
  ResultFiller<T> filler;
  ResultWaiter<T> waiter;
};

// A fresh empty cell and its two handles.
template <class T>
ResultSlot<T> make_result_slot() {
  auto cell = std::make_shared<detail::ResultCell<T>>();
  return ResultSlot<T>{ResultFiller<T>(cell), ResultWaiter<T>(cell)};
}

}  // namespace vosk
