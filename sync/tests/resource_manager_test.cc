// The resource manager's bounds: no address, and no subnet, takes every upgrade slot, and
// a newcomer always gets one at the cost of whoever holds the most; connections are
// bounded per peer and in all, an idle one making room for a newcomer; a peer's
// connections share its budgets.
#include "sync/src/p2p/resource_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace narvo::p2p {
namespace {

asio::ip::address ip(const std::string& s) { return asio::ip::make_address(s); }

// Admits `from` in order; returns the indices (into `from`) of the upgrades evicted, in the
// order their evict functions ran. The slots stay held in `slots`.
std::vector<int> admit_all(UpgradeSlots& slots, const std::vector<std::string>& from,
                           std::vector<UpgradeSlots::Slot>& held) {
  std::vector<int> evicted;
  for (int i = 0; i < static_cast<int>(from.size()); ++i)
    held.push_back(slots.admit(ip(from[static_cast<std::size_t>(i)]), [&evicted, i] { evicted.push_back(i); }));
  return evicted;
}

std::vector<std::string> times(int n, const std::string& addr) { return std::vector<std::string>(static_cast<std::size_t>(n), addr); }

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

struct Case {
  const char* name;
  UpgradeSlots::Limits limits;
  std::vector<std::string> from;
  std::vector<int> evicted;                                // indices into `from`, in order
  std::vector<std::pair<std::string, std::size_t>> held;   // slots held afterwards
};

TEST(UpgradeSlots, NoAddressOrSubnetTakesEverySlotAndNewcomersAlwaysGetOne) {
  const std::vector<Case> cases = {
      {"one address floods: it gives up its own oldest, another address is not touched",
       {128, 16, 32},
       times(300, "10.0.0.2") + times(1, "10.0.1.1"),
       range(0, 284),
       {{"10.0.0.2", 16}, {"10.0.1.1", 1}}},
      {"an IPv6 host holds its /64, and an IPv4-mapped address is that IPv4 address",
       {128, 4, 32},
       std::vector<std::string>{"2001:db8:0:1::1", "2001:db8:0:1::2", "2001:db8:0:1:ffff::3", "2001:db8:0:1::4",
                                "2001:db8:0:1::5", "::ffff:10.0.0.2", "10.0.0.2"},
       {0},
       {{"2001:db8:0:1::9", 4}, {"10.0.0.2", 2}}},
      {"a full subnet: its address holding the most gives one up, ties against the oldest",
       {128, 16, 32},
       times(16, "10.0.0.2") + times(16, "10.0.0.3") + times(1, "10.0.0.4") + times(1, "10.0.0.5"),
       {0, 16},
       {{"10.0.0.2", 15}, {"10.0.0.3", 15}, {"10.0.0.4", 1}, {"10.0.0.5", 1}}},
      {"all slots taken: the address holding the most anywhere gives one up",
       {8, 4, 4},
       times(4, "10.0.0.2") + times(2, "10.0.1.2") + times(2, "10.0.2.2") + times(1, "10.0.3.2") +
           times(1, "10.0.4.2"),
       {0, 1},
       {{"10.0.0.2", 2}, {"10.0.1.2", 2}, {"10.0.2.2", 2}, {"10.0.3.2", 1}, {"10.0.4.2", 1}}},
      {"under every bound nothing is given up",
       {128, 16, 32},
       times(16, "10.0.0.2") + times(16, "10.0.1.2") + times(16, "192.168.1.7"),
       {},
       {{"10.0.0.2", 16}, {"10.0.1.2", 16}, {"192.168.1.7", 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeSlots slots(c.limits);
    std::vector<UpgradeSlots::Slot> held;
    EXPECT_EQ(admit_all(slots, c.from, held), c.evicted);
    for (const auto& [addr, n] : c.held) EXPECT_EQ(slots.held_by(ip(addr)), n) << addr;
    EXPECT_EQ(slots.size(), c.from.size() - c.evicted.size());
    EXPECT_LE(slots.size(), c.limits.total);
    // Upgrades that gave their slot up end later: dropping their slots frees nothing twice.
    for (int i : c.evicted) held[static_cast<std::size_t>(i)].release();
    EXPECT_EQ(slots.size(), c.from.size() - c.evicted.size());
    held.clear();
    EXPECT_EQ(slots.size(), 0u);
  }
}

TEST(UpgradeSlots, AFreedSlotIsTakenWithoutEvictingAnyone) {
  UpgradeSlots slots({4, 2, 4});
  int evicted = 0;
  std::vector<UpgradeSlots::Slot> held;
  for (int i = 0; i < 2; ++i) held.push_back(slots.admit(ip("10.0.0.2"), [&] { ++evicted; }));
  held.front().release();
  held.push_back(slots.admit(ip("10.0.0.2"), [&] { ++evicted; }));
  EXPECT_EQ(evicted, 0);
  EXPECT_EQ(slots.held_by(ip("10.0.0.2")), 2u);
  // A moved slot is held once and freed once.
  UpgradeSlots::Slot moved = std::move(held.back());
  held.pop_back();
  EXPECT_EQ(slots.size(), 2u);
  moved = UpgradeSlots::Slot();
  EXPECT_EQ(slots.size(), 1u);
}

TEST(UpgradeSlots, ManyThreadsAdmittingAndReleasingKeepTheBounds) {
  UpgradeSlots slots({32, 4, 8});
  std::vector<std::thread> threads;
  std::atomic<bool> over{false};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::vector<UpgradeSlots::Slot> mine;
      for (int i = 0; i < 2000; ++i) {
        const std::string a = "10.0." + std::to_string(t % 4) + "." + std::to_string(i % 3);
        mine.push_back(slots.admit(ip(a), [] {}));
        if (slots.size() > 32 || slots.held_by(ip(a)) > 4) over = true;
        if (mine.size() > 5) mine.erase(mine.begin());
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(slots.size(), 0u);
}

PeerId peer_id() { return PeerId::from_public_key(Keypair::generate().public_key()); }

TEST(ResourceManager, ConnectionsAreBoundedPerPeerAndInAllAndAnIdleOneMakesRoom) {
  ResourceManager::Limits limits;
  limits.max_connections = 3;
  limits.max_connections_per_peer = 2;
  auto rm = ResourceManager::create(limits);
  const PeerId a = peer_id(), b = peer_id(), c = peer_id();
  std::vector<int> closed;
  const auto admit = [&](const PeerId& p, int n) {
    return rm->admit_connection(p, ip("10.0.0.2"), [&closed, n] { closed.push_back(n); });
  };
  auto a1 = admit(a, 1), a2 = admit(a, 2);
  ASSERT_TRUE(a1.scope && a2.scope);
  // A peer's third connection is refused, whatever room the node has.
  auto a3 = admit(a, 3);
  EXPECT_FALSE(a3.scope);
  EXPECT_EQ(a3.refusal, ResourceManager::Refusal::PeerFull);
  auto b1 = admit(b, 4);
  ASSERT_TRUE(b1.scope);
  EXPECT_EQ(rm->connections(), 3u);

  // Full: the connection idle the longest is asked to close, busy ones are kept, and a
  // connection already asked is not asked again.
  a1.scope->stream_opened(ConnectionScope::Direction::Inbound);
  auto c1 = admit(c, 5);
  ASSERT_TRUE(c1.scope);
  EXPECT_EQ(closed, (std::vector<int>{2}));
  b1.scope->stream_opened(ConnectionScope::Direction::Outbound);
  c1.scope->stream_opened(ConnectionScope::Direction::Inbound);
  auto c2 = admit(c, 6);
  EXPECT_FALSE(c2.scope);
  EXPECT_EQ(c2.refusal, ResourceManager::Refusal::NodeFull);
  EXPECT_EQ(closed, (std::vector<int>{2}));

  // A connection asked to close counts until it has ended; connections that ended make
  // room without anyone being asked, and one whose exchanges ended is idle again.
  a2.scope->end();
  b1.scope->end();
  auto c3 = admit(c, 7);
  ASSERT_TRUE(c3.scope);
  EXPECT_EQ(closed, (std::vector<int>{2}));
  c3.scope->stream_opened(ConnectionScope::Direction::Outbound);
  c1.scope->stream_closed(ConnectionScope::Direction::Inbound);
  auto b2 = admit(b, 8);
  ASSERT_TRUE(b2.scope);
  EXPECT_EQ(closed, (std::vector<int>{2, 5}));
}

TEST(ResourceManager, APeersConnectionsShareItsBudgetsAndItsNextFirstConnectionStartsAfresh) {
  ResourceManager::Limits limits;
  limits.peer_inbound = 100;
  limits.peer_write = 200;
  auto in = std::make_shared<ByteBudget>(1000), out = std::make_shared<ByteBudget>(1000);
  auto rm = ResourceManager::create(limits, in, out);
  const PeerId a = peer_id();
  auto one = rm->admit_connection(a, ip("10.0.0.2"), [] {});
  auto two = rm->admit_connection(a, ip("10.0.0.3"), [] {});
  ASSERT_TRUE(one.scope && two.scope);
  EXPECT_EQ(one.scope->peer_inbound(), two.scope->peer_inbound());
  EXPECT_EQ(one.scope->peer_write()->capacity(), 200u);
  // The chains end in the process's budgets.
  EXPECT_EQ(one.scope->inbound_budgets().back(), in);
  EXPECT_EQ(one.scope->write_budgets().back(), out);

  BudgetHold held = BudgetHold::try_hold(one.scope->inbound_budgets(), 80);
  ASSERT_TRUE(held);
  EXPECT_FALSE(BudgetHold::try_hold(two.scope->inbound_budgets(), 30)) << "the peer's budget is one for both";
  EXPECT_EQ(in->used(), 80u);
  one.scope.reset();
  two.scope.reset();
  auto again = rm->admit_connection(a, ip("10.0.0.2"), [] {});
  ASSERT_TRUE(again.scope);
  EXPECT_EQ(again.scope->peer_inbound()->used(), 0u);
  held.reset();
  EXPECT_EQ(in->used(), 0u);
}

}  // namespace
}  // namespace narvo::p2p
