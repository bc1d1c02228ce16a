// A node against hostile peers that follow the protocol, over TCP, Noise and Yamux on the
// loopback of a private network namespace: a peer that floods pings and never reads, one
// that asks for many large answers and never reads, one that sends nearly 64 MiB on each
// of 100 streams, and one that opens several connections. In each, what the node holds
// stays within its budgets (read from the budgets' own counters), another peer is still
// served, and everything is released once the peer is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sync/src/p2p/multistream.h"
#include "sync/tests/support/hostile_peer.h"
#include "sync/tests/support/swarm_node.h"

namespace narvo::p2p {
namespace {

using namespace test_support;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kPeerBudget = 32 * kMiB;
constexpr std::string_view kProtocol = "/narvo/sync/1.0.0";

// The node's process-wide budgets, its own so that the other swarms of the test process
// do not count, and a sampler of their peaks.
struct Budgets {
  std::shared_ptr<ByteBudget> in = std::make_shared<ByteBudget>(2 * kPeerBudget);
  std::shared_ptr<ByteBudget> write = std::make_shared<ByteBudget>(2 * kPeerBudget);
  std::atomic<std::size_t> peak_in{0}, peak_write{0};
  std::atomic<bool> stop{false};
  std::thread sampler{[this] {
    while (!stop) {
      peak_in = std::max(peak_in.load(), in->used());
      peak_write = std::max(peak_write.load(), write->used());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }};
  ~Budgets() {
    stop = true;
    sampler.join();
  }
  bool released() {
    return eventually([&] { return in->used() == 0 && write->used() == 0; }, 15s);
  }
};

SwarmConfig guarded(Budgets& b) {
  SwarmConfig c;
  c.request_timeout = 3s;
  c.peer_inbound_budget = kPeerBudget;
  c.peer_write_budget = kPeerBudget;
  c.process_inbound_budget = b.in;
  c.process_write_budget = b.write;
  c.yamux.write_timeout = 2s;
  return c;
}

PeerId id_of(const Keypair& kp) { return PeerId::from_public_key(kp.public_key()); }

bool closed_with(Node& n, const PeerId& peer, std::initializer_list<YamuxErrc> causes) {
  for (auto& c : n.all<Ev::ConnectionClosed>())
    if (c.peer == peer)
      for (auto e : causes)
        if (c.cause == e) return true;
  return false;
}

// Another peer asks the node once and gets its answer.
void expect_served(Node& node, Node& other, const Multiaddr& addr) {
  other.swarm->add_address(node.id(), addr);
  const std::size_t before = other.count<Ev::ResponseReceived>();
  other.swarm->send_request(node.id(), Bytes{1, 2, 3});
  EXPECT_TRUE(other.wait_count<Ev::ResponseReceived>(before + 1, 10s)) << "another peer was not served";
}

TEST(HostilePeer, PingFloodThatNeverReadsEndsItsSession) {
  Runtime rt;
  Budgets budgets;
  Node node(rt.io, guarded(budgets)), other(rt.io);
  const Multiaddr addr = node.listen();
  const Keypair kp = Keypair::generate();
  auto bad = HostilePeer::connect(rt.io, addr, kp);
  ASSERT_TRUE(bad);
  std::vector<std::uint8_t> batch;
  for (std::uint32_t i = 0; i < 10000; ++i) {
    auto f = HostilePeer::frame(HostilePeer::kPing, HostilePeer::kSyn, 0, i);
    batch.insert(batch.end(), f.begin(), f.end());
  }
  const auto ended = [&] { return closed_with(node, id_of(kp), {YamuxErrc::flood, YamuxErrc::write_timeout}); };
  int rounds = 0;
  while (rounds < 1000 && !ended() && bad->send(batch, 5s)) ++rounds;
  EXPECT_LT(rounds, 1000) << "10 M pings and the session still open";
  ASSERT_TRUE(eventually(ended));
  expect_served(node, other, addr);
  bad.reset();
  EXPECT_TRUE(budgets.released());
}

TEST(HostilePeer, PeerThatAsksForManyAnswersAndNeverReadsHoldsAFewOfThem) {
  constexpr std::size_t kAnswer = 8 * kMiB;
  Runtime rt;
  Budgets budgets;
  Node node(rt.io, guarded(budgets), Mode::Sized, kAnswer), other(rt.io);
  const Multiaddr addr = node.listen();
  auto bad = HostilePeer::connect(rt.io, addr, Keypair::generate());
  ASSERT_TRUE(bad);
  std::vector<std::uint8_t> frames;
  const std::uint8_t request[] = {'x'};
  for (std::uint32_t i = 0; i < 100; ++i) {
    auto f = HostilePeer::request_frames(2 * i + 1, std::string(kProtocol), request);
    frames.insert(frames.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(bad->send(frames));
  ASSERT_TRUE(eventually([&] { return node.inbound_requests() >= kMaxPendingAnswers; }));
  std::this_thread::sleep_for(500ms);
  // The answers it does not read stop the node from taking on more of its requests.
  EXPECT_EQ(node.inbound_requests(), kMaxPendingAnswers);
  expect_served(node, other, addr);
  // Its requests time out; what their answers held is released while it stays connected.
  EXPECT_TRUE(eventually([&] { return budgets.write->used() == 0; }, 10s));
  EXPECT_LE(budgets.peak_write.load(), kMaxPendingAnswers * kAnswer + kAnswer);  // + the other peer's answer
  bad.reset();
  EXPECT_TRUE(budgets.released());
}

TEST(HostilePeer, HundredStreamsOfNearly64MiBWaitWithinTheBudget) {
  Runtime rt;
  Budgets budgets;
  Node node(rt.io, guarded(budgets)), other(rt.io);
  const Multiaddr addr = node.listen();
  auto bad = HostilePeer::connect(rt.io, addr, Keypair::generate());
  ASSERT_TRUE(bad);
  auto session = bad->mux();
  auto big = std::make_shared<const std::vector<std::uint8_t>>(63 * kMiB, ' ');
  std::atomic<int> ended{0}, completed{0};
  for (int i = 0; i < 100; ++i) {
    asio::co_spawn(
        bad->executor(),
        [session, big, &ended, &completed]() -> asio::awaitable<void> {
          std::error_code ec;
          std::shared_ptr<ByteStream> st(session->open_stream(ec));
          if (st) {
            const std::string protos[1] = {std::string(kProtocol)};
            auto agreed = co_await multistream::select_outbound(*st, protos);
            if (agreed) {
              co_await st->write_all(*big, ec);
              if (!ec) ++completed;
            }
          }
          ++ended;
        },
        asio::detached);
  }
  expect_served(node, other, addr);
  // The node's request timeout resets the streams it could not give credit to.
  ASSERT_TRUE(eventually([&] { return ended == 100; }, 20s));
  EXPECT_EQ(completed.load(), 0);
  EXPECT_GT(budgets.peak_in.load(), kPeerBudget / 2) << "the load did not reach the node";
  // The budget, and the initial windows the protocol grants every stream.
  EXPECT_LE(budgets.peak_in.load(), kPeerBudget + 100 * 256 * 1024 + 256 * 1024);
  EXPECT_TRUE(budgets.released());
  bad.reset();
  EXPECT_TRUE(eventually([&] { return node.swarm->connection_count() == 1; }));
}

TEST(HostilePeer, ConnectionsOfOnePeerAreLimitedAndShareItsBudget) {
  Runtime rt;
  Budgets budgets;
  Node node(rt.io, guarded(budgets));
  const Multiaddr addr = node.listen();
  const Keypair kp = Keypair::generate();
  std::vector<std::unique_ptr<HostilePeer>> kept;
  for (std::size_t i = 0; i < kMaxConnectionsPerPeer; ++i) {
    kept.push_back(HostilePeer::connect(rt.io, addr, kp));
    ASSERT_TRUE(kept.back());
    ASSERT_TRUE(eventually([&] { return node.swarm->connection_count() == i + 1; }));
  }
  for (int i = 0; i < 2; ++i) {
    auto extra = HostilePeer::connect(rt.io, addr, kp);
    ASSERT_TRUE(extra);
    EXPECT_TRUE(extra->closed_by_node(5s));
  }
  EXPECT_EQ(node.swarm->connection_count(), kMaxConnectionsPerPeer);

  // Both connections send as much as they may: together they stay within one budget.
  auto big = std::make_shared<const std::vector<std::uint8_t>>(30 * kMiB, ' ');
  std::atomic<int> ended{0};
  for (auto& c : kept) {
    auto session = c->mux();
    for (int i = 0; i < 10; ++i)
      asio::co_spawn(
          c->executor(),
          [session, big, &ended]() -> asio::awaitable<void> {
            std::error_code ec;
            std::shared_ptr<ByteStream> st(session->open_stream(ec));
            if (st) {
              const std::string protos[1] = {std::string(kProtocol)};
              if (co_await multistream::select_outbound(*st, protos)) co_await st->write_all(*big, ec);
            }
            ++ended;
          },
          asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return ended == 20; }, 20s));
  EXPECT_GT(budgets.peak_in.load(), kPeerBudget / 2);
  EXPECT_LE(budgets.peak_in.load(), kPeerBudget + 20 * 256 * 1024 + 256 * 1024);
  kept.clear();
  EXPECT_TRUE(eventually([&] { return node.swarm->connection_count() == 0; }));
  EXPECT_TRUE(budgets.released());
}

}  // namespace
}  // namespace narvo::p2p
