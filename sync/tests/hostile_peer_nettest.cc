// A node against hostile peers that follow the protocol, over TCP, Noise and Yamux on the
// loopback of a private network namespace: a peer that floods pings and never reads, one
// that asks for many large answers and never reads, one that sends nearly 64 MiB on each
// of 100 streams, one that opens several connections, and one that answers the node's
// own requests with answers larger than any the node reads. In each, what the node holds
// stays within its budgets (read from the budgets' own counters, and from what the peer
// managed to send), another peer is still served, and everything is released once the
// peer is gone.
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
    return eventually([&] { return in->used() == 0 && write->used() == 0; });
  }
};

// Timeouts of several seconds: what a hostile peer holds is released by them within a
// test, and they leave an honest exchange on a loaded machine time enough.
SwarmConfig guarded(Budgets& b) {
  SwarmConfig c;
  c.request_timeout = 10s;
  c.peer_inbound_budget = kPeerBudget;
  c.peer_write_budget = kPeerBudget;
  c.process_inbound_budget = b.in;
  c.process_write_budget = b.write;
  c.yamux.write_timeout = 10s;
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
  EXPECT_TRUE(other.wait_count<Ev::ResponseReceived>(before + 1)) << "another peer was not served";
  for (auto& f : other.all<Ev::RequestFailed>()) ADD_FAILURE() << "another peer's request failed: " << f.failure.debug();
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
  while (rounds < 1000 && !ended() && bad->send(batch)) ++rounds;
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
  SwarmConfig cfg = guarded(budgets);
  // The other peer's answer is as large: its exchange has time enough on a loaded machine.
  cfg.request_timeout = 20s;
  Node node(rt.io, cfg, Mode::Sized, kAnswer), other(rt.io);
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
  ASSERT_TRUE(eventually([&] { return node.answers_in_progress() >= kMaxPendingAnswers; }));
  std::this_thread::sleep_for(500ms);
  // The answers it does not read stop the node from taking on more of its requests (as
  // each of them times out, the next one takes its place).
  EXPECT_EQ(node.peak_answers_in_progress(), kMaxPendingAnswers);
  expect_served(node, other, addr);
  // Its requests time out; what their answers held is released while it stays connected.
  EXPECT_TRUE(eventually([&] { return budgets.write->used() == 0; }));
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
  ASSERT_TRUE(eventually([&] { return ended == 100; }));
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
  SwarmConfig cfg = guarded(budgets);
  cfg.request_timeout = 120s;  // the streams end when the peer goes, not by their timeout
  Node node(rt.io, cfg);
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
    EXPECT_TRUE(extra->closed_by_node(kPatience));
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
  // 600 MiB offered: the node takes what the peer's budget and the streams' initial
  // windows allow, and then gives no more credit.
  EXPECT_TRUE(eventually([&] { return budgets.peak_in.load() > kPeerBudget / 2; }, 120s)) << "the load did not reach the node";
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(budgets.peak_in.load(), kPeerBudget + 20 * 256 * 1024 + 256 * 1024);
  kept.clear();
  EXPECT_TRUE(eventually([&] { return ended == 20; }));
  EXPECT_TRUE(eventually([&] { return node.swarm->connection_count() == 0; }));
  EXPECT_TRUE(budgets.released());
}

TEST(HostilePeer, PeerThatAnswersWithHugeAnswersGetsOneBudgetOfCreditAtMost) {
  // The peer answers each of the node's requests with 64 MiB, more than the node reads of
  // one answer (here its peer budget, 32 MiB). What the node holds of its answers is what
  // the node gave it credit for.
  struct Case {
    const char* name;
    std::size_t piece;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {"all at once", kMiB, 0ms},
      {"slowly", 64 * 1024, 2ms},
  };
  constexpr std::size_t kRequests = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    Budgets budgets;
    SwarmConfig cfg = guarded(budgets);
    cfg.request_timeout = 60s;  // the requests end when the peer goes, not by their timeout
    Node node(rt.io, cfg), other(rt.io);
    const Multiaddr addr = node.listen();
    const Multiaddr other_addr = other.listen();
    const Keypair kp = Keypair::generate();
    auto bad = HostilePeer::connect(rt.io, addr, kp);
    ASSERT_TRUE(bad);
    auto stats = bad->answer(std::string(kProtocol), 64 * kMiB, c.piece, c.pause);
    ASSERT_TRUE(eventually([&] { return node.swarm->is_connected(id_of(kp)); }));
    std::vector<RequestId> asked;
    for (std::size_t i = 0; i < kRequests; ++i) asked.push_back(node.swarm->send_request(id_of(kp), Bytes{'x'}));

    // One answer gets all the credit that an answer may have, and then waits; the others
    // wait for its budget and are not even asked on the wire.
    ASSERT_TRUE(eventually([&] { return stats->sent + c.piece > kPeerBudget; }, 120s)) << stats->sent;
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(stats->sent.load(), kPeerBudget);
    EXPECT_EQ(stats->requests.load(), 1u);
    EXPECT_LE(budgets.peak_in.load(), kPeerBudget);

    // Meanwhile the node asks another peer and is answered, and serves it.
    node.swarm->add_address(other.id(), other_addr);
    const RequestId fine = node.swarm->send_request(other.id(), Bytes{1, 2, 3});
    EXPECT_TRUE(eventually([&] { return response_for(node, fine).has_value(); })) << "another peer was not asked";
    expect_served(node, other, addr);

    // The peer goes: every request to it fails as a closed connection, and what its answer
    // held is released.
    bad.reset();
    EXPECT_TRUE(eventually(
        [&] {
          std::size_t n = 0;
          for (auto id : asked) n += failure_for(node, id).has_value();
          return n == kRequests;
        }));
    for (auto id : asked) {
      auto f = failure_for(node, id);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->kind, OutboundFailure::Kind::ConnectionClosed) << f->debug();
    }
    EXPECT_TRUE(budgets.released());
  }
}

}  // namespace
}  // namespace narvo::p2p
