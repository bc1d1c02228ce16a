// Swarms of our own for network tests: a Node is one swarm over TCP, Noise and Yamux
// with a coroutine that takes its events; inbound requests are answered with the request
// reversed, with a fixed-size answer, or parked unanswered, and everything else is
// recorded. Runtime runs the swarms' executor on four threads.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <thread>

#include "sync/src/p2p/bytes_codec.h"
#include "sync/src/p2p/swarm.h"
#include "sync/tests/support/event_pump.h"
#include "sync/tests/support/test_runtime.h"
#include "tests/support/eventually.h"

namespace narvo::p2p::test_support {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using TestSwarm = Swarm<BytesCodec>;
using Ev = TestSwarm::Events;

enum class Mode { Reverse, Park, Sized };

class Node {
 public:
  // Mode::Sized answers every request with `answer_size` bytes.
  Node(asio::io_context& io, SwarmConfig cfg = {}, Mode mode = Mode::Reverse, std::size_t answer_size = 0)
      : swarm(narvo::testing::make_test_swarm<BytesCodec>(io, std::move(cfg))), mode_(mode), answer_size_(answer_size) {
    asio::co_spawn(asio::make_strand(io), pump(), asio::detached);
  }
  ~Node() {
    swarm->close();
    record_.pump.wait_end();
    parked_.clear();
  }

  const PeerId& id() const { return swarm->local_peer_id(); }

  Multiaddr listen(std::string_view on = "/ip4/127.0.0.1/tcp/0") {
    auto r = swarm->listen(*Multiaddr::parse(on));
    EXPECT_TRUE(r.has_value());
    auto l = record_.first<Ev::NewListenAddr>(narvo::test::kPatience);
    EXPECT_TRUE(l.has_value());
    Multiaddr a = l ? l->address : Multiaddr();
    return a.with(Multiaddr::p2p(id()));
  }

  // Waits (up to `t`) until `pred` holds over the recorded events. `pred` runs under the
  // pump's lock, so it must not call all(), count() or response_for() (they take the lock
  // again and the thread waits for itself); wait for those with eventually().
  template <class P>
  bool wait_for(P pred, std::chrono::milliseconds t = narvo::test::kPatience) {
    return record_.wait_for([&](const auto&) { return pred(); }, t);
  }
  template <class E>
  std::vector<E> all() {
    return record_.all<E>();
  }
  template <class E>
  std::size_t count() {
    return all<E>().size();
  }
  template <class E>
  bool wait_count(std::size_t n, std::chrono::milliseconds t = narvo::test::kPatience) {
    return record_.wait_count<E>(n, t);
  }

  // Inbound requests handed to this node so far.
  std::size_t inbound_requests() {
    std::lock_guard lk(record_.pump.mutex());
    return inbound_requests_;
  }
  // Answers in progress: requests handed to this node whose outcome (sent or failed) has
  // not been reported yet, now and at most so far.
  std::size_t answers_in_progress() {
    std::lock_guard lk(record_.pump.mutex());
    return inbound_requests_ - answers_ended_;
  }
  std::size_t peak_answers_in_progress() {
    std::lock_guard lk(record_.pump.mutex());
    return peak_answers_;
  }

  std::shared_ptr<TestSwarm> swarm;

 private:
  // Inbound requests are not recorded as themselves (the channel is move-only).
  using Recorded = std::variant<Ev::ConnectionEstablished, Ev::ConnectionClosed, Ev::NewListenAddr,
                                Ev::OutgoingConnectionError, Ev::ResponseReceived, Ev::RequestFailed, Ev::ResponseFailed,
                                Ev::Discovered, Ev::Expired>;

  asio::awaitable<void> pump() {
    auto s = swarm;
    while (auto ev = co_await s->next_event()) {
      record_.handle([&](auto& events) {
        std::visit(
            [&](auto& e) {
              using E = std::decay_t<decltype(e)>;
              if constexpr (std::is_same_v<E, Ev::ResponseSent> || std::is_same_v<E, Ev::ResponseFailed>) ++answers_ended_;
              if constexpr (std::is_same_v<E, Ev::InboundRequest>) {
                ++inbound_requests_;
                peak_answers_ = std::max(peak_answers_, inbound_requests_ - answers_ended_);
                if (mode_ == Mode::Sized)
                  s->send_response(std::move(e.channel), Bytes(answer_size_, 0x61));
                else if (mode_ == Mode::Reverse)
                  s->send_response(std::move(e.channel), Bytes(e.request.rbegin(), e.request.rend()));
                else
                  parked_.push_back(std::move(e.channel));
              } else if constexpr (std::is_constructible_v<Recorded, E>) {
                events.push_back(std::move(e));
              }
            },
            *ev);
      });
    }
    record_.pump.end();
  }

  Mode mode_;
  std::size_t answer_size_;
  narvo::testing::EventRecord<Recorded> record_;
  // Guarded by record_.pump.mutex().
  std::size_t inbound_requests_ = 0;
  std::size_t answers_ended_ = 0;
  std::size_t peak_answers_ = 0;
  std::vector<ResponseChannel<Bytes>> parked_;
};

using narvo::testing::Runtime;

using narvo::test::eventually;
using narvo::test::kPatience;

inline std::optional<Bytes> response_for(Node& n, RequestId id) {
  for (auto& r : n.all<Ev::ResponseReceived>())
    if (r.request_id == id) return r.response;
  return std::nullopt;
}
inline std::optional<OutboundFailure> failure_for(Node& n, RequestId id) {
  for (auto& r : n.all<Ev::RequestFailed>())
    if (r.request_id == id) return r.failure;
  return std::nullopt;
}

}  // namespace narvo::p2p::test_support
