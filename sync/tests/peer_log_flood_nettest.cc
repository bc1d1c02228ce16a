// The network task's log under a peer that makes its requests fail at will: an admitted
// peer sends a thousand requests that cannot be read, over TCP, Noise and Yamux on the
// loopback of a private network namespace. The log holds ten "Failed to send response to"
// lines of that minute and, with the first such line of a later minute, one line summing
// up the rest. The minute is the limit clock's, which the test moves by hand.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <future>

#include "core/src/line_limit.h"
#include "sync/src/network/handle.h"
#include "sync/src/protocol.h"
#include "sync/tests/support/log_capture.h"
#include "sync/tests/support/memory_store.h"
#include "sync/tests/support/swarm_node.h"

namespace narvo::sync {
namespace {

using namespace std::chrono_literals;
using narvo::testing::LogCapture;
using p2p::test_support::Bytes;
using p2p::test_support::Ev;
using p2p::test_support::failure_for;
using p2p::test_support::response_for;
using narvo::test::eventually;
using narvo::test::kPatience;

constexpr const char* kNetwork = "flood-net";
constexpr const char* kListen = "/ip4/127.0.0.1/tcp/47331";

std::atomic<log::LimitClock::rep> ticks{std::chrono::duration_cast<log::LimitClock::duration>(100h).count()};
log::LimitClock::time_point test_now() { return log::LimitClock::time_point(log::LimitClock::duration(ticks.load())); }

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::size_t count(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

TEST(PeerLogFlood, ResponsesAPeerMakesFailAreSummedUpPastTenAMinute) {
  log::set_limit_clock(&test_now);
  narvo::testing::Runtime rt;
  const std::size_t mark = LogCapture::get().mark();
  NetworkOptions options;
  options.listen_address = kListen;
  auto handle = std::make_unique<NetworkHandle>(NetworkHandle::start(
      rt.io.get_executor(), {kNetwork, "node-a", "Node A"}, std::make_shared<narvo::testing::MemoryStore>(), options));
  // The daemon side takes every event.
  auto events_taken = asio::co_spawn(
      rt.io,
      [h = handle.get()]() -> asio::awaitable<void> {
        while (co_await h->next_event()) {
        }
      },
      asio::use_future);
  auto line = LogCapture::get().wait_for(mark, "Local peer ID: ");
  ASSERT_TRUE(line);
  const auto node_id = *p2p::PeerId::parse(line->substr(line->find("Local peer ID: ") + 15));
  ASSERT_TRUE(LogCapture::get().wait_for(mark, "Listening on /ip4/127.0.0.1/tcp/47331"));

  {
    // Each request the peer sends keeps room for its answer in the process's budget for
    // what remotes send, which the node, in this same process, reads with: answers of at
    // most 1 MiB leave the node its room however many requests wait.
    p2p::SwarmConfig peer_cfg;
    peer_cfg.max_response_size = 1024 * 1024;
    p2p::test_support::Node peer(rt.io, peer_cfg);
    peer.swarm->add_address(node_id, p2p::Multiaddr::parse(kListen)->with(p2p::Multiaddr::p2p(node_id)));
    // A request the task answers: every event queued before it has been handled once the
    // answer is back.
    const auto handshake = [&] {
      const auto id = peer.swarm->send_request(
          node_id, bytes_of(to_json(SyncRequest(SyncRequest::Handshake{kNetwork, "flood", "Flood"}))));
      EXPECT_TRUE(eventually([&] { return response_for(peer, id) || failure_for(peer, id); }));
      const auto r = response_for(peer, id);
      return r && std::string(r->begin(), r->end()).find("HandshakeOk") != std::string::npos;
    };
    ASSERT_TRUE(handshake());  // admitted

    // A thousand requests that end in the middle of their text: the node cannot read them
    // and resets each stream.
    const Bytes cut = bytes_of(R"({"GetChunks":{"hashes":[)");
    std::size_t failed = peer.count<Ev::RequestFailed>();
    for (int i = 0; i < 1000; ++i) peer.swarm->send_request(node_id, cut);
    ASSERT_TRUE(peer.wait_count<Ev::RequestFailed>(failed + 1000));
    // The outcomes reach the task a while after the peer saw its streams reset (they queue
    // behind each other), so the test waits for the lines rather than for a reply: ten of
    // them in this minute, and no more however long it waits for the rest.
    const std::string line_text = "WARN narvo_sync::network: Failed to send response to " + peer.id().to_string();
    EXPECT_TRUE(eventually([&] { return count(LogCapture::get().since(mark), line_text) >= 10; }));
    ASSERT_TRUE(handshake());
    auto lines = LogCapture::get().since(mark);
    EXPECT_EQ(count(lines, line_text), 10u);
    EXPECT_EQ(count(lines, "more responses not sent"), 0u);

    // Each later minute (the clock moved by hand), the first such line comes after one
    // that sums up those left out in the minute before; outcomes of the thousand handled
    // only after the clock moved are lines or sums of that later minute. The peer makes
    // one response fail each minute until every failure is either a line or in a sum: the
    // log holds at most ten lines and one sum a minute.
    const std::string summary = "WARN narvo_sync::network: ... and ";
    std::size_t made = 1000, written = 10, summed = 0;
    int minutes = 1;
    for (; written + summed < made && minutes < 30; ++minutes) {
      const std::size_t window = LogCapture::get().mark();
      ticks += std::chrono::duration_cast<log::LimitClock::duration>(61s).count();
      failed = peer.count<Ev::RequestFailed>();
      peer.swarm->send_request(node_id, cut);
      ++made;
      ASSERT_TRUE(peer.wait_count<Ev::RequestFailed>(failed + 1));
      ASSERT_TRUE(handshake());
      std::size_t sums = 0;
      lines = LogCapture::get().since(window);
      for (const auto& l : lines) {
        const auto at = l.find(summary);
        if (at == std::string::npos || l.find(" more responses not sent") == std::string::npos) continue;
        ++sums;
        summed += std::stoul(l.substr(at + summary.size()));
      }
      EXPECT_LE(sums, 1u) << "minute " << minutes;
      written += count(lines, line_text);
    }
    EXPECT_EQ(written + summed, made);
    EXPECT_LE(written, 10u * static_cast<std::size_t>(minutes));
  }
  auto stopped = asio::co_spawn(rt.io, handle->shutdown(), asio::use_future);
  ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
  events_taken.wait_for(kPatience);
  log::set_limit_clock(nullptr);
}

}  // namespace
}  // namespace narvo::sync
