// The sync protocol end to end over our swarm (TCP, Noise, Yamux, request-response with
// the sync codec) against the JavaScript libp2p peer of sync/tests/interop/peer.mjs, on the
// loopback of a private network namespace: it asks us for the index and gets our compact
// JSON; a document that is no request gets no answer; we hand-shake with it and read its
// answer back into a SyncResponse.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sync/src/behaviour/sync_exchange.h"
#include "sync/src/p2p/swarm.h"
#include "sync/tests/support/event_pump.h"
#include "sync/tests/support/js_peer.h"
#include "sync/tests/support/test_runtime.h"
#include "tests/support/eventually.h"

namespace narvo::sync {
namespace {

using namespace std::chrono_literals;
using p2p::Keypair;
using p2p::Multiaddr;
using p2p::PeerId;
using SyncSwarm = p2p::Swarm<SyncExchange>;
using Ev = SyncSwarm::Events;

// Builds the one index entry the node serves, so a test can compare the peer's printed answer with
// to_json of the same value; the hash bytes count up 0, 1, 2 over the hash's length, and the one
// chunk's size equals the file size.
core::FileEntry sample_entry() {
  core::ChunkRef chunk;
  for (std::size_t i = 0; i < chunk.hash.size(); ++i) chunk.hash[i] = static_cast<std::uint8_t>(i);
  chunk.size = 4096;
  core::FileEntry e;
  e.path = "/home/a/notes.txt";
  e.modified = 1700000000;
  e.size = 4096;
  e.chunks.push_back(chunk);
  return e;
}

// Our node: answers GetIndex with one entry, anything else with an Error response.
class Node {
 public:
  // The pump coroutine runs on its own strand of io and keeps a copy of the swarm pointer, so it
  // goes on reading events until the swarm is closed.
  explicit Node(asio::io_context& io)
      : swarm(narvo::testing::make_test_swarm<SyncExchange>(
            io, p2p::SwarmConfig{.protocol = std::string(kSyncProtocol)})) {
    asio::co_spawn(asio::make_strand(io), pump(), asio::detached);
  }
  // Closing the swarm makes next_event yield nothing, which ends the pump loop; waiting for the
  // pump's end keeps the coroutine from touching members after the destructor returns.
  ~Node() {
    swarm->close();
    pump_.wait_end();
  }

  // Listens on a system-chosen loopback port and returns that address with our peer id appended,
  // or an empty string if no NewListenAddr event came within the patience; listen_ is read under
  // the pump's lock because the pump writes it.
  std::string listen() {
    EXPECT_TRUE(swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).has_value());
    pump_.wait_for([&] { return listen_.has_value(); }, narvo::test::kPatience);
    std::lock_guard lk(pump_.mutex());
    return listen_ ? listen_->with(Multiaddr::p2p(swarm->local_peer_id())).to_string() : std::string();
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds t = narvo::test::kPatience) {
    return pump_.wait_for(std::move(pred), t);
  }

  std::shared_ptr<SyncSwarm> swarm;
  // Guarded by mutex().
  std::vector<SyncRequest> inbound;
  // One per ResponseFailed event; the malformed-document test expects exactly one for each
  // document sent.
  std::size_t inbound_failures = 0;
  // Keyed by the id send_request returned, so a test looks up the answer to its own request.
  std::map<p2p::RequestId, SyncResponse> responses;
  std::map<p2p::RequestId, p2p::OutboundFailure> failures;
  std::mutex& mutex() { return pump_.mutex(); }

 private:
  // Turns each swarm event into shared state inside the pump's handler: every inbound request is
  // recorded, then answered at once, GetIndex with sample_entry's index and anything else with an
  // Error.
  asio::awaitable<void> pump() {
    auto s = swarm;
    while (auto ev = co_await s->next_event()) {
      pump_.handle([&] {
        if (auto* r = std::get_if<Ev::InboundRequest>(&*ev)) {
          inbound.push_back(r->request);
          if (std::holds_alternative<SyncRequest::GetIndex>(r->request.value))
            s->send_response(std::move(r->channel), SyncResponse::Index{{sample_entry()}});
          else
            s->send_response(std::move(r->channel), SyncResponse::Error{"unexpected request"});
        } else if (std::get_if<Ev::ResponseFailed>(&*ev)) {
          ++inbound_failures;
        } else if (auto* rr = std::get_if<Ev::ResponseReceived>(&*ev)) {
          responses[rr->request_id] = std::move(rr->response);
        } else if (auto* rf = std::get_if<Ev::RequestFailed>(&*ev)) {
          failures.emplace(rf->request_id, rf->failure);
        } else if (auto* la = std::get_if<Ev::NewListenAddr>(&*ev)) {
          listen_ = la->address;
        }
      });
    }
    pump_.end();
  }

  narvo::testing::EventPump pump_;
  std::optional<Multiaddr> listen_;  // guarded by the pump's lock
};

// Fails every test in SetUp, with the reason JsPeer::missing gives, when the JavaScript peer
// cannot be run.
class SyncExchangeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = narvo::testing::JsPeer::missing(); !why.empty()) GTEST_FAIL() << why;
  }

 private:
  narvo::testing::Runtime rt_;

 protected:
  // Declared after rt_, so it is initialized after it: members initialize in declaration order,
  // and rt_.io exists when this reference binds.
  asio::io_context& io = rt_.io;
};

TEST_F(SyncExchangeInterop, JsPeerAsksForTheIndexAndGetsCompactJson) {
  Node us(io);
  const std::string addr = us.listen();
  ASSERT_FALSE(addr.empty());

  // The JavaScript peer dials us, sends the JSON string "GetIndex" as its request and prints our
  // answer as one line.
  narvo::testing::JsPeer js({"dial", addr, "--document", "\"GetIndex\""});
  auto answer = js.read_line();
  ASSERT_TRUE(answer.has_value());
  const SyncResponse index = SyncResponse::Index{{sample_entry()}};
  // Byte for byte: the answer must be our compact JSON of the same Index.
  EXPECT_EQ(*answer, to_json(index));
  EXPECT_EQ(js.wait(), 0);
  ASSERT_TRUE(us.wait([&] { return us.inbound.size() == 1; }));
  EXPECT_EQ(us.inbound[0], SyncRequest{SyncRequest::GetIndex{}});
}

TEST_F(SyncExchangeInterop, ADocumentThatIsNoRequestGetsNoAnswer) {
  Node us(io);
  const std::string addr = us.listen();
  // Four documents that decode to no request: an object with a number, an unknown variant,
  // truncated JSON and an empty document; each gets no answer, so the peer exits with 1.
  for (const char* doc : {"{\"GetIndex\":1}", "\"Bogus\"", "[1,2", ""}) {
    SCOPED_TRACE(doc);
    narvo::testing::JsPeer js({"dial", addr, "--document", doc});
    EXPECT_EQ(js.wait(), 1);
  }
  // Each rejected stream shows up on our side as one ResponseFailed and never as an
  // InboundRequest.
  ASSERT_TRUE(us.wait([&] { return us.inbound_failures == 4; }));
  std::lock_guard lk(us.mutex());
  EXPECT_TRUE(us.inbound.empty());
}

TEST_F(SyncExchangeInterop, WeHandshakeWithTheJsPeerAndReadItsAnswer) {
  narvo::testing::JsPeer js(
      {"listen", "--answer", "{\"HandshakeOk\":{\"node_id\":\"node-b\",\"node_name\":\"Beta\\n\"}}"});
  auto line = js.read_line();
  ASSERT_TRUE(line.has_value());
  auto addr = Multiaddr::parse(*line);
  ASSERT_TRUE(addr.has_value()) << *line;
  const PeerId them = *addr->peer_id();

  Node us(io);
  // Gives the swarm an address for them, so send_request can dial without any other discovery.
  us.swarm->add_address(them, *addr);
  const auto id = us.swarm->send_request(them, SyncRequest::Handshake{"net-test", "node-a", "Alpha"});
  // Exactly one outcome, answer or failure, is expected for the one request sent.
  ASSERT_TRUE(us.wait([&] { return us.responses.size() + us.failures.size() == 1; }));
  // The streamed message is evaluated only when the assertion fails, so begin() then points at a
  // real entry.
  ASSERT_TRUE(us.failures.empty()) << us.failures.begin()->second.debug();
  const SyncResponse want = SyncResponse::HandshakeOk{"node-b", "Beta\n"};
  EXPECT_EQ(us.responses[id], want) << debug_string(us.responses[id]);
}

}  // namespace
}  // namespace narvo::sync
