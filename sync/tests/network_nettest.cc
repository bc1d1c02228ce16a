// The network task end to end, inside this test's private network namespace, with a
// test double of the store: against our own swarm as the peer (discovery by mDNS, the
// refusal before a handshake, the handshake, the index, chunks, a peer of another network,
// a peer that reconnects, commands, shutdown, back-pressure, listen failures) and against
// the JavaScript libp2p peer of sync/tests/interop/sync_peer.mjs.
#include "sync/src/network/handle.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <algorithm>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <thread>

#include "sync/src/sync/engine.h"
#include "sync/tests/support/child_process.h"
#include "sync/tests/support/js_peer.h"
#include "sync/tests/support/log_capture.h"
#include "sync/tests/support/memory_store.h"
#include "sync/tests/support/test_runtime.h"
#include "tests/support/eventually.h"

namespace narvo::sync {
namespace {

using namespace std::chrono_literals;
using narvo::testing::chunk_id;
using narvo::testing::LogCapture;
using narvo::testing::MemoryStore;
using p2p::Keypair;
using p2p::Multiaddr;
using p2p::PeerId;

constexpr const char* kNetwork = "net-alpha-7f3c9d";  // must never be logged
constexpr const char* kOtherNetwork = "net-beta-51e0aa";

using narvo::testing::Runtime;
using narvo::test::kPatience;
using narvo::test::eventually;

// Quick discovery: frequent queries; records live long, so only a goodbye or a closed
// connection ends a peer's standing in these tests.
SyncBehaviourConfig quick(bool goodbye = true) {
  SyncBehaviourConfig c;
  c.mdns.query_interval = 500ms;
  c.mdns.ttl = 120s;
  c.mdns.send_goodbye = goodbye;
  return c;
}

core::FileEntry entry(std::string path, std::uint8_t chunk) {
  core::FileEntry e;
  e.path = std::move(path);
  e.modified = 1700000000;
  e.size = 3;
  e.chunks.push_back(core::ChunkRef{chunk_id(chunk), 3, {}});
  return e;
}

std::shared_ptr<MemoryStore> sample_store() {
  auto s = std::make_shared<MemoryStore>();
  s->entries = {entry("/docs/a.txt", 0xa1), entry("/docs/b.txt", 0xb2)};
  s->chunks[chunk_id(0xa1)] = {1, 2, 3};
  return s;
}

template <class T>
std::optional<T> get(std::future<T>& f, std::chrono::milliseconds t) {
  if (f.wait_for(t) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// The network task under test, with a coroutine that takes its events while `allowance`
// permits (it starts unlimited).
class Task {
 public:
  Task(Runtime& rt, NodeIdentity self, std::shared_ptr<const core::StoreReader> store,
       SyncBehaviourConfig behaviour = quick(), std::string listen = "/ip4/0.0.0.0/tcp/0",
       std::chrono::milliseconds release_cache_after = NetworkOptions{}.release_cache_after)
      : rt_(rt), mark_(LogCapture::get().mark()) {
    NetworkOptions options;
    options.behaviour = std::move(behaviour);
    options.listen_address = std::move(listen);
    options.release_cache_after = release_cache_after;
    handle_.emplace(NetworkHandle::start(rt.io.get_executor(), std::move(self), std::move(store), std::move(options)));
    asio::co_spawn(asio::make_strand(rt.io), pump(), asio::detached);
  }
  ~Task() {
    (void)command(NetworkCommand::Shutdown{});
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kPatience, [&] { return ended_; });
  }

  // The task's peer id, from its first log line.
  PeerId peer_id() {
    auto line = LogCapture::get().wait_for(mark_, "Local peer ID: ");
    EXPECT_TRUE(line);
    if (!line) return PeerId::from_public_key(Keypair::generate().public_key());
    return *PeerId::parse(line->substr(line->find("Local peer ID: ") + 15));
  }
  std::size_t mark() const { return mark_; }

  bool command(NetworkCommand c) {
    auto f = asio::co_spawn(rt_.io, handle_->send(std::move(c)), asio::use_future);
    return f.get();
  }
  std::optional<SyncResult> send_request(const PeerId& peer, SyncRequest req, std::chrono::milliseconds t = 70s) {
    auto [tx, rx] = oneshot<SyncResult>();
    if (!command(NetworkCommand::SendRequest{peer, std::move(req), std::move(tx)})) return std::nullopt;
    auto f = asio::co_spawn(
        rt_.io, [r = std::move(rx)]() mutable { return r.receive(); }, asio::use_future);
    auto got = get(f, t);
    return got ? *got : std::nullopt;
  }
  std::future<std::optional<std::vector<PeerInfo>>> get_peers() {
    auto [tx, rx] = oneshot<std::vector<PeerInfo>>();
    command(NetworkCommand::GetPeers{std::move(tx)});
    return asio::co_spawn(
        rt_.io, [r = std::move(rx)]() mutable { return r.receive(); }, asio::use_future);
  }

  void set_allowance(std::size_t n) { allowance_ = n; }

  // Waits until `want` was among the events taken.
  bool wait_event(const NetworkEvent& want, std::chrono::milliseconds t = kPatience) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return std::find(events_.begin(), events_.end(), want) != events_.end(); });
  }
  std::size_t events_taken() {
    std::lock_guard lk(mu_);
    return events_.size();
  }
  bool wait_events_more_than(std::size_t n, std::chrono::milliseconds t = kPatience) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return events_.size() > n; });
  }
  // Waits until the event queue has closed.
  bool wait_ended(std::chrono::milliseconds t = kPatience) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return ended_; });
  }
  std::optional<NetworkOutcome> outcome() {
    auto f = asio::co_spawn(rt_.io, handle_->outcome(), asio::use_future);
    auto got = get(f, kPatience);
    return got ? *got : std::nullopt;
  }

 private:
  asio::awaitable<void> pump() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
      while (allowance_.load() == 0) {
        t.expires_after(10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      --allowance_;
      auto ev = co_await handle_->next_event();
      std::lock_guard lk(mu_);
      if (!ev) {
        ended_ = true;
        cv_.notify_all();
        co_return;
      }
      events_.push_back(std::move(*ev));
      cv_.notify_all();
    }
  }

  Runtime& rt_;
  std::size_t mark_;
  std::optional<NetworkHandle> handle_;
  std::atomic<std::size_t> allowance_{SIZE_MAX};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<NetworkEvent> events_;
  bool ended_ = false;
};

// Our own swarm as the peer: it asks the task, and answers the task's requests with
// HandshakeOk.
class Peer {
 public:
  Peer(Runtime& rt, Keypair keys, SyncBehaviourConfig config = quick())
      : id(PeerId::from_public_key(keys.public_key())) {
    behaviour = SyncBehaviour::build(rt.io.get_executor(), std::move(keys), std::move(config));
    EXPECT_TRUE(behaviour->swarm().listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    asio::co_spawn(asio::make_strand(rt.io), pump(), asio::detached);
  }
  ~Peer() { close(); }
  void close() {
    behaviour->close();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kPatience, [&] { return done_; });
  }

  bool wait_discovered(const PeerId& p, std::chrono::milliseconds t = kPatience) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return discovered_.count(p) != 0; });
  }

  // One request and its outcome: the response, or the failure's debug form.
  std::variant<SyncResponse, std::string> request(const PeerId& to, SyncRequest req, std::chrono::milliseconds t = 70s) {
    const auto rid = behaviour->swarm().send_request(to, std::move(req));
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, t, [&] { return outcomes_.count(rid) != 0; })) return std::string("no outcome");
    return outcomes_.at(rid);
  }
  std::size_t requests_answered() {
    std::lock_guard lk(mu_);
    return answered_;
  }

  PeerId id;
  std::shared_ptr<SyncBehaviour> behaviour;
  std::string node_name = "Peer P";

 private:
  asio::awaitable<void> pump() {
    auto b = behaviour;
    while (auto ev = co_await b->next_event()) {
      std::lock_guard lk(mu_);
      if (auto* d = std::get_if<SyncSwarmEvents::Discovered>(&*ev)) {
        for (auto& [p, a] : d->peers) discovered_.insert(p);
      } else if (auto* r = std::get_if<SyncSwarmEvents::InboundRequest>(&*ev)) {
        ++answered_;
        b->swarm().send_response(std::move(r->channel), SyncResponse::HandshakeOk{"node-p", node_name});
      } else if (auto* rr = std::get_if<SyncSwarmEvents::ResponseReceived>(&*ev)) {
        outcomes_.emplace(rr->request_id, std::move(rr->response));
      } else if (auto* rf = std::get_if<SyncSwarmEvents::RequestFailed>(&*ev)) {
        outcomes_.emplace(rf->request_id, rf->failure.debug());
      }
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<PeerId> discovered_;
  std::map<p2p::RequestId, std::variant<SyncResponse, std::string>> outcomes_;
  std::size_t answered_ = 0;
  bool done_ = false;
};

// The task under test with the sample store, and its peer id.
struct Served {
  explicit Served(Runtime& rt) : store(sample_store()), task(rt, {kNetwork, "node-a", "Node A"}, store), id(task.peer_id()) {}
  std::shared_ptr<MemoryStore> store;
  Task task;
  PeerId id;
};

const SyncResponse kRefusal = SyncResponse::Error{kNotAdmitted};

std::string show(const std::variant<SyncResponse, std::string>& r) {
  if (auto* s = std::get_if<std::string>(&r)) return "failure " + *s;
  return debug_string(std::get<SyncResponse>(r));
}

bool is(const std::variant<SyncResponse, std::string>& got, const SyncResponse& want) {
  auto* r = std::get_if<SyncResponse>(&got);
  return r && *r == want;
}

class NetworkTask : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::get(); }
  // Nothing logged since `mark` holds either network id.
  void expect_no_network_id_logged(std::size_t mark) {
    for (const auto& line : LogCapture::get().since(mark)) {
      EXPECT_EQ(line.find(kNetwork), std::string::npos) << line;
      EXPECT_EQ(line.find(kOtherNetwork), std::string::npos) << line;
    }
  }
  Runtime rt;
};

TEST_F(NetworkTask, AdmitsAPeerOfItsNetworkByHandshakeAndServesItIndexAndChunks) {
  Served node(rt);
  auto& [store, task, task_id] = node;
  Peer p(rt, Keypair::generate());
  p.node_name = "Peer\x1b[2J\nP";

  // Each finds the other by mDNS.
  ASSERT_TRUE(p.wait_discovered(task_id));
  ASSERT_TRUE(task.wait_event(NetworkEvent::PeerDiscovered{p.id}));
  EXPECT_TRUE(LogCapture::get().wait_for(task.mark(), "Discovered peer: " + p.id.to_string() + " at [/ip4/127.0.0.1/tcp/"));
  EXPECT_TRUE(LogCapture::get().wait_for(task.mark(), "Listening on /ip4/"));

  // Before a handshake: refused, and the store is not read.
  auto r = p.request(task_id, SyncRequest::GetIndex{});
  EXPECT_TRUE(is(r, kRefusal)) << show(r);
  r = p.request(task_id, SyncRequest::GetChunks{{chunk_id(0xa1)}});
  EXPECT_TRUE(is(r, kRefusal)) << show(r);
  EXPECT_EQ(store->list_calls, 0u);
  EXPECT_EQ(store->chunk_calls, 0u);

  r = p.request(task_id, SyncRequest::Handshake{kNetwork, "node-p", p.node_name});
  EXPECT_TRUE(is(r, SyncResponse::HandshakeOk{"node-a", "Node A"})) << show(r);
  EXPECT_TRUE(task.wait_event(NetworkEvent::PeerAuthenticated{p.id, "node-p", p.node_name}));

  r = p.request(task_id, SyncRequest::GetIndex{});
  EXPECT_TRUE(is(r, SyncResponse::Index{store->entries})) << show(r);
  const core::ChunkData a{chunk_id(0xa1), {1, 2, 3}};
  r = p.request(task_id, SyncRequest::GetChunks{{chunk_id(0xa1), chunk_id(0xee), chunk_id(0xa1)}});
  EXPECT_TRUE(is(r, SyncResponse::Chunks{{a, a}})) << show(r);

  // The peer table: the discovered peer, completed by its handshake.
  auto peers_f = task.get_peers();
  auto peers = get(peers_f, kPatience);
  ASSERT_TRUE(peers && *peers);
  ASSERT_EQ((*peers)->size(), 1u);
  EXPECT_EQ((**peers)[0].peer_id, p.id);
  EXPECT_TRUE((**peers)[0].authenticated);
  EXPECT_EQ((**peers)[0].node_id, "node-p");

  // This node's own request: the answer comes back on its reply channel and, being a
  // HandshakeOk, authenticates the peer once more.
  const std::size_t before = task.events_taken();
  auto mine = task.send_request(p.id, SyncRequest::Handshake{kNetwork, "node-a", "Node A"});
  ASSERT_TRUE(mine);
  ASSERT_TRUE(*mine) << mine->error().message();
  EXPECT_EQ(**mine, SyncResponse(SyncResponse::HandshakeOk{"node-p", p.node_name}));
  EXPECT_TRUE(task.wait_events_more_than(before));
  // A peer nobody knows: the dial fails and the reply says so.
  auto nowhere = task.send_request(PeerId::from_public_key(Keypair::generate().public_key()), SyncRequest::GetIndex{});
  ASSERT_TRUE(nowhere);
  ASSERT_FALSE(*nowhere);
  EXPECT_EQ(nowhere->error().message(), "Connection failed: DialFailure");

  // Shutdown by command.
  EXPECT_TRUE(task.command(NetworkCommand::Shutdown{}));
  EXPECT_TRUE(task.wait_ended());
  auto outcome = task.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(LogCapture::get().count(task.mark(), "Network shutdown requested"), 1u);
  EXPECT_FALSE(task.command(NetworkCommand::Shutdown{}));  // the task is gone

  // The peer's own text is escaped where it reaches a line; no network id is ever logged.
  for (const auto& line : LogCapture::get().since(task.mark())) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  expect_no_network_id_logged(task.mark());
}

// The store's cache is given back once answers have read it and none has been in the
// making for the quiet period: not while a listing is under way, not again without a new
// answer, and again after the next one.
TEST_F(NetworkTask, TheStoresCacheIsReleasedOnlyOnceAnswersAreQuiet) {
  auto store = sample_store();
  Task task(rt, {kNetwork, "node-a", "Node A"}, store, quick(), "/ip4/0.0.0.0/tcp/0", 200ms);
  const PeerId task_id = task.peer_id();
  Peer p(rt, Keypair::generate());
  ASSERT_TRUE(p.wait_discovered(task_id));
  auto r = p.request(task_id, SyncRequest::Handshake{kNetwork, "node-p", p.node_name});
  ASSERT_TRUE(is(r, SyncResponse::HandshakeOk{"node-a", "Node A"})) << show(r);
  // A handshake reads nothing: there is nothing to give back.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(store->release_calls, 0u);

  r = p.request(task_id, SyncRequest::GetIndex{});
  ASSERT_TRUE(is(r, SyncResponse::Index{store->entries})) << show(r);
  EXPECT_TRUE(eventually([&] { return store->release_calls == 1; }));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(store->release_calls, 1u);

  // A listing held in the store: three quiet periods pass, and nothing is released.
  std::promise<void> open_gate;
  store->hold_listings(open_gate.get_future().share());
  auto held = std::async(std::launch::async, [&] { return p.request(task_id, SyncRequest::GetIndex{}); });
  ASSERT_TRUE(eventually([&] { return store->list_calls == 2; }));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(store->release_calls, 1u);
  open_gate.set_value();
  r = held.get();
  EXPECT_TRUE(is(r, SyncResponse::Index{store->entries})) << show(r);
  EXPECT_TRUE(eventually([&] { return store->release_calls == 2; }));
}

// The release never runs beside an answer: an index request that comes while the store's
// cache is being released is listed only once the release is over.
TEST_F(NetworkTask, AnAnswerThatBeginsDuringTheCacheReleaseWaitsForItsEnd) {
  auto store = sample_store();
  Task task(rt, {kNetwork, "node-a", "Node A"}, store, quick(), "/ip4/0.0.0.0/tcp/0", 200ms);
  const PeerId task_id = task.peer_id();
  Peer p(rt, Keypair::generate());
  ASSERT_TRUE(p.wait_discovered(task_id));
  auto r = p.request(task_id, SyncRequest::Handshake{kNetwork, "node-p", p.node_name});
  ASSERT_TRUE(is(r, SyncResponse::HandshakeOk{"node-a", "Node A"})) << show(r);

  std::promise<void> open_gate;
  store->hold_releases(open_gate.get_future().share());
  r = p.request(task_id, SyncRequest::GetIndex{});
  ASSERT_TRUE(is(r, SyncResponse::Index{store->entries})) << show(r);
  // The quiet period passes and the release begins (and is held in the store).
  ASSERT_TRUE(eventually([&] { return store->release_calls == 1; }));
  auto during = std::async(std::launch::async, [&] { return p.request(task_id, SyncRequest::GetIndex{}); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(store->list_calls, 1u) << "listed while the cache was being released";
  open_gate.set_value();
  r = during.get();
  EXPECT_TRUE(is(r, SyncResponse::Index{store->entries})) << show(r);
  EXPECT_EQ(store->list_calls, 2u);
  EXPECT_EQ(store->listed_while_releasing, 0u);
}

TEST_F(NetworkTask, APeerOfAnotherNetworkIsRejectedAndGetsNothing) {
  Served node(rt);
  auto& [store, task, task_id] = node;
  Peer q(rt, Keypair::generate());
  ASSERT_TRUE(q.wait_discovered(task_id));

  // Close is not enough: letter case and a trailing blank count.
  for (std::string other : {std::string(kOtherNetwork), std::string("NET-ALPHA-7F3C9D"), std::string(kNetwork) + " "}) {
    auto r = q.request(task_id, SyncRequest::Handshake{other, "node-q", "Q"});
    EXPECT_TRUE(is(r, SyncResponse::HandshakeRejected{"Network ID mismatch"})) << show(r);
  }
  for (auto req : {SyncRequest(SyncRequest::GetIndex{}), SyncRequest(SyncRequest::GetChunks{{chunk_id(0xa1)}})}) {
    auto r = q.request(task_id, req);
    EXPECT_TRUE(is(r, kRefusal)) << show(r);
  }
  EXPECT_EQ(store->list_calls + store->chunk_calls, 0u);
  EXPECT_FALSE(task.wait_event(NetworkEvent::PeerAuthenticated{q.id, "node-q", "Q"}, 300ms));

  // The right id admits it after all.
  auto r = q.request(task_id, SyncRequest::Handshake{kNetwork, "node-q", "Q"});
  EXPECT_TRUE(is(r, SyncResponse::HandshakeOk{"node-a", "Node A"})) << show(r);

  // A rejected handshake of an admitted peer takes nothing away: it is still served.
  r = q.request(task_id, SyncRequest::Handshake{kOtherNetwork, "node-q", "Q"});
  EXPECT_TRUE(is(r, SyncResponse::HandshakeRejected{"Network ID mismatch"})) << show(r);
  r = q.request(task_id, SyncRequest::GetIndex{});
  EXPECT_TRUE(is(r, SyncResponse::Index{store->entries})) << show(r);
  expect_no_network_id_logged(task.mark());
}

TEST_F(NetworkTask, APeerWhoseLastConnectionClosedMustHandshakeAgain) {
  Served node(rt);
  auto& [store, task, task_id] = node;
  const Keypair keys = Keypair::generate();
  const PeerId pid = PeerId::from_public_key(keys.public_key());
  {
    // No goodbye: the task keeps its mDNS records, so only the closed connections end the
    // admission.
    Peer p(rt, keys, quick(/*goodbye=*/false));
    ASSERT_TRUE(p.wait_discovered(task_id));
    auto r = p.request(task_id, SyncRequest::Handshake{kNetwork, "node-p", "P"});
    ASSERT_TRUE(is(r, SyncResponse::HandshakeOk{"node-a", "Node A"})) << show(r);
    r = p.request(task_id, SyncRequest::GetIndex{});
    ASSERT_TRUE(is(r, SyncResponse::Index{store->entries})) << show(r);
  }
  // Every connection the task had with the peer has closed.
  const std::string opened = "Connection established with " + pid.to_string();
  const std::string closed = "Connection closed with " + pid.to_string();
  ASSERT_TRUE(LogCapture::get().wait_until(
      task.mark(),
      [&](const std::vector<std::string>& lines) {
        std::size_t o = 0, c = 0;
        for (const auto& l : lines) {
          o += l.find(opened) != std::string::npos;
          c += l.find(closed) != std::string::npos;
        }
        return o > 0 && o == c;
      }));
  EXPECT_FALSE(task.wait_event(NetworkEvent::PeerExpired{pid}, 0ms));

  Peer again(rt, keys, quick(false));
  ASSERT_TRUE(again.wait_discovered(task_id));
  const std::size_t reads = store->list_calls;
  auto r = again.request(task_id, SyncRequest::GetIndex{});
  EXPECT_TRUE(is(r, kRefusal)) << show(r);
  EXPECT_EQ(store->list_calls, reads);
  r = again.request(task_id, SyncRequest::Handshake{kNetwork, "node-p", "P"});
  EXPECT_TRUE(is(r, SyncResponse::HandshakeOk{"node-a", "Node A"})) << show(r);
  r = again.request(task_id, SyncRequest::GetIndex{});
  EXPECT_TRUE(is(r, SyncResponse::Index{store->entries})) << show(r);
}

TEST_F(NetworkTask, WhileThirtyTwoEventsWaitTheTaskStopsAnswersIncluded) {
  Served node(rt);
  // References, not bindings: clang 14 cannot capture structured bindings in lambdas.
  auto& task = node.task;
  auto& task_id = node.id;
  Peer p(rt, Keypair::generate());
  ASSERT_TRUE(p.wait_discovered(task_id));
  ASSERT_TRUE(task.wait_event(NetworkEvent::PeerDiscovered{p.id}));
  task.set_allowance(0);  // nobody takes events from now on (but one receive in flight)
  const std::size_t before = task.events_taken();

  // Each accepted handshake queues one event; the answers come while there is room. The
  // first 30 have room whatever else was queued: each of them may take as long as it
  // takes; an answer that has not come within a few seconds after them is the stall.
  std::size_t answered = 0;
  std::future<std::variant<SyncResponse, std::string>> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled = std::async(std::launch::async, [&, i] {
      return p.request(task_id, SyncRequest::Handshake{kNetwork, "node-p", "P" + std::to_string(i)});
    });
    if (stalled.wait_for(answered < 30 ? std::chrono::milliseconds(kPatience) : 5s) != std::future_status::ready) break;
    auto r = stalled.get();
    ASSERT_TRUE(is(r, SyncResponse::HandshakeOk{"node-a", "Node A"})) << show(r);
    ++answered;
  }
  ASSERT_LT(answered, 40u) << "the task never stopped";
  // 32 queued, and one more if the event reader was already waiting for it.
  EXPECT_GE(answered, 30u);
  EXPECT_LE(answered, 33u);
  // Commands wait too.
  auto peers = task.get_peers();
  EXPECT_EQ(peers.wait_for(1s), std::future_status::timeout);

  // One event taken: the stalled answer goes out.
  task.set_allowance(1);
  ASSERT_EQ(stalled.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(is(stalled.get(), SyncResponse::HandshakeOk{"node-a", "Node A"}));
  task.set_allowance(SIZE_MAX);
  auto got = get(peers, kPatience);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(task.wait_events_more_than(before + answered));  // one per handshake
}

TEST_F(NetworkTask, AFailureToListenEndsTheTaskAsAFailureNotAsAStop) {
  struct Case {
    const char* address;
    const char* message;
    const char* with_reason;  // the message with the operating system's reason, if any
  };
  const std::string unsupported = "Connection failed: Multiaddr is not supported: /ip4/127.0.0.1/udp/4000";
  for (const Case& c : {Case{"/ip4/127.0.0.1/udp/4000", unsupported.c_str(), unsupported.c_str()},
                        // Not an address of this namespace: the operating system refuses it.
                        Case{"/ip4/10.213.7.9/tcp/0", "Connection failed: ",
                             "Connection failed: Cannot assign requested address (os error 99)"}}) {
    SCOPED_TRACE(c.address);
    const std::size_t mark = LogCapture::get().mark();
    NetworkOptions options;
    options.behaviour = quick();
    options.listen_address = c.address;
    SyncEngine engine(rt.io.get_executor(), {kNetwork, "node-a", "Node A"}, sample_store(), options);
    auto f = asio::co_spawn(rt.io, engine.run(), asio::use_future);
    auto outcome = get(f, kPatience);
    ASSERT_TRUE(outcome && *outcome);
    ASSERT_FALSE(**outcome);
    EXPECT_EQ((*outcome)->error().message(), c.message);
    EXPECT_EQ((*outcome)->error().message_with_reason(), c.with_reason);
    EXPECT_EQ((*outcome)->error().causes(), std::vector<std::string>{});
    EXPECT_TRUE(LogCapture::get().wait_for(mark, std::string("WARN narvo_sync::network: Network task error: ") + c.message));
    EXPECT_TRUE(LogCapture::get().wait_for(mark, "Network event channel closed"));
    auto sent = asio::co_spawn(rt.io, engine.network_handle().send(NetworkCommand::Shutdown{}), asio::use_future);
    EXPECT_FALSE(sent.get());
  }
}

TEST_F(NetworkTask, TheSyncEngineLogsEveryEventAndEndsWithTheTask) {
  const std::size_t mark = LogCapture::get().mark();
  auto store = sample_store();
  SyncEngine engine(rt.io.get_executor(), {kNetwork, "node-a", "Node A"}, store, {.behaviour = quick()});
  auto run = asio::co_spawn(rt.io, engine.run(), asio::use_future);
  auto id_line = LogCapture::get().wait_for(mark, "Local peer ID: ");
  ASSERT_TRUE(id_line);
  const PeerId task_id = *PeerId::parse(id_line->substr(id_line->find("Local peer ID: ") + 15));
  {
    Peer p(rt, Keypair::generate());
    ASSERT_TRUE(p.wait_discovered(task_id));
    auto r = p.request(task_id, SyncRequest::Handshake{kNetwork, "node-\"p\"", "Peer\nP"});
    ASSERT_TRUE(is(r, SyncResponse::HandshakeOk{"node-a", "Node A"})) << show(r);
    EXPECT_TRUE(LogCapture::get().wait_for(mark, " INFO narvo_sync::sync: New peer discovered: " + p.id.to_string()));
    EXPECT_TRUE(LogCapture::get().wait_for(
        mark, " INFO narvo_sync::sync: Peer " + p.id.to_string() + " authenticated as Peer\\nP (node-\"p\")"));
  }  // the peer leaves with a goodbye
  EXPECT_TRUE(LogCapture::get().wait_for(mark, " INFO narvo_sync::sync: Peer expired: "));
  EXPECT_TRUE(LogCapture::get().wait_for(mark, " INFO narvo_sync::sync: Sync engine running"));

  auto stop = asio::co_spawn(rt.io, engine.shutdown(), asio::use_future);
  stop.get();
  auto outcome = get(run, kPatience);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_TRUE(**outcome) << (*outcome)->error().message();
  EXPECT_TRUE(LogCapture::get().wait_for(mark, "Network event channel closed"));
  expect_no_network_id_logged(mark);
}

TEST_F(NetworkTask, ADroppedEventLoopEndsAtOnceAndTheTaskServesOnWithoutIt) {
  const std::size_t mark = LogCapture::get().mark();
  SyncEngine engine(rt.io.get_executor(), {kNetwork, "node-a", "Node A"}, sample_store(), {.behaviour = quick()});
  // run() and drop_run() on one strand, as on the daemon's coroutine.
  auto strand = asio::make_strand(rt.io);
  auto run = asio::co_spawn(strand, engine.run(), asio::use_future);
  auto id_line = LogCapture::get().wait_for(mark, "Local peer ID: ");
  ASSERT_TRUE(id_line);
  const PeerId task_id = *PeerId::parse(id_line->substr(id_line->find("Local peer ID: ") + 15));
  Peer p(rt, Keypair::generate());
  ASSERT_TRUE(p.wait_discovered(task_id));
  ASSERT_TRUE(LogCapture::get().wait_for(mark, " INFO narvo_sync::sync: New peer discovered: " + p.id.to_string()));

  asio::post(strand, [&] { engine.drop_run(); });
  auto outcome = get(run, kPatience);  // the task has not ended
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);

  // More accepted handshakes than the event queue holds: with nobody to take their events
  // the task drops them, and answers every one.
  for (int i = 0; i < 40; ++i) {
    auto r = p.request(task_id, SyncRequest::Handshake{kNetwork, "node-p", "P" + std::to_string(i)});
    ASSERT_TRUE(is(r, SyncResponse::HandshakeOk{"node-a", "Node A"})) << i << ": " << show(r);
  }
  EXPECT_FALSE(LogCapture::get().wait_for(mark, " INFO narvo_sync::sync: Peer ", 0ms));
  EXPECT_FALSE(LogCapture::get().wait_for(mark, "Network event channel closed", 0ms));
  auto stop = asio::co_spawn(rt.io, engine.shutdown(), asio::use_future);
  stop.get();
  EXPECT_TRUE(LogCapture::get().wait_for(mark, "Network shutdown requested"));
}

// ---- against the JavaScript libp2p peer

std::string reply(const SyncResponse& r) { return "reply " + to_json(r); }

TEST_F(NetworkTask, TheJavaScriptPeerIsRefusedThenAdmittedAndMustHandshakeAgainAfterReconnecting) {
  if (auto why = narvo::testing::JsPeer::missing(); !why.empty()) GTEST_FAIL() << why;
  Served node(rt);
  auto& [store, task, task_id] = node;

  const std::string hs_ok = to_json(SyncRequest(SyncRequest::Handshake{kNetwork, "node-js", "JS peer"}));
  const std::string hs_other = to_json(SyncRequest(SyncRequest::Handshake{kOtherNetwork, "node-js", "JS peer"}));
  const std::string get_index = to_json(SyncRequest(SyncRequest::GetIndex{}));
  const std::string get_chunks =
      to_json(SyncRequest(SyncRequest::GetChunks{{chunk_id(0xa1), chunk_id(0xee), chunk_id(0xa1)}}));
  narvo::testing::ChildProcess js({"node", narvo::testing::JsPeer::interop_dir() + "/sync_peer.mjs",
                                   task_id.to_string(), get_index, hs_other, get_chunks, hs_ok, get_index, get_chunks,
                                   "reconnect", get_index, hs_ok, get_index});
  ASSERT_TRUE(js.started());
  auto self = js.wait_line([](const std::string& l) { return l.rfind("self ", 0) == 0; });
  ASSERT_TRUE(self) << js.all_output();
  const PeerId js_id = *PeerId::parse(self->substr(5));

  const core::ChunkData a{chunk_id(0xa1), {1, 2, 3}};
  const std::vector<std::string> want = {
      "found " + task_id.to_string(),
      reply(kRefusal),
      reply(SyncResponse::HandshakeRejected{"Network ID mismatch"}),
      reply(kRefusal),
      reply(SyncResponse::HandshakeOk{"node-a", "Node A"}),
      reply(SyncResponse::Index{store->entries}),
      reply(SyncResponse::Chunks{{a, a}}),
      "reconnected",
      reply(kRefusal),
      reply(SyncResponse::HandshakeOk{"node-a", "Node A"}),
      reply(SyncResponse::Index{store->entries}),
  };
  // Every step answered (or one failed).
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + 3 * kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    lines.clear();
    std::istringstream out(js.all_output());
    for (std::string l; std::getline(out, l);)
      if (l.rfind("self ", 0) != 0) lines.push_back(l);
    if (lines.size() >= want.size() || (!lines.empty() && lines.back().rfind("failed", 0) == 0)) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(lines, want);

  // The task found it by mDNS too, and reported both its handshakes.
  EXPECT_TRUE(task.wait_event(NetworkEvent::PeerDiscovered{js_id}));
  EXPECT_TRUE(task.wait_event(NetworkEvent::PeerAuthenticated{js_id, "node-js", "JS peer"}));
  // Refusals before the handshakes never touched the store; the two listings and one
  // GetChunks of three ids did.
  EXPECT_EQ(store->list_calls, 2u);
  EXPECT_EQ(store->chunk_calls, 3u);
  expect_no_network_id_logged(task.mark());
}

}  // namespace
}  // namespace narvo::sync
