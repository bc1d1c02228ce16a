// EventPump: the lock, the wake-ups and the end of a test node's event pump, the coroutine
// that takes a swarm's events and records them in the node. The pump handles each event
// with handle() (under the lock, then every waiter is woken) and calls end() when the
// event stream is over; the test thread waits for what it expects with wait_for().
//
// The pump reads and writes its node's members, so the node's destructor closes the swarm
// and calls wait_end() before they go: it waits however slow the machine is, and reports a
// failure when the pump took more than 60 s to end.
//
// make_test_swarm() makes the swarm of such a node with a fresh key pair.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>

#include "sync/src/p2p/swarm.h"
#include "tests/support/eventually.h"

namespace narvo::testing {

class EventPump {
 public:
  EventPump() = default;
  EventPump(const EventPump&) = delete;
  EventPump& operator=(const EventPump&) = delete;

  // Runs `f` under the lock, then wakes every waiter (the node is alive while events come).
  template <class F>
  void handle(F&& f) {
    {
      std::lock_guard lk(mu_);
      std::forward<F>(f)();
    }
    cv_.notify_all();
  }

  // The event stream is over. The waiter of wait_end() may destroy this object as soon as
  // the lock is released, so the wake-up is given under the lock and nothing of this object
  // is touched after it.
  void end() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  // Waits (up to `t`) until `pred`, called under the lock, holds.
  template <class P>
  bool wait_for(P pred, std::chrono::milliseconds t) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return pred(); });
  }

  // Waits until end() ran.
  void wait_end() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(60), [&] { return ended_; })) {
      ADD_FAILURE() << "the event pump did not end within 60 s of close()";
      cv_.wait(lk, [&] { return ended_; });
    }
  }

  // The lock that handle() holds, for readers of what the pump records.
  std::mutex& mutex() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// The events a test node's pump records, in order, with the pump that guards them.
// `Recorded` is a std::variant of the event kinds kept.
template <class Recorded>
class EventRecord {
 public:
  // Runs `f(events)` under the pump's lock, then wakes every waiter.
  template <class F>
  void handle(F&& f) {
    pump.handle([&] { std::forward<F>(f)(events_); });
  }

  // Waits (up to `t`) until `pred(events)`, called under the lock, holds.
  template <class P>
  bool wait_for(P pred, std::chrono::milliseconds t) {
    return pump.wait_for([&] { return pred(std::as_const(events_)); }, t);
  }

  // Every recorded event of kind E so far.
  template <class E>
  std::vector<E> all() {
    std::lock_guard lk(pump.mutex());
    std::vector<E> out;
    for (auto& e : events_)
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }

  // Waits until `n` events of kind E were recorded.
  template <class E>
  bool wait_count(std::size_t n, std::chrono::milliseconds t) {
    return wait_for(
        [&](const auto& events) {
          std::size_t k = 0;
          for (auto& e : events) k += std::holds_alternative<E>(e);
          return k >= n;
        },
        t);
  }

  // Waits for the first event of kind E; nullopt when none came within `t`.
  template <class E>
  std::optional<E> first(std::chrono::milliseconds t) {
    std::optional<E> out;
    wait_for(
        [&](const auto& events) {
          for (auto& e : events)
            if (auto* x = std::get_if<E>(&e)) {
              out = *x;
              return true;
            }
          return false;
        },
        t);
    return out;
  }

  EventPump pump;

 private:
  std::vector<Recorded> events_;  // guarded by pump.mutex()
};

// A swarm with a fresh key pair over TCP, Noise and Yamux. Its handshakes may take as long
// as a test waits for anything (a loaded machine under ThreadSanitizer is slow at them).
template <class Codec>
std::shared_ptr<p2p::Swarm<Codec>> make_test_swarm(asio::io_context& io, p2p::SwarmConfig cfg = {}) {
  p2p::Keypair kp = p2p::Keypair::generate();
  const p2p::PeerId peer = p2p::PeerId::from_public_key(kp.public_key());
  return p2p::Swarm<Codec>::create(io.get_executor(), peer, p2p::noise_transport(std::move(kp), narvo::test::kPatience),
                                   Codec{}, std::move(cfg));
}

}  // namespace narvo::testing
