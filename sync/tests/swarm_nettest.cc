// Two swarms of our own over TCP, Noise and Yamux on the loopback of a private network
// namespace: requests and answers, connection reuse, dial failures, the request timeout,
// the idle timeout and the per-connection stream limit.
#include "sync/src/p2p/swarm.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/strand.hpp>

#include <condition_variable>
#include <thread>

#include "sync/src/p2p/bytes_codec.h"
#include "sync/tests/support/test_runtime.h"

namespace narvo::p2p {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using TestSwarm = Swarm<BytesCodec>;
using Ev = TestSwarm::Events;

enum class Mode { Reverse, Park };

// One swarm and a coroutine that takes its events: inbound requests are answered with the
// request reversed (or parked unanswered), everything else is recorded.
class Node {
 public:
  Node(asio::io_context& io, SwarmConfig cfg = {}, Mode mode = Mode::Reverse) : mode_(mode) {
    Keypair kp = Keypair::generate();
    peer_.emplace(PeerId::from_public_key(kp.public_key()));
    swarm = TestSwarm::create(io.get_executor(), *peer_, noise_transport(std::move(kp), 10s), BytesCodec{}, cfg);
    asio::co_spawn(asio::make_strand(io), pump(), asio::detached);
  }
  ~Node() {
    swarm->close();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return pump_done_; });
    parked_.clear();
  }

  const PeerId& id() const { return *peer_; }

  Multiaddr listen(std::string_view on = "/ip4/127.0.0.1/tcp/0") {
    auto r = swarm->listen(*Multiaddr::parse(on));
    EXPECT_TRUE(r.has_value());
    Multiaddr a;
    EXPECT_TRUE(wait_for([&] {
      for (auto& e : events_)
        if (auto* l = std::get_if<Ev::NewListenAddr>(&e)) {
          a = l->address;
          return true;
        }
      return false;
    }));
    return a.with(Multiaddr::p2p(id()));
  }

  // Waits (up to `t`) until `pred` holds over the recorded events.
  template <class P>
  bool wait_for(P pred, std::chrono::milliseconds t = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return pred(); });
  }
  template <class E>
  std::vector<E> all() {
    std::lock_guard lk(mu_);
    std::vector<E> out;
    for (auto& e : events_)
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
  template <class E>
  std::size_t count() {
    return all<E>().size();
  }
  template <class E>
  bool wait_count(std::size_t n, std::chrono::milliseconds t = 10s) {
    return wait_for(
        [&] {
          std::size_t k = 0;
          for (auto& e : events_) k += std::holds_alternative<E>(e);
          return k >= n;
        },
        t);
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
      std::lock_guard lk(mu_);
      std::visit(
          [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Ev::InboundRequest>) {
              if (mode_ == Mode::Reverse)
                s->send_response(std::move(e.channel), Bytes(e.request.rbegin(), e.request.rend()));
              else
                parked_.push_back(std::move(e.channel));
            } else if constexpr (std::is_constructible_v<Recorded, E>) {
              events_.push_back(std::move(e));
            }
          },
          *ev);
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    pump_done_ = true;
    cv_.notify_all();
  }

  Mode mode_;
  std::optional<PeerId> peer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> events_;
  std::vector<ResponseChannel<Bytes>> parked_;
  bool pump_done_ = false;
};

using narvo::testing::Runtime;

std::optional<Bytes> response_for(Node& n, RequestId id) {
  for (auto& r : n.all<Ev::ResponseReceived>())
    if (r.request_id == id) return r.response;
  return std::nullopt;
}
std::optional<OutboundFailure> failure_for(Node& n, RequestId id) {
  for (auto& r : n.all<Ev::RequestFailed>())
    if (r.request_id == id) return r.failure;
  return std::nullopt;
}

TEST(Swarm, RequestsDialOnceAndShareTheConnection) {
  Runtime rt;
  Node a(rt.io), b(rt.io);
  // On all IPv4 interfaces, as the node listens: the reported address is a reachable one.
  const Multiaddr addr = a.listen("/ip4/0.0.0.0/tcp/0");
  EXPECT_EQ(addr.to_string().rfind("/ip4/127.0.0.1/tcp/", 0), 0u) << addr.to_string();
  b.swarm->add_address(a.id(), addr);
  const RequestId r1 = b.swarm->send_request(a.id(), Bytes{1, 2, 3});
  const RequestId r2 = b.swarm->send_request(a.id(), Bytes{4, 5});
  ASSERT_TRUE(b.wait_count<Ev::ResponseReceived>(2));
  EXPECT_EQ(response_for(b, r1), (Bytes{3, 2, 1}));
  EXPECT_EQ(response_for(b, r2), (Bytes{5, 4}));
  auto est = b.all<Ev::ConnectionEstablished>();
  ASSERT_EQ(est.size(), 1u);
  EXPECT_EQ(est[0].peer, a.id());
  EXPECT_TRUE(est[0].dialer);
  ASSERT_TRUE(a.wait_count<Ev::ConnectionEstablished>(1));
  EXPECT_EQ(a.all<Ev::ConnectionEstablished>()[0].peer, b.id());
  EXPECT_FALSE(b.swarm->dial(a.id()));  // already connected

  // A request the other way goes over the same connection.
  const RequestId r3 = a.swarm->send_request(b.id(), Bytes{9, 8});
  ASSERT_TRUE(a.wait_count<Ev::ResponseReceived>(1));
  EXPECT_EQ(response_for(a, r3), (Bytes{8, 9}));
  EXPECT_EQ(a.count<Ev::ConnectionEstablished>(), 1u);
}

TEST(Swarm, DialFailuresFailTheWaitingRequests) {
  Runtime rt;
  Node b(rt.io);
  const PeerId nobody = PeerId::from_public_key(Keypair::generate().public_key());
  const RequestId r1 = b.swarm->send_request(nobody, Bytes{1});  // no address known
  ASSERT_TRUE(b.wait_count<Ev::RequestFailed>(1));
  EXPECT_EQ(failure_for(b, r1)->kind, OutboundFailure::Kind::DialFailure);

  // An address where nothing listens.
  b.swarm->add_address(nobody, *Multiaddr::parse("/ip4/127.0.0.1/tcp/9"));
  const RequestId r2 = b.swarm->send_request(nobody, Bytes{2});
  const RequestId r3 = b.swarm->send_request(nobody, Bytes{3});
  ASSERT_TRUE(b.wait_count<Ev::RequestFailed>(3));
  EXPECT_EQ(failure_for(b, r2)->debug(), "DialFailure");
  EXPECT_EQ(failure_for(b, r3)->kind, OutboundFailure::Kind::DialFailure);
  EXPECT_EQ(b.count<Ev::OutgoingConnectionError>(), 1u);

  // A listener with another identity than the one dialled.
  Node other(rt.io);
  const Multiaddr real = other.listen();
  b.swarm->add_address(nobody, real.without_peer_id());
  const RequestId r4 = b.swarm->send_request(nobody, Bytes{4});
  ASSERT_TRUE(b.wait_count<Ev::RequestFailed>(4));
  EXPECT_EQ(failure_for(b, r4)->kind, OutboundFailure::Kind::DialFailure);
}

TEST(Swarm, UnansweredRequestTimesOut) {
  Runtime rt;
  SwarmConfig fast;
  fast.request_timeout = 300ms;
  Node a(rt.io, fast, Mode::Park), b(rt.io, fast);
  b.swarm->add_address(a.id(), a.listen());
  const RequestId r = b.swarm->send_request(a.id(), Bytes{1});
  ASSERT_TRUE(b.wait_count<Ev::RequestFailed>(1));
  EXPECT_EQ(failure_for(b, r)->kind, OutboundFailure::Kind::Timeout);
  ASSERT_TRUE(a.wait_count<Ev::ResponseFailed>(1));
  EXPECT_EQ(a.all<Ev::ResponseFailed>()[0].failure.kind, InboundFailure::Kind::Timeout);
}

TEST(Swarm, IdleConnectionClosesAndALaterRequestDialsAgain) {
  Runtime rt;
  SwarmConfig fast;
  fast.idle_timeout = 300ms;
  Node a(rt.io, fast), b(rt.io, fast);
  b.swarm->add_address(a.id(), a.listen());
  b.swarm->send_request(a.id(), Bytes{1});
  ASSERT_TRUE(b.wait_count<Ev::ResponseReceived>(1));
  ASSERT_TRUE(b.wait_count<Ev::ConnectionClosed>(1, 5s));
  EXPECT_EQ(b.all<Ev::ConnectionClosed>()[0].num_established, 0u);
  ASSERT_TRUE(a.wait_count<Ev::ConnectionClosed>(1, 5s));
  EXPECT_FALSE(b.swarm->is_connected(a.id()));
  const RequestId again = b.swarm->send_request(a.id(), Bytes{7, 6});
  ASSERT_TRUE(b.wait_count<Ev::ResponseReceived>(2));
  EXPECT_EQ(response_for(b, again), (Bytes{6, 7}));
  EXPECT_EQ(b.count<Ev::ConnectionEstablished>(), 2u);
}

TEST(Swarm, ManyConcurrentRequestsBeyondTheStreamLimitAllComplete) {
  Runtime rt;
  SwarmConfig small;
  small.max_concurrent_streams = 8;
  Node a(rt.io, small), b(rt.io, small);
  b.swarm->add_address(a.id(), a.listen());
  std::vector<RequestId> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(b.swarm->send_request(a.id(), Bytes(1000 + i * 300, static_cast<std::uint8_t>(i))));
  ASSERT_TRUE(b.wait_count<Ev::ResponseReceived>(60, 20s));
  EXPECT_EQ(b.count<Ev::RequestFailed>(), 0u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(response_for(b, ids[i])->size(), static_cast<std::size_t>(1000 + i * 300));
}

TEST(Swarm, InboundStreamsOverTheLimitAreRefused) {
  Runtime rt;
  SwarmConfig strict, generous;
  strict.max_concurrent_streams = 4;
  strict.request_timeout = 4s;  // the asking side gives up first: its failures are timeouts
  generous.request_timeout = 1500ms;
  Node a(rt.io, strict, Mode::Park), b(rt.io, generous);
  b.swarm->add_address(a.id(), a.listen());
  for (int i = 0; i < 20; ++i) b.swarm->send_request(a.id(), Bytes{static_cast<std::uint8_t>(i)});
  // Four are taken (and never answered); the other sixteen streams are reset at once.
  ASSERT_TRUE(b.wait_count<Ev::RequestFailed>(16, 1200ms));
  std::size_t io = 0;
  for (auto& f : b.all<Ev::RequestFailed>()) io += f.failure.kind == OutboundFailure::Kind::Io;
  EXPECT_EQ(io, 16u);
  ASSERT_TRUE(b.wait_count<Ev::RequestFailed>(20, 5s));
  std::size_t timeouts = 0;
  for (auto& f : b.all<Ev::RequestFailed>()) timeouts += f.failure.kind == OutboundFailure::Kind::Timeout;
  EXPECT_EQ(timeouts, 4u);
}

TEST(Swarm, DiscoveryResultsEnterTheEventStreamInOrder) {
  Runtime rt;
  Node b(rt.io);
  const PeerId p1 = PeerId::from_public_key(Keypair::generate().public_key());
  const Multiaddr a1 = *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001");
  std::vector<std::pair<PeerId, Multiaddr>> found{{p1, a1}};
  auto done = asio::co_spawn(
      rt.io,
      [&]() -> asio::awaitable<void> {
        auto f = found;
        co_await b.swarm->inject_discovered(std::move(f));
        auto e = found;
        co_await b.swarm->inject_expired(std::move(e));
      },
      asio::use_future);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(b.wait_count<Ev::Expired>(1));
  auto d = b.all<Ev::Discovered>();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].peers, found);
  EXPECT_EQ(b.all<Ev::Expired>()[0].peers, found);
}

}  // namespace
}  // namespace narvo::p2p
