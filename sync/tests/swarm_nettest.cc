// Two swarms of our own over TCP, Noise and Yamux on the loopback of a private network
// namespace: requests and answers, connection reuse, dial failures, the request timeout,
// the idle timeout and the per-connection stream limit.
#include "sync/src/p2p/swarm.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "sync/tests/support/swarm_node.h"

namespace narvo::p2p {
namespace {

using namespace test_support;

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
  // r3 shares the dial of r2, or, when that dial was refused before r3 was sent (nothing
  // listens: that takes microseconds), it dials once more.
  EXPECT_GE(b.count<Ev::OutgoingConnectionError>(), 1u);
  EXPECT_LE(b.count<Ev::OutgoingConnectionError>(), 2u);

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
  fast.request_timeout = 2s;
  Node a(rt.io, fast, Mode::Park), b(rt.io, fast);
  b.swarm->add_address(a.id(), a.listen());
  // Connected first: the request's time is not spent dialling, so it reaches the other side.
  ASSERT_TRUE(b.swarm->dial(a.id()));
  ASSERT_TRUE(b.wait_count<Ev::ConnectionEstablished>(1, 60s));
  const RequestId r = b.swarm->send_request(a.id(), Bytes{1});
  ASSERT_TRUE(b.wait_count<Ev::RequestFailed>(1, 60s));
  EXPECT_EQ(failure_for(b, r)->kind, OutboundFailure::Kind::Timeout);
  ASSERT_TRUE(a.wait_count<Ev::ResponseFailed>(1, 60s));
  EXPECT_EQ(a.all<Ev::ResponseFailed>()[0].failure.kind, InboundFailure::Kind::Timeout);
}

TEST(Swarm, IdleConnectionClosesAndALaterRequestDialsAgain) {
  Runtime rt;
  // Idle for a few seconds: on a loaded machine the first stream may come late after the
  // connection is up, and a connection without a stream for that long is closed.
  SwarmConfig fast;
  fast.idle_timeout = 5s;
  Node a(rt.io, fast), b(rt.io, fast);
  b.swarm->add_address(a.id(), a.listen());
  b.swarm->send_request(a.id(), Bytes{1});
  ASSERT_TRUE(b.wait_count<Ev::ResponseReceived>(1));
  ASSERT_TRUE(b.wait_count<Ev::ConnectionClosed>(1));
  EXPECT_EQ(b.all<Ev::ConnectionClosed>()[0].num_established, 0u);
  ASSERT_TRUE(a.wait_count<Ev::ConnectionClosed>(1));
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
  ASSERT_TRUE(b.wait_count<Ev::ResponseReceived>(60));
  EXPECT_EQ(b.count<Ev::RequestFailed>(), 0u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(response_for(b, ids[i])->size(), static_cast<std::size_t>(1000 + i * 300));
}

TEST(Swarm, InboundStreamsOverTheLimitAreRefused) {
  Runtime rt;
  SwarmConfig strict, generous;
  strict.max_concurrent_streams = 4;
  strict.request_timeout = 16s;  // the asking side gives up first: its failures are timeouts
  generous.request_timeout = 8s;
  // Small answers: the asking side reserves little for each and asks them all at once.
  generous.max_response_size = 1024 * 1024;
  Node a(rt.io, strict, Mode::Park), b(rt.io, generous);
  b.swarm->add_address(a.id(), a.listen());
  // Connected first: the requests' time is not spent dialling.
  ASSERT_TRUE(b.swarm->dial(a.id()));
  ASSERT_TRUE(b.wait_count<Ev::ConnectionEstablished>(1));
  for (int i = 0; i < 20; ++i) b.swarm->send_request(a.id(), Bytes{static_cast<std::uint8_t>(i)});
  // Four are taken (and never answered); the other sixteen streams are reset at once, long
  // before the requests' own timeout.
  ASSERT_TRUE(b.wait_count<Ev::RequestFailed>(16));
  std::size_t io = 0;
  for (auto& f : b.all<Ev::RequestFailed>()) io += f.failure.kind == OutboundFailure::Kind::Io;
  EXPECT_EQ(io, 16u);
  ASSERT_TRUE(b.wait_count<Ev::RequestFailed>(20));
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
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  ASSERT_TRUE(b.wait_count<Ev::Expired>(1));
  auto d = b.all<Ev::Discovered>();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].peers, found);
  EXPECT_EQ(b.all<Ev::Expired>()[0].peers, found);
}

TEST(Swarm, ARequestWaitingForAStreamSlotTimesOutFromTheMomentItWasAsked) {
  Runtime rt;
  SwarmConfig cfg;
  cfg.max_concurrent_streams = 2;
  cfg.request_timeout = 6s;
  // The parked side holds each request until the asker resets it: its own timeout is three
  // times ours, so that a busy machine that runs the asker's timers late never lets the
  // parked side reset a stream first (the asker would see a reset, not its timeout). Its
  // stream limit is the default, so it never refuses the third. Only the asking side's
  // limit is under test.
  SwarmConfig parked;
  parked.request_timeout = 18s;
  Node a(rt.io, parked, Mode::Park), b(rt.io, cfg);
  b.swarm->add_address(a.id(), a.listen());
  for (int i = 0; i < 3; ++i) b.swarm->send_request(a.id(), Bytes{static_cast<std::uint8_t>(i)});
  // The third waited for a slot that the first two held until their own timeouts: it
  // still fails one request timeout after it was asked, not two (a margin of half a timeout
  // either way).
  ASSERT_TRUE(b.wait_count<Ev::RequestFailed>(3, 9s));
  for (auto& f : b.all<Ev::RequestFailed>()) EXPECT_EQ(f.failure.kind, OutboundFailure::Kind::Timeout) << f.failure.debug();
}

TEST(Swarm, StreamsOfBothDirectionsShareThePerConnectionLimit) {
  Runtime rt;
  SwarmConfig cfg;
  cfg.max_concurrent_streams = 4;
  cfg.request_timeout = 8s;
  // Small answers: each side reserves little for each and asks them all at once.
  cfg.max_response_size = 1024 * 1024;
  Node a(rt.io, cfg, Mode::Park), b(rt.io, cfg, Mode::Park);
  b.swarm->add_address(a.id(), a.listen());
  // Connected first: b's requests reach a long before their timeout, and the second below
  // lies well within it.
  ASSERT_TRUE(b.swarm->dial(a.id()));
  ASSERT_TRUE(b.wait_count<Ev::ConnectionEstablished>(1));
  for (int i = 0; i < 4; ++i) b.swarm->send_request(a.id(), Bytes{1});
  ASSERT_TRUE(eventually([&] { return a.inbound_requests() == 4; }));
  // The connection holds four streams: a's requests the other way wait for a slot
  // (until b's requests end, a little before their own timeout).
  a.swarm->send_request(b.id(), Bytes{2});
  a.swarm->send_request(b.id(), Bytes{3});
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(b.inbound_requests(), 0u);
  EXPECT_EQ(a.count<Ev::RequestFailed>(), 0u);
  ASSERT_TRUE(a.wait_count<Ev::RequestFailed>(2));
  for (auto& f : a.all<Ev::RequestFailed>()) EXPECT_EQ(f.failure.kind, OutboundFailure::Kind::Timeout);
}

}  // namespace
}  // namespace narvo::p2p
