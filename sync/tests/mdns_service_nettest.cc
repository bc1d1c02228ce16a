// The mDNS service on the loopback of a private network namespace: two services find each
// other, refresh each other while alive and expire each other when one stops; hand-built
// packets check what the service reads and what it answers.
#include "sync/src/mdns/service.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/src/log.h"
#include "sync/src/mdns/dns.h"
#include "tests/support/eventually.h"

namespace narvo::p2p::mdns {
namespace {

using namespace std::chrono_literals;

PeerId fresh_peer() { return PeerId::from_public_key(Keypair::generate().public_key()); }

Multiaddr addr(std::string_view text) {
  auto a = Multiaddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : Multiaddr();
}

MdnsConfig fast_config() {
  MdnsConfig c;
  c.ttl = 2s;
  c.query_interval = 300ms;
  return c;
}

// An io_context run by two threads, so the service's strand is really exercised. The
// threads run from `run()` until the returned guard is destroyed; a test declares that
// guard last, so no handler runs any more when the services and logs it uses go away.
class Runtime {
 public:
  class Running {
   public:
    explicit Running(Runtime& rt) : rt_(rt) {
      for (int i = 0; i < 2; ++i) rt_.threads_.emplace_back([this] { rt_.io_.run(); });
    }
    ~Running() {
      rt_.guard_.reset();
      rt_.io_.stop();
      for (auto& t : rt_.threads_) t.join();
    }

   private:
    Runtime& rt_;
  };

  asio::io_context& io() { return io_; }
  Running run() { return Running(*this); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// Takes every event of a service in a coroutine of its own and lets the test wait for one.
class EventLog {
 public:
  void attach(asio::io_context& io, MdnsService& svc) {
    asio::co_spawn(
        io,
        [this, &svc]() -> asio::awaitable<void> {
          while (auto ev = co_await svc.next_event()) {
            std::lock_guard lock(mu_);
            events_.push_back(std::move(*ev));
            cv_.notify_all();
          }
          std::lock_guard lock(mu_);
          ended_ = true;
          cv_.notify_all();
        },
        asio::detached);
  }

  // Waits until an event satisfies `pred`; returns it.
  std::optional<MdnsEvent> wait_for(std::function<bool(const MdnsEvent&)> pred,
                                    std::chrono::milliseconds timeout = narvo::test::kPatience) {
    std::unique_lock lock(mu_);
    std::optional<MdnsEvent> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const MdnsEvent& e : events_) {
        if (pred(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  bool wait_ended(std::chrono::milliseconds timeout = narvo::test::kPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }

  std::vector<MdnsEvent> snapshot() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MdnsEvent> events_;
  bool ended_ = false;
};

auto is(MdnsEvent::Kind kind, const PeerId& peer) {
  return [kind, peer](const MdnsEvent& e) { return e.kind == kind && e.peer_id == peer; };
}

bool about(const std::vector<MdnsEvent>& events, const PeerId& peer) {
  return std::any_of(events.begin(), events.end(), [&](const MdnsEvent& e) { return e.peer_id == peer; });
}

TEST(MdnsService, TwoServicesDiscoverEachOtherAndNotThemselves) {
  Runtime rt;
  const PeerId pa = fresh_peer();
  const PeerId pb = fresh_peer();
  auto a = MdnsService::create(rt.io().get_executor(), pa, {addr("/ip4/0.0.0.0/tcp/4001")}, fast_config());
  ASSERT_TRUE(a) << a.error().message();
  const std::vector<Multiaddr> b_addrs = {addr("/ip4/127.0.0.1/tcp/5001"), addr("/ip4/127.0.0.1/tcp/5002")};
  auto b = MdnsService::create(rt.io().get_executor(), pb, b_addrs, fast_config());
  ASSERT_TRUE(b) << b.error().message();
  EventLog la, lb;
  la.attach(rt.io(), *a);
  lb.attach(rt.io(), *b);
  auto running = rt.run();

  auto at_a = la.wait_for(is(MdnsEvent::Kind::Discovered, pb));
  ASSERT_TRUE(at_a);
  // One event carries both addresses of the one answer, without the /p2p suffix.
  EXPECT_EQ(at_a->addresses, b_addrs);
  auto at_b = lb.wait_for(is(MdnsEvent::Kind::Discovered, pa));
  ASSERT_TRUE(at_b);
  // 0.0.0.0 is announced as the interface's address.
  EXPECT_EQ(at_b->addresses, (std::vector<Multiaddr>{addr("/ip4/127.0.0.1/tcp/4001")}));
  EXPECT_EQ(a->addresses_of(pb), at_a->addresses);

  EXPECT_FALSE(about(la.snapshot(), pa));
  EXPECT_FALSE(about(lb.snapshot(), pb));

  const std::string& name = a->peer_name();
  EXPECT_GE(name.size(), 32u);
  EXPECT_LE(name.size(), 63u);
  EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) { return std::islower(c) || std::isdigit(c); }));
  EXPECT_NE(name, b->peer_name());
}

TEST(MdnsService, PeersRefreshEachOtherAndExpireAfterTheTtlOnceOneStops) {
  Runtime rt;
  const PeerId pa = fresh_peer();
  const PeerId pb = fresh_peer();
  // Records of 4 s, renewed every 300 ms: a renewal a little late still keeps them alive.
  MdnsConfig refreshed = fast_config();
  refreshed.ttl = 4s;
  MdnsConfig quiet = refreshed;
  quiet.send_goodbye = false;
  auto a = MdnsService::create(rt.io().get_executor(), pa, {addr("/ip4/127.0.0.1/tcp/4001")}, refreshed);
  auto b = MdnsService::create(rt.io().get_executor(), pb, {addr("/ip4/127.0.0.1/tcp/5001")}, quiet);
  ASSERT_TRUE(a && b);
  EventLog la;
  la.attach(rt.io(), *a);
  auto running = rt.run();
  ASSERT_TRUE(la.wait_for(is(MdnsEvent::Kind::Discovered, pb)));

  // Longer than the TTL: the queries keep the entry alive.
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(la.wait_for(is(MdnsEvent::Kind::Expired, pb), 0ms));

  const auto stopped = std::chrono::steady_clock::now();
  b->stop();
  auto expired = la.wait_for(is(MdnsEvent::Kind::Expired, pb));
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->addresses, (std::vector<Multiaddr>{addr("/ip4/127.0.0.1/tcp/5001")}));
  // No goodbye: it is the TTL that ran out.
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 500ms);
  EXPECT_TRUE(a->addresses_of(pb).empty());
}

TEST(MdnsService, GoodbyeExpiresAtOnceAndStopEndsTheEvents) {
  Runtime rt;
  const PeerId pa = fresh_peer();
  const PeerId pb = fresh_peer();
  MdnsConfig slow = fast_config();
  slow.ttl = 120s;  // only the goodbye can expire it within the test
  auto a = MdnsService::create(rt.io().get_executor(), pa, {addr("/ip4/127.0.0.1/tcp/4001")}, slow);
  auto b = MdnsService::create(rt.io().get_executor(), pb, {addr("/ip4/127.0.0.1/tcp/5001")}, slow);
  ASSERT_TRUE(a && b);
  EventLog la, lb;
  la.attach(rt.io(), *a);
  lb.attach(rt.io(), *b);
  auto running = rt.run();
  ASSERT_TRUE(la.wait_for(is(MdnsEvent::Kind::Discovered, pb)));
  b->stop();
  EXPECT_TRUE(la.wait_for(is(MdnsEvent::Kind::Expired, pb)));
  EXPECT_TRUE(lb.wait_ended());
}

TEST(MdnsService, AServiceDroppedWithItsStoppedRuntimeStillSaysGoodbye) {
  // As at the end of the process: the runtime's threads stop first, then its pending work
  // is destroyed with the service in it, and the service's strand never runs again.
  Runtime rt;
  const PeerId pa = fresh_peer();
  const PeerId pb = fresh_peer();
  MdnsConfig slow = fast_config();
  slow.ttl = 120s;  // only the goodbye can expire it within the test
  auto a = MdnsService::create(rt.io().get_executor(), pa, {addr("/ip4/127.0.0.1/tcp/4001")}, slow);
  ASSERT_TRUE(a);
  EventLog la;
  la.attach(rt.io(), *a);
  auto running = rt.run();
  {
    auto ending = std::make_unique<Runtime>();
    std::optional<MdnsService> b;
    auto created = MdnsService::create(ending->io().get_executor(), pb, {addr("/ip4/127.0.0.1/tcp/5001")}, slow);
    ASSERT_TRUE(created);
    b.emplace(std::move(*created));
    {
      auto running_b = ending->run();
      ASSERT_TRUE(la.wait_for(is(MdnsEvent::Kind::Discovered, pb)));
    }
    b->stop();  // posted to a runtime that no longer runs
    b.reset();
    ending.reset();
  }
  EXPECT_TRUE(la.wait_for(is(MdnsEvent::Kind::Expired, pb)));
}

TEST(MdnsService, NewListenAddressesAreAnnouncedWithoutWaitingForAQuery) {
  Runtime rt;
  const PeerId pa = fresh_peer();
  const PeerId pb = fresh_peer();
  MdnsConfig slow = fast_config();
  slow.query_interval = 60s;
  auto a = MdnsService::create(rt.io().get_executor(), pa, {addr("/ip4/127.0.0.1/tcp/4001")}, slow);
  ASSERT_TRUE(a);
  EventLog la;
  la.attach(rt.io(), *a);
  std::optional<MdnsService> b;
  auto running = rt.run();
  std::this_thread::sleep_for(300ms);
  // b starts with nothing to announce, as a swarm that is not listening yet.
  auto created = MdnsService::create(rt.io().get_executor(), pb, {}, slow);
  ASSERT_TRUE(created);
  b.emplace(std::move(*created));
  // Past b's first query and its repeat: only an announcement can tell a about b now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(about(la.snapshot(), pb));
  b->set_listen_addrs({addr("/ip4/127.0.0.1/tcp/5001")});
  auto ev = la.wait_for(is(MdnsEvent::Kind::Discovered, pb));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->addresses, (std::vector<Multiaddr>{addr("/ip4/127.0.0.1/tcp/5001")}));

  // An added address is a discovery of that address alone.
  b->add_listen_addr(addr("/ip4/127.0.0.1/tcp/5002"));
  auto more = la.wait_for(
      [&](const MdnsEvent& e) {
        return e.kind == MdnsEvent::Kind::Discovered && e.peer_id == pb && e.addresses != ev->addresses;
      });
  ASSERT_TRUE(more);
  EXPECT_EQ(more->addresses, (std::vector<Multiaddr>{addr("/ip4/127.0.0.1/tcp/5002")}));
  EXPECT_EQ(a->addresses_of(pb), (std::vector<Multiaddr>{addr("/ip4/127.0.0.1/tcp/5001"), addr("/ip4/127.0.0.1/tcp/5002")}));
}

TEST(MdnsService, CancelledWaitForAnEventReturns) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt;
  auto a = MdnsService::create(rt.io().get_executor(), fresh_peer(), {}, fast_config());
  ASSERT_TRUE(a);
  auto running = rt.run();
  auto done = asio::co_spawn(
      rt.io(),
      [&]() -> asio::awaitable<bool> {
        asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
        auto r = co_await (a->next_event() || t.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
      },
      asio::use_future);
  ASSERT_EQ(done.wait_for(narvo::test::kPatience), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

// A plain UDP socket on an ephemeral port that sends to the mDNS group on the loopback.
class Injector {
 public:
  explicit Injector(asio::io_context& io) : socket_(io) {
    socket_.open(asio::ip::udp::v4());
    socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    socket_.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()));
    socket_.set_option(asio::ip::multicast::enable_loopback(true));
  }
  void send(const Message& m) {
    auto bytes = write_message(m);
    ASSERT_TRUE(bytes);
    send_raw(*bytes);
  }
  void send_raw(const std::vector<std::uint8_t>& bytes) {
    socket_.send_to(asio::buffer(bytes), asio::ip::udp::endpoint(asio::ip::make_address_v4("224.0.0.251"), 5353));
  }
  // One datagram sent to this socket, read within `timeout`.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> buf(9000);
    asio::ip::udp::endpoint from;
    std::error_code ec;
    const std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) return std::nullopt;
    buf.resize(n);
    return buf;
  }

 private:
  asio::ip::udp::socket socket_;
};

ResourceRecord ptr_record(const std::string& instance, std::uint32_t ttl = 120) {
  return ResourceRecord{"_p2p._udp.local", static_cast<std::uint16_t>(RecordType::Ptr), kClassIn, false, ttl,
                        PtrData{instance}};
}
ResourceRecord txt_record(const std::string& instance, std::vector<std::string> strings, std::uint32_t ttl = 120) {
  return ResourceRecord{instance, static_cast<std::uint16_t>(RecordType::Txt), kClassIn, true, ttl,
                        TxtData{std::move(strings)}};
}
Message response() {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  return m;
}
std::string dnsaddr(std::string_view a, const PeerId& p) {
  return "dnsaddr=" + std::string(a) + "/p2p/" + p.to_string();
}

TEST(MdnsService, ReadsTxtRecordsFromAnswersAndAdditionalsAndHonoursGoodbyes) {
  Runtime rt;
  const PeerId local = fresh_peer();
  MdnsConfig cfg = fast_config();
  cfg.query_interval = 60s;
  auto svc = MdnsService::create(rt.io().get_executor(), local, {}, cfg);
  ASSERT_TRUE(svc);
  EventLog log;
  log.attach(rt.io(), *svc);
  Injector inj(rt.io());
  auto running = rt.run();

  const PeerId p1 = fresh_peer();
  const PeerId p2 = fresh_peer();
  const PeerId p3 = fresh_peer();
  // p1: TXT in the additional section, two addresses in two TXT records plus junk.
  Message m1 = response();
  m1.answers.push_back(ptr_record("one._p2p._udp.local"));
  m1.additionals.push_back(txt_record("one._p2p._udp.local", {dnsaddr("/ip4/10.0.0.1/tcp/1", p1), "foo=bar",
                                                              "dnsaddr=/ip4/10.0.0.1/tcp/2", "dnsaddr=not an address",
                                                              std::string("dnsaddr=\x1b[31m", 13)}));
  m1.additionals.push_back(txt_record("one._p2p._udp.local", {dnsaddr("/ip4/10.0.0.1/tcp/3", p1)}));
  // Our own id and a record of another service are ignored.
  m1.additionals.push_back(txt_record("self._p2p._udp.local", {dnsaddr("/ip4/10.0.0.9/tcp/9", local)}));
  m1.additionals.push_back(txt_record("x._other._udp.local", {dnsaddr("/ip4/10.0.0.8/tcp/8", p3)}));
  inj.send(m1);
  // p2 and p3: everything in the answer section, in capitals, p2's addresses on both sides
  // of p3's: one event per peer, in the order of each peer's first address.
  Message m2 = response();
  m2.answers.push_back(ptr_record("TWO._P2P._UDP.LOCAL"));
  m2.answers.push_back(txt_record("two._p2p._udp.local", {dnsaddr("/ip4/10.0.0.2/tcp/1", p2)}));
  m2.answers.push_back(txt_record("three._p2p._udp.local", {dnsaddr("/ip4/10.0.0.3/tcp/1", p3)}));
  m2.answers.push_back(txt_record("two._p2p._udp.local", {"DNSADDR=/ip4/10.0.0.2/tcp/2/p2p/" + p2.to_string()}));
  inj.send(m2);
  // A malformed packet in between changes nothing.
  inj.send_raw({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xc0, 0x0c});

  auto e1 = log.wait_for(is(MdnsEvent::Kind::Discovered, p1));
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->addresses, (std::vector<Multiaddr>{addr("/ip4/10.0.0.1/tcp/1"), addr("/ip4/10.0.0.1/tcp/3")}));
  ASSERT_TRUE(log.wait_for(is(MdnsEvent::Kind::Discovered, p3)));
  auto events = log.snapshot();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].peer_id, p2);  // order of the packet
  EXPECT_EQ(events[1].addresses, (std::vector<Multiaddr>{addr("/ip4/10.0.0.2/tcp/1"), addr("/ip4/10.0.0.2/tcp/2")}));
  EXPECT_EQ(events[2].peer_id, p3);
  EXPECT_EQ(events[2].addresses, (std::vector<Multiaddr>{addr("/ip4/10.0.0.3/tcp/1")}));

  // A repeated announcement is no new discovery.
  inj.send(m2);
  // Goodbye of one of p1's addresses (TTL 0 on the TXT), and of one of p2's by a TTL 0 on
  // its PTR.
  Message bye1 = response();
  bye1.answers.push_back(ptr_record("one._p2p._udp.local"));
  bye1.additionals.push_back(txt_record("one._p2p._udp.local", {dnsaddr("/ip4/10.0.0.1/tcp/3", p1)}, 0));
  inj.send(bye1);
  Message bye2 = response();
  bye2.answers.push_back(ptr_record("two._p2p._udp.local", 0));
  bye2.answers.push_back(txt_record("two._p2p._udp.local", {dnsaddr("/ip4/10.0.0.2/tcp/1", p2)}));
  inj.send(bye2);

  auto x1 = log.wait_for(is(MdnsEvent::Kind::Expired, p1));
  ASSERT_TRUE(x1);
  EXPECT_EQ(x1->addresses, (std::vector<Multiaddr>{addr("/ip4/10.0.0.1/tcp/3")}));
  ASSERT_TRUE(log.wait_for(is(MdnsEvent::Kind::Expired, p2)));
  EXPECT_EQ(log.snapshot().size(), 5u);
  EXPECT_EQ(svc->addresses_of(p1), (std::vector<Multiaddr>{addr("/ip4/10.0.0.1/tcp/1")}));
}

TEST(MdnsService, AnswersAQueryWithPtrAndDnsaddrRecords) {
  Runtime rt;
  const PeerId local = fresh_peer();
  MdnsConfig cfg = fast_config();
  cfg.query_interval = 60s;
  auto svc = MdnsService::create(rt.io().get_executor(), local, {addr("/ip4/0.0.0.0/tcp/4001")}, cfg);
  ASSERT_TRUE(svc);
  Injector inj(rt.io());
  auto running = rt.run();

  // From a port other than 5353 the answer comes back to the asking socket itself.
  Message q;
  q.id = 77;
  q.questions.push_back(Question{"_p2p._udp.local", static_cast<std::uint16_t>(RecordType::Ptr), kClassIn, false});
  inj.send(q);
  std::optional<Message> answer;
  const auto deadline = std::chrono::steady_clock::now() + narvo::test::kPatience;
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    auto bytes = inj.receive(1s);
    if (!bytes) continue;
    auto m = parse_message(*bytes);
    if (m && m->is_response() && m->id == 77) answer = std::move(*m);
  }
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->answers.size(), 1u);
  const std::string instance = svc->peer_name() + "._p2p._udp.local";
  EXPECT_EQ(std::get<PtrData>(answer->answers[0].data).target, instance);
  ASSERT_EQ(answer->additionals.size(), 1u);
  EXPECT_EQ(answer->additionals[0].name, instance);
  EXPECT_EQ(std::get<TxtData>(answer->additionals[0].data).strings,
            (std::vector<std::string>{dnsaddr("/ip4/127.0.0.1/tcp/4001", local)}));
  // A one-shot querier is no mDNS cache: short TTLs, no cache-flush bits, its question back.
  EXPECT_FALSE(answer->additionals[0].cache_flush);
  EXPECT_LE(answer->additionals[0].ttl, 10u);
  EXPECT_EQ(answer->questions, q.questions);
}

}  // namespace
}  // namespace narvo::p2p::mdns

namespace narvo::p2p::mdns {
namespace {

// Warn lines of the mDNS target, as the node would print them.
std::mutex& warn_mu() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& warn_lines() {
  static std::vector<std::string> lines;
  return lines;
}
void capture_warnings() {
  static const bool installed = narvo::log::install(std::make_unique<narvo::log::Subscriber>(
                                                         narvo::log::Filter::parse("narvo_sync::mdns=warn"), false,
                                                         [](std::string_view line) {
                                                           std::lock_guard lk(warn_mu());
                                                           warn_lines().emplace_back(line);
                                                         }))
                                        .has_value();
  ASSERT_TRUE(installed);
}
std::size_t warnings_containing(std::string_view text) {
  std::lock_guard lk(warn_mu());
  return static_cast<std::size_t>(std::count_if(warn_lines().begin(), warn_lines().end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

// A spoofed flood: made-up peers claiming the longest TTL there is fill the table; new
// pairs still get in (the ones closest to expiry make room), a record never claims more
// than the TTL bound, one peer never more than its address bound, and the measure is
// logged once, not once per eviction. A real service that starts after the flood is
// still discovered.
TEST(MdnsService, AFloodOfMadeUpPeersNeitherFillsTheTableForGoodNorHidesARealPeer) {
  capture_warnings();
  Runtime rt;
  MdnsConfig cfg = fast_config();
  cfg.query_interval = 500ms;
  auto svc = MdnsService::create(rt.io().get_executor(), fresh_peer(), {}, cfg);
  ASSERT_TRUE(svc);
  EventLog log;
  log.attach(rt.io(), *svc);
  Injector inj(rt.io());
  auto running = rt.run();

  // One peer with far more addresses than it may hold.
  const PeerId greedy = fresh_peer();
  Message many = response();
  std::vector<std::string> greedy_addrs;
  for (int i = 0; i < 40; ++i) greedy_addrs.push_back(dnsaddr("/ip4/10.1.0.1/tcp/" + std::to_string(1000 + i), greedy));
  many.answers.push_back(txt_record("greedy._p2p._udp.local", greedy_addrs, 0xffffffffu));
  inj.send(many);
  auto greedy_seen = log.wait_for(is(MdnsEvent::Kind::Discovered, greedy));
  ASSERT_TRUE(greedy_seen);
  // The newest 16 are kept; the ones they displaced within the packet were never reported.
  EXPECT_EQ(greedy_seen->addresses.size(), cfg.max_addresses_per_peer);
  EXPECT_EQ(svc->addresses_of(greedy).size(), cfg.max_addresses_per_peer);
  EXPECT_EQ(svc->addresses_of(greedy).back(), addr("/ip4/10.1.0.1/tcp/1039"));
  // Whatever a record claims, it lives at most the bound.
  for (const auto& [a, expires] : svc->records_of(greedy)) {
    EXPECT_LE(expires, std::chrono::steady_clock::now() + cfg.max_record_ttl) << a.to_string();
  }

  // More made-up peers than the table holds, 40 per packet, each with the longest TTL.
  // (Then more until the table is full, up to three times as many: a datagram lost to a
  // full socket buffer must not make the flood smaller.)
  const std::size_t flood_peers = cfg.max_addresses + 400;
  for (std::size_t sent = 0; sent < flood_peers || (svc->record_count() < cfg.max_addresses && sent < 3 * flood_peers);) {
    Message m = response();
    for (int i = 0; i < 40; ++i, ++sent) {
      const std::string instance = "f" + std::to_string(sent) + "._p2p._udp.local";
      m.answers.push_back(txt_record(instance, {dnsaddr("/ip4/10.2.0.1/tcp/" + std::to_string(sent % 60000 + 1),
                                                        fresh_peer())},
                                     0xffffffffu));
    }
    inj.send(m);
    std::this_thread::sleep_for(1ms);  // the service's socket buffer takes a burst, not a flood at once
  }
  const PeerId last = fresh_peer();
  Message tail = response();
  tail.answers.push_back(txt_record("last._p2p._udp.local", {dnsaddr("/ip4/10.3.0.1/tcp/1", last)}, 0xffffffffu));
  inj.send(tail);
  ASSERT_TRUE(log.wait_for(is(MdnsEvent::Kind::Discovered, last)));
  EXPECT_EQ(svc->record_count(), cfg.max_addresses);
  // Evictions end pairs as expiries do.
  EXPECT_TRUE(log.wait_for([](const MdnsEvent& e) { return e.kind == MdnsEvent::Kind::Expired; }));

  // A real peer that starts now is still found, at its own address.
  const PeerId real = fresh_peer();
  auto other = MdnsService::create(rt.io().get_executor(), real, {addr("/ip4/127.0.0.1/tcp/4242")}, cfg);
  ASSERT_TRUE(other);
  auto found = log.wait_for(is(MdnsEvent::Kind::Discovered, real));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->addresses, (std::vector<Multiaddr>{addr("/ip4/127.0.0.1/tcp/4242")}));
  EXPECT_EQ(svc->addresses_of(real), found->addresses);
  EXPECT_LE(svc->record_count(), cfg.max_addresses);

  // Hundreds of evictions, one warning for each kind of measure.
  EXPECT_EQ(warnings_containing("mDNS table full: evicting the address closest to expiry"), 1u);
  EXPECT_EQ(warnings_containing("mDNS peer at its address bound"), 1u);
  EXPECT_EQ(warnings_containing("from 127.0.0.1"), 2u);
  other->stop();
}

// Made-up peers sent faster than anyone takes the events: the oldest events go, with one
// warning for the lot, and the newest are still there to be taken.
TEST(MdnsService, AFullEventQueueDropsTheOldestWithOneWarning) {
  capture_warnings();
  Runtime rt;
  MdnsConfig cfg = fast_config();
  cfg.query_interval = 10s;
  cfg.max_queued_events = 8;
  auto svc = MdnsService::create(rt.io().get_executor(), fresh_peer(), {}, cfg);
  ASSERT_TRUE(svc);
  Injector inj(rt.io());
  auto running = rt.run();

  constexpr std::size_t kPeers = 200;
  for (std::size_t sent = 0; sent < kPeers;) {
    Message m = response();
    for (int i = 0; i < 20; ++i, ++sent) {
      const std::string instance = "q" + std::to_string(sent) + "._p2p._udp.local";
      m.answers.push_back(
          txt_record(instance, {dnsaddr("/ip4/10.4.0.1/tcp/" + std::to_string(sent + 1), fresh_peer())}, 0xffffffffu));
    }
    inj.send(m);
    std::this_thread::sleep_for(1ms);
  }
  const PeerId last = fresh_peer();
  Message tail = response();
  tail.answers.push_back(txt_record("qlast._p2p._udp.local", {dnsaddr("/ip4/10.4.0.2/tcp/1", last)}, 0xffffffffu));
  // Sent again until it is seen: a datagram of the burst may be lost to a full socket buffer.
  ASSERT_TRUE(narvo::test::eventually([&] {
    inj.send(tail);
    std::this_thread::sleep_for(20ms);
    return !svc->addresses_of(last).empty();
  }));

  EXPECT_EQ(warnings_containing("mDNS event queue full: oldest event dropped"), 1u);
  // What is left is the newest events, the last peer's among them.
  EventLog log;
  log.attach(rt.io(), *svc);
  EXPECT_TRUE(log.wait_for(is(MdnsEvent::Kind::Discovered, last)));
  svc->stop();
}

}  // namespace
}  // namespace narvo::p2p::mdns

namespace narvo::p2p::mdns {
namespace {

// Last in this file: it changes the namespace's loopback for its own duration.
TEST(MdnsService, NewInterfaceAddressIsAnnouncedAtOnce) {
  Runtime rt;
  const PeerId pb = fresh_peer();
  MdnsConfig slow = fast_config();
  slow.query_interval = 60s;
  slow.ttl = 60s;
  slow.interface_poll_interval = 200ms;
  auto a = MdnsService::create(rt.io().get_executor(), fresh_peer(), {}, slow);
  auto b = MdnsService::create(rt.io().get_executor(), pb, {addr("/ip4/0.0.0.0/tcp/5001")}, slow);
  ASSERT_TRUE(a && b);
  EventLog la;
  la.attach(rt.io(), *a);
  auto running = rt.run();
  auto first = la.wait_for(is(MdnsEvent::Kind::Discovered, pb));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->addresses, (std::vector<Multiaddr>{addr("/ip4/127.0.0.1/tcp/5001")}));
  std::this_thread::sleep_for(1500ms);  // past the repeated first query

  ASSERT_EQ(std::system("ip addr add 127.0.0.2/8 dev lo"), 0);
  struct Undo {
    ~Undo() { (void)std::system("ip addr del 127.0.0.2/8 dev lo"); }
  } undo;
  const std::vector<Multiaddr> added = {addr("/ip4/127.0.0.2/tcp/5001")};
  auto more = la.wait_for([&](const MdnsEvent& e) { return e.peer_id == pb && e.addresses == added; });
  EXPECT_TRUE(more);
}

}  // namespace
}  // namespace narvo::p2p::mdns
