// The queues between the daemon side and the network task.
//
// channel<T>(capacity): a bounded first-in-first-out queue with any number of senders and
// one receiver.
//   - Sender::send waits while `capacity` messages are queued; it fails (false, the message
//     dropped) only when the receiver is gone.
//   - Receiver::receive returns the next message, and nothing once every sender is gone
//     and the queue is empty.
//   - Either end going away closes the queue from its side: the last Sender dropped lets
//     the receiver drain what is queued and then see the end; the Receiver dropped (or
//     closed) makes every later send fail at once, and the messages still queued are
//     dropped with the queue.
//
// oneshot<T>(): a channel for one reply. The sender delivers at most once and never waits;
// dropping it unsent, or the receiver being gone, makes the other side see the end.
//
// Threading: every member may be called from any thread; a waiting coroutine is resumed
// on its own executor. Senders are copyable (each copy counts as one sender); receivers
// and one-shot ends are move-only.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "sync/src/p2p/queue.h"

namespace narvo::sync {

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : shared_(o.shared_) {
    if (shared_) shared_->senders.fetch_add(1);
  }
  Sender(Sender&& o) noexcept : shared_(std::move(o.shared_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(shared_, o.shared_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room; false when the receiver is gone.
  asio::awaitable<bool> send(T message) const { return shared_->queue.send(std::move(message)); }
  // Queues without waiting; false when full or the receiver is gone (`message` kept).
  bool try_send(T& message) const { return shared_->queue.try_send(message); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  struct Shared {
    explicit Shared(std::size_t capacity) : queue(capacity) {}
    p2p::AsyncQueue<T> queue;
    std::atomic<std::size_t> senders{1};
  };
  explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  void release() {
    if (shared_ && shared_->senders.fetch_sub(1) == 1) shared_->queue.close();
    shared_.reset();
  }
  friend class Receiver<T>;

  std::shared_ptr<Shared> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      shared_ = std::move(o.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next message; nullopt once every sender is gone and nothing is queued (or after
  // close(), once what was queued before it has been taken).
  asio::awaitable<std::optional<T>> receive() { return shared_->queue.receive(); }
  std::optional<T> try_receive() { return shared_->queue.try_receive(); }
  std::size_t size() const { return shared_->queue.size(); }

  // Refuses every further send; what is queued stays readable.
  void close() {
    if (shared_) shared_->queue.close();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  using Shared = typename Sender<T>::Shared;
  explicit Receiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}

  std::shared_ptr<Shared> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto shared = std::make_shared<typename Sender<T>::Shared>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

template <class T>
class OneshotReceiver;

// The sending end of a one-shot channel: it delivers once, never waits, and closes the
// channel when dropped unsent.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      if (q_) q_->close();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  ~OneshotSender() {
    if (q_) q_->close();
  }
  // False when the receiver is gone (or this sender already sent).
  bool send(T value) {
    if (!q_) return false;
    auto q = std::move(q_);
    const bool ok = q->try_send(value);
    q->close();
    return ok;
  }
  // False once the value was sent or the receiver is gone.
  bool is_open() const { return q_ && !q_->is_closed(); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<p2p::AsyncQueue<T>> q) : q_(std::move(q)) {}
  std::shared_ptr<p2p::AsyncQueue<T>> q_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      if (q_) q_->close();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  ~OneshotReceiver() {
    if (q_) q_->close();
  }

  // The value, or nullopt when the sender was dropped without sending.
  asio::awaitable<std::optional<T>> receive() { return q_->receive(); }
  std::optional<T> try_receive() { return q_->try_receive(); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<p2p::AsyncQueue<T>> q) : q_(std::move(q)) {}
  std::shared_ptr<p2p::AsyncQueue<T>> q_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto q = std::make_shared<p2p::AsyncQueue<T>>(1);
  return {OneshotSender<T>(q), OneshotReceiver<T>(q)};
}

}  // namespace narvo::sync
