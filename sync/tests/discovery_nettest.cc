// Swarms that find their peers by mDNS, inside a private network namespace: two of our own
// find each other, connect by peer id alone and exchange a request; a stopped one expires
// at the other; and our swarm and an independent JavaScript libp2p peer
// (tests/interop/mdns_peer.mjs with @libp2p/mdns) find each other and connect.
#include "sync/src/behaviour/discovery.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "sync/src/mdns/dns.h"
#include "sync/src/p2p/bytes_codec.h"
#include "sync/tests/support/child_process.h"
#include "sync/tests/support/event_pump.h"
#include "sync/tests/support/test_runtime.h"
#include "tests/support/eventually.h"

extern char** environ;

namespace narvo::behaviour {
namespace {

using namespace std::chrono_literals;
using p2p::Keypair;
using p2p::Multiaddr;
using p2p::PeerId;
using p2p::RequestId;
using Bytes = std::vector<std::uint8_t>;
using TestSwarm = p2p::Swarm<p2p::BytesCodec>;
using Ev = TestSwarm::Events;
using Discovery = MdnsDiscovery<p2p::BytesCodec>;

const std::filesystem::path kInteropDir = std::filesystem::path(NARVO_SOURCE_DIR) / "sync" / "tests" / "interop";

using narvo::testing::Runtime;
using narvo::test::eventually;
using narvo::test::kPatience;

// Quick discovery for tests: frequent queries, short-lived records.
p2p::mdns::MdnsConfig quick_mdns(bool goodbye = true) {
  p2p::mdns::MdnsConfig cfg;
  cfg.ttl = 2s;
  cfg.query_interval = 500ms;
  cfg.send_goodbye = goodbye;
  return cfg;
}

// One swarm with mDNS discovery, and a coroutine that reads its events through the
// discovery (as the network task does): inbound requests are answered with the request
// reversed, the addresses of Discovered events are registered with the swarm again (as
// the network task does), everything else is recorded. While `hold` is set the reader
// takes no events.
class Node {
 public:
  Node(asio::io_context& io, p2p::mdns::MdnsConfig mdns_cfg)
      : swarm(narvo::testing::make_test_swarm<p2p::BytesCodec>(io)) {
    auto d = Discovery::create(io.get_executor(), swarm, std::move(mdns_cfg));
    EXPECT_TRUE(d) << d.error().message();
    if (d) discovery = std::move(*d);
    asio::co_spawn(asio::make_strand(io), pump(), asio::detached);
  }
  ~Node() { shut_down(); }

  // Closes the swarm and stops discovery; waits for the event reader to end (a held
  // reader is let go first).
  void shut_down() {
    hold = false;
    swarm->close();
    if (discovery) discovery->stop();
    record_.pump.wait_end();
  }

  const PeerId& id() const { return swarm->local_peer_id(); }

  Multiaddr listen() {
    EXPECT_TRUE(swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).has_value());
    auto l = record_.first<Ev::NewListenAddr>(kPatience);
    EXPECT_TRUE(l.has_value());
    return l ? l->address : Multiaddr();
  }

  template <class E>
  std::vector<E> all() {
    return record_.all<E>();
  }

  // Waits until an event of kind E was recorded.
  template <class E>
  bool wait_any(std::chrono::milliseconds t = kPatience) {
    return record_.wait_for([&](const auto& events) {
      for (auto& e : events)
        if (std::holds_alternative<E>(e)) return true;
      return false;
    }, t);
  }

  // Waits until a Discovered (or Expired) event names `peer`; returns the addresses that
  // such events named for it so far.
  template <class E>
  std::optional<std::vector<Multiaddr>> wait_peer(const PeerId& peer, std::chrono::milliseconds t = kPatience) {
    std::vector<Multiaddr> addrs;
    if (!record_.wait_for(
            [&](const auto& events) {
              addrs.clear();
              for (auto& e : events)
                if (auto* x = std::get_if<E>(&e))
                  for (auto& [p, a] : x->peers)
                    if (p == peer) addrs.push_back(a);
              return !addrs.empty();
            },
            t))
      return std::nullopt;
    return addrs;
  }

  std::shared_ptr<TestSwarm> swarm;
  std::unique_ptr<Discovery> discovery;
  std::atomic<bool> hold{false};

 private:
  using Recorded = std::variant<Ev::ConnectionEstablished, Ev::ConnectionClosed, Ev::NewListenAddr,
                                Ev::OutgoingConnectionError, Ev::ResponseReceived, Ev::RequestFailed, Ev::Discovered,
                                Ev::Expired>;

  asio::awaitable<void> pump() {
    auto s = swarm;
    Discovery* d = discovery.get();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      while (hold) {
        pause.expires_after(10ms);
        std::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      std::optional<TestSwarm::Event> ev;
      if (d)
        ev = co_await d->next_event();
      else
        ev = co_await s->next_event();
      if (!ev) break;
      record_.handle([&](auto& events) {
        std::visit(
            [&](auto& e) {
              using E = std::decay_t<decltype(e)>;
              if constexpr (std::is_same_v<E, Ev::InboundRequest>) {
                s->send_response(std::move(e.channel), Bytes(e.request.rbegin(), e.request.rend()));
              } else if constexpr (std::is_same_v<E, Ev::Discovered>) {
                for (auto& [p, a] : e.peers) s->add_address(p, a);
                events.push_back(std::move(e));
              } else if constexpr (std::is_constructible_v<Recorded, E>) {
                events.push_back(std::move(e));
              }
            },
            *ev);
      });
    }
    record_.pump.end();
  }

  narvo::testing::EventRecord<Recorded> record_;
};

bool contains(const std::vector<Multiaddr>& v, const Multiaddr& a) { return std::find(v.begin(), v.end(), a) != v.end(); }

TEST(Discovery, TwoSwarmsFindEachOtherConnectByIdAndExpire) {
  Runtime rt;
  // `a` leaves without a goodbye: `b` must let its records run out. They live 5 s: a
  // record renewed a little late still outlives the 1 s asserted below.
  p2p::mdns::MdnsConfig no_goodbye = quick_mdns(/*goodbye=*/false);
  no_goodbye.ttl = 5s;
  Node a(rt.io, no_goodbye), b(rt.io, quick_mdns());
  const Multiaddr addr_a = a.listen();
  const Multiaddr addr_b = b.listen();

  // Each finds the other at the address it listens on, and never itself.
  auto seen_a = b.wait_peer<Ev::Discovered>(a.id());
  ASSERT_TRUE(seen_a);
  EXPECT_TRUE(contains(*seen_a, addr_a)) << addr_a.to_string();
  auto seen_b = a.wait_peer<Ev::Discovered>(b.id());
  ASSERT_TRUE(seen_b);
  EXPECT_TRUE(contains(*seen_b, addr_b)) << addr_b.to_string();
  EXPECT_FALSE(b.wait_peer<Ev::Discovered>(b.id(), 0ms));
  EXPECT_TRUE(contains(b.discovery->addresses_of(a.id()), addr_a));

  // Discovery registered the address with the swarm: the peer id alone is enough.
  EXPECT_TRUE(b.swarm->dial(a.id()));
  ASSERT_TRUE(b.wait_any<Ev::ConnectionEstablished>());
  EXPECT_EQ(b.all<Ev::ConnectionEstablished>()[0].peer, a.id());
  const RequestId r = b.swarm->send_request(a.id(), Bytes{1, 2, 3});
  ASSERT_TRUE(b.wait_any<Ev::ResponseReceived>());
  auto resp = b.all<Ev::ResponseReceived>()[0];
  EXPECT_EQ(resp.request_id, r);
  EXPECT_EQ(resp.response, (Bytes{3, 2, 1}));

  // `a` stops: its records expire at `b` once their time-to-live is over.
  const auto stopped = std::chrono::steady_clock::now();
  a.shut_down();
  auto expired = b.wait_peer<Ev::Expired>(a.id());
  ASSERT_TRUE(expired);
  EXPECT_TRUE(contains(*expired, addr_a));
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 1s);  // no goodbye: by the TTL only
  EXPECT_TRUE(b.discovery->addresses_of(a.id()).empty());
}

TEST(Discovery, AGoodbyeExpiresAPeerAtOnce) {
  Runtime rt;
  p2p::mdns::MdnsConfig long_lived = quick_mdns();
  long_lived.ttl = 120s;
  Node a(rt.io, long_lived), b(rt.io, long_lived);
  const Multiaddr addr_a = a.listen();
  b.listen();
  ASSERT_TRUE(b.wait_peer<Ev::Discovered>(a.id()));
  a.shut_down();
  auto expired = b.wait_peer<Ev::Expired>(a.id());
  ASSERT_TRUE(expired);
  EXPECT_TRUE(contains(*expired, addr_a));
}

// Sends hand-made mDNS answers to the group on the loopback, as a spoofing host would.
class Spoofer {
 public:
  explicit Spoofer(asio::io_context& io) : socket_(io) {
    socket_.open(asio::ip::udp::v4());
    socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    socket_.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()));
  }
  // One answer naming `peer` at `address` with `ttl` (0: a goodbye).
  void announce(const PeerId& peer, const Multiaddr& address, std::uint32_t ttl) {
    using namespace p2p::mdns;
    Message m;
    m.flags = kFlagResponse | kFlagAuthoritative;
    const std::string instance = "s" + std::to_string(++n_) + "._p2p._udp.local";
    m.answers.push_back(ResourceRecord{"_p2p._udp.local", static_cast<std::uint16_t>(RecordType::Ptr), kClassIn, false,
                                       ttl, PtrData{instance}});
    m.additionals.push_back(ResourceRecord{instance, static_cast<std::uint16_t>(RecordType::Txt), kClassIn, true, ttl,
                                           TxtData{{"dnsaddr=" + address.with(Multiaddr::p2p(peer)).to_string()}}});
    auto bytes = write_message(m);
    ASSERT_TRUE(bytes);
    socket_.send_to(asio::buffer(*bytes), asio::ip::udp::endpoint(asio::ip::make_address_v4("224.0.0.251"), 5353));
  }

 private:
  asio::ip::udp::socket socket_;
  int n_ = 0;
};

PeerId made_up_peer() { return PeerId::from_public_key(Keypair::generate().public_key()); }

// Spoofed announce-then-withdraw pairs, taken by a reader that registers every discovered
// address again only after the withdrawal was already read by mDNS: nothing of them stays
// in the swarm's address book, and none of them can be dialled.
TEST(Discovery, SpoofedPeersThatWithdrawLeaveNothingInTheSwarm) {
  Runtime rt;
  Node b(rt.io, quick_mdns());
  b.listen();
  ASSERT_EQ(b.swarm->address_count(), 0u);
  Spoofer spoofer(rt.io);
  constexpr int kPeers = 100;
  std::vector<PeerId> fakes;
  b.hold = true;
  // mDNS reads both halves of every pair before the reader takes the first event: each
  // half is sent once mDNS holds what the one before did (one datagram in flight at a time,
  // so that none is lost to a full socket buffer).
  for (int i = 0; i < kPeers; ++i) {
    fakes.push_back(made_up_peer());
    const Multiaddr a = *Multiaddr::parse("/ip4/10.9.0.1/tcp/" + std::to_string(2000 + i));
    spoofer.announce(fakes.back(), a, 120);
    ASSERT_TRUE(eventually([&] { return !b.discovery->addresses_of(fakes.back()).empty(); })) << i;
    spoofer.announce(fakes.back(), a, 0);
    ASSERT_TRUE(eventually([&] { return b.discovery->addresses_of(fakes.back()).empty(); })) << i;
  }
  b.hold = false;
  auto expired_fakes = [&] {
    std::size_t n = 0;
    for (auto& e : b.all<Ev::Expired>()) n += e.peers.size();
    return n;
  };
  EXPECT_TRUE(eventually([&] { return expired_fakes() >= static_cast<std::size_t>(kPeers); }));
  ASSERT_EQ(expired_fakes(), static_cast<std::size_t>(kPeers));
  EXPECT_EQ(b.all<Ev::Discovered>().size(), static_cast<std::size_t>(kPeers));
  EXPECT_EQ(b.swarm->address_count(), 0u);
  for (const PeerId& p : fakes) {
    EXPECT_TRUE(b.swarm->addresses_of(p).empty());
    EXPECT_FALSE(b.swarm->dial(p));
  }
  EXPECT_EQ(b.all<Ev::OutgoingConnectionError>().size(), 0u);
}

// An address whose record has run out is not dialled even before its expiry was reported,
// and it leaves the book; a renewed record keeps the address dialable.
TEST(Discovery, AnAddressIsDialledOnlyWhileItsRecordLives) {
  Runtime rt;
  Node b(rt.io, quick_mdns());
  const PeerId gone = made_up_peer();
  const Multiaddr dead = *Multiaddr::parse("/ip4/127.0.0.1/tcp/9");
  // A record of a few seconds: the checks before its end cannot be late for it.
  const auto now = std::chrono::steady_clock::now();
  const auto end = now + 3s;
  b.swarm->add_address(gone, dead, end);
  b.swarm->add_address(gone, dead);  // as a reader of the Discovered event does: keeps the expiry
  EXPECT_EQ(b.swarm->addresses_of(gone), (std::vector<Multiaddr>{dead}));
  b.swarm->add_address(gone, dead, now - 1ms);  // a record already over registers nothing new
  EXPECT_EQ(b.swarm->address_count(), 1u);
  std::this_thread::sleep_until(end + 100ms);
  EXPECT_TRUE(b.swarm->addresses_of(gone).empty());
  EXPECT_FALSE(b.swarm->dial(gone));
  const RequestId r = b.swarm->send_request(gone, Bytes{1});
  ASSERT_TRUE(b.wait_any<Ev::RequestFailed>());
  EXPECT_EQ(b.all<Ev::RequestFailed>()[0].request_id, r);
  EXPECT_EQ(b.all<Ev::RequestFailed>()[0].failure.kind, p2p::OutboundFailure::Kind::DialFailure);
  EXPECT_EQ(b.all<Ev::OutgoingConnectionError>().size(), 0u);  // nothing was dialled
  EXPECT_EQ(b.swarm->address_count(), 0u);

  // A real peer whose records are renewed past the expiry first registered stays dialable:
  // the swarm asks mDNS for its live records before it dials. Its records live 4 s, so
  // that renewals (every 500 ms) a little late still keep them alive.
  p2p::mdns::MdnsConfig renewed = quick_mdns();
  renewed.ttl = 4s;
  Node a(rt.io, renewed);
  const Multiaddr addr_a = a.listen();
  ASSERT_TRUE(b.wait_peer<Ev::Discovered>(a.id()));
  std::this_thread::sleep_for(5s);  // longer than the TTL of the first record
  EXPECT_TRUE(b.swarm->dial(a.id()));
  ASSERT_TRUE(b.wait_any<Ev::ConnectionEstablished>());
  EXPECT_TRUE(contains(b.swarm->addresses_of(a.id()), addr_a));
}

TEST(DiscoveryDeathTest, AServiceThatCannotBeCreatedIsAPanic) {
  // A socket on the port without SO_REUSEPORT keeps the service from binding it.
  asio::io_context io;
  asio::ip::udp::socket blocker(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 5390));
  p2p::mdns::MdnsConfig cfg;
  cfg.port = 5390;
  const PeerId local = PeerId::from_public_key(Keypair::generate().public_key());

  auto swarm = TestSwarm::create(io.get_executor(), local, p2p::noise_transport(Keypair::generate(), 10s),
                                 p2p::BytesCodec{});
  auto d = Discovery::create(io.get_executor(), swarm, cfg);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().value(), EADDRINUSE) << d.error().message();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(create_mdns_or_panic(io.get_executor(), local, cfg),
               "mDNS should initialize: Os \\{ code: 98, kind: AddrInUse, message: \"Address (already )?in use\" \\}");
  EXPECT_DEATH(Discovery::create_or_panic(io.get_executor(), swarm, cfg), "mDNS should initialize: Os");
  swarm->close();
}

using narvo::testing::ChildProcess;
using narvo::testing::words;

TEST(Discovery, OurSwarmAndAJavaScriptPeerFindEachOther) {
  ASSERT_TRUE(std::filesystem::exists(kInteropDir / "node_modules" / "@libp2p" / "mdns"))
      << "run `npm ci` in " << kInteropDir << " first";
  Runtime rt;
  Node ours(rt.io, quick_mdns());
  const Multiaddr our_addr = ours.listen();

  // It lives long enough for a slow start; the test ends it when done.
  ChildProcess js({"node", (kInteropDir / "mdns_peer.mjs").string(), "300", "500"});
  ASSERT_TRUE(js.started());
  auto self_line = js.wait_line([](const std::string& l) { return l.rfind("self ", 0) == 0; });
  ASSERT_TRUE(self_line) << js.all_output();
  auto js_peer = PeerId::parse(words(*self_line).at(1));
  ASSERT_TRUE(js_peer) << *self_line;
  auto addr_line = js.wait_line([](const std::string& l) { return l.rfind("addr ", 0) == 0; });
  ASSERT_TRUE(addr_line) << js.all_output();
  auto js_addr = Multiaddr::parse(words(*addr_line).at(1));
  ASSERT_TRUE(js_addr) << *addr_line;

  // The JavaScript peer finds our swarm at its TCP listen address.
  const std::string found_prefix = "discovered " + ours.id().to_string() + " ";
  auto found = js.wait_line([&](const std::string& l) { return l.rfind(found_prefix, 0) == 0; });
  ASSERT_TRUE(found) << js.all_output();
  const auto found_words = words(*found);
  EXPECT_NE(std::find(found_words.begin(), found_words.end(), our_addr.to_string()), found_words.end()) << *found;

  // Our swarm reports the JavaScript peer with its TCP address.
  auto seen = ours.wait_peer<Ev::Discovered>(*js_peer);
  ASSERT_TRUE(seen) << js.all_output();
  EXPECT_TRUE(contains(*seen, js_addr->without_peer_id())) << js_addr->to_string();

  // Dialled by its id alone, it connects; it does not speak our protocol, so a request
  // to it fails as unsupported.
  EXPECT_TRUE(ours.swarm->dial(*js_peer));
  ASSERT_TRUE(ours.wait_any<Ev::ConnectionEstablished>()) << js.all_output();
  EXPECT_EQ(ours.all<Ev::ConnectionEstablished>()[0].peer, *js_peer);
  const RequestId r = ours.swarm->send_request(*js_peer, Bytes{1});
  ASSERT_TRUE(ours.wait_any<Ev::RequestFailed>());
  auto failed = ours.all<Ev::RequestFailed>()[0];
  EXPECT_EQ(failed.request_id, r);
  EXPECT_EQ(failed.failure.kind, p2p::OutboundFailure::Kind::UnsupportedProtocols) << failed.failure.debug();
}

}  // namespace
}  // namespace narvo::behaviour
