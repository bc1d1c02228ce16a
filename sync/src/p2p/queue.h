// AsyncQueue<T>: a bounded first-in-first-out queue between coroutines on any executors
// and threads (many senders, any number of receivers).
//
// - send waits while `capacity` items are queued and fails (returns false) once the
//   queue is closed; try_send never waits.
// - receive returns the next item; after close() it still hands out every item queued
//   before the close, and only then returns nullopt. Closing never drops queued items.
// - close() may be called by either side, from any thread, any number of times.
//
// Threading: every member may be called from any thread. One mutex guards the items and
// the lists of waiters; a waiter is resumed by posting its completion to the executor of
// the coroutine that waits, never inline under the mutex. The queue must outlive its
// waiters: close() wakes them all, so an owner closes before it destroys the queue.
#pragma once

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace narvo::p2p {

template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;
  ~AsyncQueue() { close(); }

  // Waits for room; false when the queue is closed (the item is dropped).
  asio::awaitable<bool> send(T item) {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          wake_one(receivers_);
          co_return true;
        }
      }
      co_await wait(senders_, [this] { return closed_ || items_.size() < capacity_; });
    }
  }

  // Queues without waiting; false when full or closed (then `item` is left as it was).
  bool try_send(T& item) {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    wake_one(receivers_);
    return true;
  }

  // The next item; nullopt once the queue is closed and empty.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!items_.empty()) {
          std::optional<T> v(std::move(items_.front()));
          items_.pop_front();
          wake_one(senders_);
          co_return v;
        }
        if (closed_) co_return std::nullopt;
      }
      co_await wait(receivers_, [this] { return closed_ || !items_.empty(); });
    }
  }

  // An item if one is queued, without waiting.
  std::optional<T> try_receive() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    wake_one(senders_);
    return v;
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    while (!senders_.empty()) wake_one(senders_);
    while (!receivers_.empty()) wake_one(receivers_);
  }

  bool is_closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  using Waiters = std::deque<std::function<void()>>;

  // Suspends until woken; `ready` (checked under the mutex) avoids a lost wake-up between
  // the caller's check and the registration.
  template <class Ready>
  asio::awaitable<void> wait(Waiters& list, Ready ready) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &list, ready](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [h] {
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, [h] { (*h)(); });
          };
          std::lock_guard lk(mu_);
          if (ready())
            resume();
          else
            list.push_back(std::move(resume));
        },
        asio::use_awaitable);
  }

  // Called with the mutex held.
  static void wake_one(Waiters& list) {
    if (list.empty()) return;
    auto w = std::move(list.front());
    list.pop_front();
    w();
  }

  mutable std::mutex mu_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  Waiters senders_;
  Waiters receivers_;
};

}  // namespace narvo::p2p
