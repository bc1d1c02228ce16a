// Our swarm against the JavaScript libp2p peer (sync/tests/interop/mux_peer.mjs) over TCP,
// Noise and Yamux on the loopback of a private network namespace: it dials us and we
// answer, we dial it and it answers, unknown protocols, many streams at once and answers
// of several MiB that need many window updates, and eighty such answers asked at once,
// which our budgets let in a few at a time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <string>
#include <thread>

#include "core/src/sanitizers.h"
#include "sync/src/p2p/bytes_codec.h"
#include "sync/src/p2p/swarm.h"
#include "sync/tests/support/event_pump.h"
#include "sync/tests/support/js_peer.h"
#include "sync/tests/support/test_runtime.h"

extern char** environ;

namespace narvo::p2p {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using TestSwarm = Swarm<BytesCodec>;
using Ev = TestSwarm::Events;

// `node mux_peer.mjs ARGS...` with stdin held open (the peer stops when stdin closes).
class MuxPeer : public narvo::testing::JsPeer {
 public:
  explicit MuxPeer(std::vector<std::string> args) : JsPeer("mux_peer.mjs", args) {}

  // The JSON summary line of a dial (which the peer gives up after 120 s).
  nlohmann::json result() {
    auto line = read_line(3 * narvo::test::kPatience);
    if (!line) return nlohmann::json::object();
    return nlohmann::json::parse(*line, nullptr, false);
  }
};

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The address that a JS peer in listen mode prints; nullopt (with a failure) without one.
std::optional<Multiaddr> listen_address(MuxPeer& js) {
  auto line = js.read_line();
  if (!line) {
    ADD_FAILURE() << "the JS peer printed no address";
    return std::nullopt;
  }
  auto addr = Multiaddr::parse(*line);
  if (!addr || !addr->peer_id()) ADD_FAILURE() << "not an address with a peer id: " << *line;
  return addr && addr->peer_id() ? std::optional<Multiaddr>(*addr) : std::nullopt;
}

bool is_pattern(const Bytes& b) {
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b[i] != static_cast<std::uint8_t>(i * 31 + 7)) return false;
  return true;
}

// Our node: answers "size:N" with N pattern bytes, anything else reversed; records events.
// With `keep_bodies` false a response is recorded as its size and whether it is the
// pattern, not as its bytes.
class Node {
 public:
  explicit Node(asio::io_context& io, std::string protocol = "/narvo/sync/1.0.0", SwarmConfig cfg = {},
                bool keep_bodies = true)
      : keep_bodies_(keep_bodies) {
    cfg.protocol = std::move(protocol);
    swarm = narvo::testing::make_test_swarm<BytesCodec>(io, std::move(cfg));
    asio::co_spawn(asio::make_strand(io), pump(), asio::detached);
  }
  ~Node() {
    swarm->close();
    pump_.wait_end();
  }
  const PeerId& id() const { return swarm->local_peer_id(); }

  std::string listen() {
    EXPECT_TRUE(swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).has_value());
    pump_.wait_for([&] { return listen_.has_value(); }, narvo::test::kPatience);
    std::lock_guard lk(pump_.mutex());
    return listen_ ? listen_->with(Multiaddr::p2p(id())).to_string() : std::string();
  }
  std::size_t inbound_count() {
    std::lock_guard lk(pump_.mutex());
    return inbound_requests;
  }
  bool wait_responses(std::size_t n, std::chrono::milliseconds t = 2 * narvo::test::kPatience) {
    return pump_.wait_for([&] { return responses.size() + summaries.size() + failures.size() >= n; }, t);
  }

  std::shared_ptr<TestSwarm> swarm;
  // Guarded by the pump's lock (read after wait_* returned).
  std::map<RequestId, Bytes> responses;
  struct Summary {
    std::size_t size;
    bool pattern;
  };
  std::map<RequestId, Summary> summaries;  // without keep_bodies
  std::map<RequestId, OutboundFailure> failures;
  std::vector<Ev::ConnectionEstablished> established;
  std::size_t inbound_requests = 0;

 private:
  asio::awaitable<void> pump() {
    auto s = swarm;
    while (auto ev = co_await s->next_event()) {
      pump_.handle([&] {
        if (auto* r = std::get_if<Ev::InboundRequest>(&*ev)) {
          ++inbound_requests;
          const std::string t(r->request.begin(), r->request.end());
          if (t.rfind("size:", 0) == 0)
            s->send_response(std::move(r->channel), pattern(std::stoul(t.substr(5))));
          else
            s->send_response(std::move(r->channel), Bytes(r->request.rbegin(), r->request.rend()));
        } else if (auto* rr = std::get_if<Ev::ResponseReceived>(&*ev)) {
          if (keep_bodies_)
            responses[rr->request_id] = std::move(rr->response);
          else
            summaries[rr->request_id] = Summary{rr->response.size(), is_pattern(rr->response)};
        } else if (auto* rf = std::get_if<Ev::RequestFailed>(&*ev)) {
          failures.emplace(rf->request_id, rf->failure);
        } else if (auto* ce = std::get_if<Ev::ConnectionEstablished>(&*ev)) {
          established.push_back(*ce);
        } else if (auto* la = std::get_if<Ev::NewListenAddr>(&*ev)) {
          listen_ = la->address;
        }
      });
    }
    pump_.end();
  }

  const bool keep_bodies_;
  narvo::testing::EventPump pump_;
  std::optional<Multiaddr> listen_;  // guarded by the pump's lock
};

class InteropMux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = narvo::testing::JsPeer::missing(); !why.empty()) GTEST_FAIL() << why;
  }

 private:
  narvo::testing::Runtime rt_;

 protected:
  asio::io_context& io = rt_.io;
};

TEST_F(InteropMux, JsPeerDialsUsAndGetsOurAnswers) {
  Node us(io);
  const std::string addr = us.listen();
  {
    SCOPED_TRACE("one request");
    MuxPeer js({"dial", addr, "--size", "1000"});
    auto r = js.result();
    EXPECT_EQ(r.value("ok", -1), 1) << r.dump();
  }
  {
    SCOPED_TRACE("eighty streams at once on one connection");
    MuxPeer js({"dial", addr, "--count", "80", "--size", "20000"});
    auto r = js.result();
    EXPECT_EQ(r.value("ok", -1), 80) << r.dump();
  }
  {
    SCOPED_TRACE("an answer of 6 MiB, far beyond one window");
    MuxPeer js({"dial", addr, "--ask", std::to_string(6 * 1024 * 1024)});
    auto r = js.result();
    EXPECT_EQ(r.value("ok", -1), 1) << r.dump();
    EXPECT_EQ(r.value("bytes", 0), 6 * 1024 * 1024);
  }
  {
    SCOPED_TRACE("a protocol we do not speak");
    MuxPeer js({"dial", addr, "--protocol", "/unknown/1.0.0"});
    auto r = js.result();
    EXPECT_EQ(r.value("ok", -1), 0);
    EXPECT_EQ(r["failed"], nlohmann::json::array({"UnsupportedProtocolError"})) << r.dump();
  }
  EXPECT_EQ(us.inbound_count(), 1u + 80u + 1u);
}

TEST_F(InteropMux, WeDialTheJsPeerAndGetItsAnswers) {
  MuxPeer js({"listen"});
  auto addr = listen_address(js);
  ASSERT_TRUE(addr.has_value());
  const PeerId them = *addr->peer_id();

  Node us(io);
  us.swarm->add_address(them, *addr);
  const RequestId small = us.swarm->send_request(them, text("hello"));
  const RequestId big = us.swarm->send_request(them, text("size:" + std::to_string(9 * 1024 * 1024 + 5)));
  std::vector<RequestId> many;
  for (int i = 0; i < 60; ++i) many.push_back(us.swarm->send_request(them, pattern(3000 + i)));
  ASSERT_TRUE(us.wait_responses(62));
  EXPECT_TRUE(us.failures.empty()) << us.failures.begin()->second.debug();
  EXPECT_EQ(us.responses[small], text("olleh"));
  EXPECT_EQ(us.responses[big], pattern(9 * 1024 * 1024 + 5));
  for (int i = 0; i < 60; ++i) {
    Bytes want = pattern(3000 + i);
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(us.responses[many[i]], want);
  }
  ASSERT_EQ(us.established.size(), 1u);
  EXPECT_EQ(us.established[0].peer, them);
  EXPECT_TRUE(us.established[0].dialer);

  // A second node of ours that asks for a protocol the JS peer does not serve.
  Node other(io, "/narvo/none/1.0.0");
  other.swarm->add_address(them, *addr);
  const RequestId refused = other.swarm->send_request(them, text("x"));
  ASSERT_TRUE(other.wait_responses(1));
  ASSERT_EQ(other.failures.count(refused), 1u);
  EXPECT_EQ(other.failures.at(refused).kind, OutboundFailure::Kind::UnsupportedProtocols);
}

TEST_F(InteropMux, AnswersOf16MiBAskedAtOnceFarBeyondThePeersBudgetAllArrive) {
  // Every answer is reserved its most from the budgets while it is read: the answers in
  // progress together stay within the peer's budget, and none waits on another.
  constexpr std::size_t kAnswer = 16 * 1024 * 1024;
#ifdef NARVO_THREAD_SANITIZER
  constexpr int kRequests = 10;  // still 1.25 times the peer's budget, at a pace the race detector can carry
#else
  constexpr int kRequests = 80;
#endif
  MuxPeer js({"listen"});
  auto addr = listen_address(js);
  ASSERT_TRUE(addr.has_value());
  const PeerId them = *addr->peer_id();

  SwarmConfig cfg;
  cfg.request_timeout = 540s;  // the whole 1.25 GiB passes the JavaScript peer; slow machines too
  cfg.process_inbound_budget = std::make_shared<ByteBudget>(kProcessInboundBudget);
  std::atomic<std::size_t> peak{0};
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    while (!stop) {
      peak = std::max(peak.load(), cfg.process_inbound_budget->used());
      std::this_thread::sleep_for(1ms);
    }
  });
  Node us(io, "/narvo/sync/1.0.0", cfg, false);
  us.swarm->add_address(them, *addr);
  std::vector<RequestId> asked;
  for (int i = 0; i < kRequests; ++i) asked.push_back(us.swarm->send_request(them, text("size:" + std::to_string(kAnswer))));
  const bool all = us.wait_responses(kRequests, 540s);
  stop = true;
  sampler.join();
  ASSERT_TRUE(all);
  EXPECT_TRUE(us.failures.empty()) << us.failures.begin()->second.debug();
  for (RequestId id : asked) {
    ASSERT_EQ(us.summaries.count(id), 1u);
    EXPECT_EQ(us.summaries[id].size, kAnswer);
    EXPECT_TRUE(us.summaries[id].pattern);
  }
  EXPECT_GT(peak.load(), 0u);
  // (And the initial windows of the few streams the peer opens itself, identify and the like.)
  EXPECT_LE(peak.load(), kPeerInboundBudget + 4 * 256 * 1024);
}

}  // namespace
}  // namespace narvo::p2p
