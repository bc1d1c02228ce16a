// The network task with the real store, against admitted peers that ask for the index and
// never read it, many idle connections of distinct peer ids, and an index whose answer is
// over the limit, over TCP, Noise and Yamux on the loopback of a private network
// namespace. In each, the bytes held for writing stay within the process's budget (the
// node's own, sampled every millisecond), another peer is served meanwhile, and
// everything is given back once the peers are gone.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/src/local_store.h"
#include "engine/tests/support/tree_writer.h"
#include "sync/src/network/answers.h"
#include "sync/src/network/handle.h"
#include "sync/tests/support/hostile_peer.h"
#include "sync/tests/support/log_capture.h"
#include "sync/tests/support/test_runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace narvo::sync {
namespace {

using namespace std::chrono_literals;
using narvo::testing::Runtime;
using p2p::test_support::HostilePeer;
using narvo::testing::LogCapture;
using narvo::test::eventually;
using narvo::test::kPatience;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr const char* kNetwork = "answers-net";
constexpr const char* kListen = "/ip4/127.0.0.1/tcp/47411";

// An index of `n` entries with `chunks` chunk references each (about 140 bytes of JSON per
// reference), written with the engine's own writer into `dir`/index.db.
std::vector<core::FileEntry> write_index(const std::filesystem::path& dir, std::size_t n, std::size_t chunks) {
  std::vector<core::FileEntry> entries;
  vosk::Config config;
  config.path(dir / "index.db");
  auto db = config.open();
  EXPECT_TRUE(db);
  if (!db) return entries;
  for (std::size_t i = 0; i < n; ++i) {
    core::FileEntry e{"/data/file-" + std::to_string(100000 + i), 1700000000 + i, i * 4096, {}};
    for (std::size_t c = 0; c < chunks; ++c) {
      core::ChunkRef r;
      for (std::size_t b = 0; b < r.hash.size(); ++b) r.hash[b] = static_cast<std::uint8_t>(i * 31 + c * 7 + b * 13);
      r.size = 65536;
      e.chunks.push_back(std::move(r));
    }
    EXPECT_TRUE(vosk::testing::tree_write(db->default_tree, "file:" + e.path, core::to_json(e)));
    entries.push_back(std::move(e));
  }
  return entries;
}

// The node: the network task over the real store, with a write budget of its own whose
// peak is sampled.
class Node {
 public:
  Node(Runtime& rt, const std::filesystem::path& dir, std::size_t process_budget, std::size_t peer_budget,
       std::size_t max_connections = p2p::kMaxConnections)
      : rt_(rt), budget(std::make_shared<p2p::ByteBudget>(process_budget)), mark_(LogCapture::get().mark()) {
    // The database of an earlier node is closed once the last of its jobs let go of it.
    auto store = core::Store::open_in(dir);
    for (const auto until = std::chrono::steady_clock::now() + kPatience; !store && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      store = core::Store::open_in(dir);
    }
    EXPECT_TRUE(store);
    NetworkOptions options;
    options.listen_address = kListen;
    // Longer than any wait of the tests: the answers of a hostile peer are held until it
    // leaves, and an honest exchange is never cut short by a slow machine.
    options.behaviour.request_timeout = 2 * kPatience;
    options.behaviour.peer_write_budget = peer_budget;
    options.behaviour.process_write_budget = budget;
    options.behaviour.max_connections = max_connections;
    handle_.emplace(NetworkHandle::start(rt.io.get_executor(), {kNetwork, "node-a", "Node A"},
                                         std::make_shared<core::Store>(std::move(*store)), std::move(options)));
    // The daemon side takes every event.
    events_taken_ = asio::co_spawn(
        rt.io,
        [h = &*handle_]() -> asio::awaitable<void> {
          while (co_await h->next_event()) {
          }
        },
        asio::use_future);
    auto line = LogCapture::get().wait_for(mark_, "Local peer ID: ");
    EXPECT_TRUE(line);
    if (line) id = *p2p::PeerId::parse(line->substr(line->find("Local peer ID: ") + 15));
    EXPECT_TRUE(LogCapture::get().wait_for(mark_, "Listening on /ip4/127.0.0.1/tcp/47411"));
    addr = p2p::Multiaddr::parse(kListen)->with(p2p::Multiaddr::p2p(id));
  }
  ~Node() {
    auto f = asio::co_spawn(rt_.io, handle_->shutdown(), asio::use_future);
    f.wait_for(60s);
    auto ended = asio::co_spawn(rt_.io, handle_->outcome(), asio::use_future);
    ended.wait_for(60s);
    // The event loop refers to the handle: it ends before the handle goes.
    handle_->close_events();
    events_taken_.wait();
    stop_ = true;
    sampler_.join();
  }

  // Sends a Handshake of `peer`'s connection as raw frames on stream 1 and waits until
  // the node has taken it (a later request of the peer is handled after it).
  bool admit(HostilePeer& peer, const p2p::PeerId& peer_id) {
    const std::string hs = to_json(SyncRequest(SyncRequest::Handshake{kNetwork, "hostile", "Hostile"}));
    peer.send(HostilePeer::request_frames(1, std::string(kSyncProtocol),
                                          std::span(reinterpret_cast<const std::uint8_t*>(hs.data()), hs.size())));
    return LogCapture::get().wait_for(mark_, "Request from " + peer_id.to_string() + ": Handshake").has_value();
  }

  Runtime& rt_;
  std::shared_ptr<p2p::ByteBudget> budget;
  std::size_t peak() const { return peak_; }
  p2p::PeerId id = p2p::PeerId::from_public_key(p2p::Keypair::generate().public_key());
  p2p::Multiaddr addr;

 private:
  std::size_t mark_;
  std::optional<NetworkHandle> handle_;
  std::future<void> events_taken_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread sampler_{[this] {
    while (!stop_) {
      peak_ = std::max(peak_.load(), budget->used());
      std::this_thread::sleep_for(1ms);
    }
  }};
};

// An honest peer: our own swarm, which handshakes and then reads the index.
class Honest {
 public:
  explicit Honest(Runtime& rt) {
    auto keys = p2p::Keypair::generate();
    behaviour_ = SyncBehaviour::build(rt.io.get_executor(), std::move(keys));
    asio::co_spawn(asio::make_strand(rt.io), pump(), asio::detached);
  }
  ~Honest() {
    behaviour_->close();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kPatience, [&] { return done_; });
  }
  std::optional<SyncResponse> request(const Node& node, SyncRequest req) {
    behaviour_->swarm().add_address(node.id, node.addr);
    const auto rid = behaviour_->swarm().send_request(node.id, std::move(req));
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 90s, [&] { return outcomes_.count(rid) != 0; })) return std::nullopt;
    return outcomes_.at(rid);
  }
  // Admitted, then the whole index: the Error text when it is refused, else "".
  std::string read_index(const Node& node, const std::vector<core::FileEntry>& want) {
    auto ok = request(node, SyncRequest::Handshake{kNetwork, "honest", "Honest"});
    if (!ok || !std::holds_alternative<SyncResponse::HandshakeOk>(ok->value)) return "no HandshakeOk";
    auto index = request(node, SyncRequest::GetIndex{});
    if (!index) return "no answer";
    if (auto* e = std::get_if<SyncResponse::Error>(&index->value)) return e->message;
    if (*index != SyncResponse(SyncResponse::Index{want})) return "a different index";
    return "";
  }

 private:
  asio::awaitable<void> pump() {
    auto b = behaviour_;
    while (auto ev = co_await b->next_event()) {
      std::lock_guard lk(mu_);
      if (auto* rr = std::get_if<SyncSwarmEvents::ResponseReceived>(&*ev)) {
        outcomes_.emplace(rr->request_id, std::move(rr->response));
      } else if (auto* rf = std::get_if<SyncSwarmEvents::RequestFailed>(&*ev)) {
        outcomes_.emplace(rf->request_id, SyncResponse::Error{"failed: " + rf->failure.debug()});
      }
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }

  std::shared_ptr<SyncBehaviour> behaviour_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<p2p::RequestId, SyncResponse> outcomes_;
  bool done_ = false;
};

// Bytes that may be counted beyond a budget's capacity: the answers being written count
// each piece twice while it is written (its reservation, and the stream's own count), and
// small answers are held whatever the total.
constexpr std::size_t kSlack = 16 * kAnswerPiece;

class AnswersUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::get(); }
  narvo::test::TempDir dir_{"answers-nettest"};
  Runtime rt_;
};

// Admitted peers ask for the index on 100 streams each and never read: the answers built
// for them hold no more than the budgets, another peer still reads the whole index, and
// everything goes back once they leave.
TEST_F(AnswersUnderLoad, UnreadIndexAnswersOfAdmittedPeersStayWithinTheBudgets) {
  const auto entries = write_index(dir_.path(), 1500, 20);  // an answer of about 4.5 MiB
  const std::size_t answer = to_json(SyncResponse(SyncResponse::Index{entries})).size();
  for (const std::size_t hostile : {1u, 3u}) {
    SCOPED_TRACE(hostile);
    // Each peer may have two answers reserved; the process room for every hostile peer's
    // and one more.
    const std::size_t peer_budget = 2 * answer + kMiB;
    Node node(rt_, dir_.path(), (hostile + 1) * peer_budget, peer_budget);
    std::vector<std::unique_ptr<HostilePeer>> peers;
    for (std::size_t i = 0; i < hostile; ++i) {
      const auto kp = p2p::Keypair::generate();
      peers.push_back(HostilePeer::connect(rt_.io, node.addr, kp));
      ASSERT_TRUE(peers.back());
      ASSERT_TRUE(node.admit(*peers.back(), p2p::PeerId::from_public_key(kp.public_key())));
      std::vector<std::uint8_t> frames;
      const std::string get = to_json(SyncRequest(SyncRequest::GetIndex{}));
      for (std::uint32_t s = 0; s < 100; ++s) {
        auto f = HostilePeer::request_frames(3 + 2 * s, std::string(kSyncProtocol),
                                             std::span(reinterpret_cast<const std::uint8_t*>(get.data()), get.size()));
        frames.insert(frames.end(), f.begin(), f.end());
      }
      ASSERT_TRUE(peers.back()->send(frames));
    }
    // The unread answers take up what they may.
    EXPECT_TRUE(eventually([&] { return node.budget->used() >= hostile * answer; }));
    Honest honest(rt_);
    EXPECT_EQ(honest.read_index(node, entries), "");
    EXPECT_LE(node.peak(), node.budget->capacity() + kSlack);
    peers.clear();
    EXPECT_TRUE(eventually([&] { return node.budget->used() == 0; })) << node.budget->used();
  }
}

// An index whose answer passes the limit (here what a peer may have held for writing) is
// answered with an Error; the listing never held more than the limit.
TEST_F(AnswersUnderLoad, AnIndexOverTheLimitIsAnErrorAndHoldsNoMoreThanTheLimit) {
  const auto entries = write_index(dir_.path(), 1500, 20);
  const std::size_t limit = 2 * kMiB;
  Node node(rt_, dir_.path(), 8 * kMiB, limit);
  Honest honest(rt_);
  const std::string error = honest.read_index(node, entries);
  EXPECT_EQ(error.rfind("Index too large to send: the first ", 0), 0u) << error;
  EXPECT_NE(error.find(std::to_string(limit)), std::string::npos) << error;
  EXPECT_LE(node.peak(), limit + kSlack);
  EXPECT_TRUE(eventually([&] { return node.budget->used() == 0; }));
}

std::size_t node_connections() {
  // Established TCP connections whose local port is the node's (0xB933 = 47411).
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::size_t n = 0;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state;
    in >> sl >> local >> remote >> state;
    if (state == "01" && local.size() > 5 && local.substr(local.size() - 4) == "B933") ++n;
  }
  return n;
}

// Idle connections of distinct peer ids, far more than the node keeps open: the oldest
// idle ones are closed to make room, so the node never holds more than its bound and an
// honest peer still gets in and is served.
TEST_F(AnswersUnderLoad, ManyIdleConnectionsOfDistinctPeersAreBoundedAndAnHonestPeerGetsIn) {
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  // 600 by default; NARVO_IDLE_CONNECTIONS=2000 for the full count.
  std::size_t wanted = 600;
  if (const char* n = std::getenv("NARVO_IDLE_CONNECTIONS")) wanted = std::max<std::size_t>(200, std::strtoul(n, nullptr, 10));
  const std::size_t bound = 100;
  ASSERT_GT(nofile.rlim_cur, 2 * wanted + 200);
  const auto entries = write_index(dir_.path(), 50, 2);
  Node node(rt_, dir_.path(), 64 * kMiB, 32 * kMiB, bound);
  std::vector<std::unique_ptr<HostilePeer>> peers;
  std::size_t most = 0;
  for (std::size_t i = 0; i < wanted; ++i) {
    auto p = HostilePeer::connect(rt_.io, node.addr, p2p::Keypair::generate());
    if (p) peers.push_back(std::move(p));
    if (i % 50 == 0) most = std::max(most, node_connections());
  }
  EXPECT_GT(peers.size(), bound);
  most = std::max(most, node_connections());
  // The bound, plus connections being upgraded or closed at the moment of counting.
  EXPECT_LE(most, bound + p2p::kMaxPendingInbound);
  EXPECT_TRUE(eventually([&] { return node_connections() <= bound; })) << node_connections();
  Honest honest(rt_);
  EXPECT_EQ(honest.read_index(node, entries), "");
}

}  // namespace
}  // namespace narvo::sync
