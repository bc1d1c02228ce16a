// The slots of inbound upgrades: no address, and no subnet, takes every slot, and a
// newcomer always gets one at the cost of whoever holds the most.
#include "sync/src/p2p/upgrade_slots.h"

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
  // The evict callbacks capture evicted by reference and run inside later admit calls, so indices
  // land in the order evictions happen.
  std::vector<int> evicted;
  for (int i = 0; i < static_cast<int>(from.size()); ++i)
    held.push_back(slots.admit(ip(from[static_cast<std::size_t>(i)]), [&evicted, i] { evicted.push_back(i); }));
  return evicted;
}

std::vector<std::string> times(int n, const std::string& addr) { return std::vector<std::string>(static_cast<std::size_t>(n), addr); }

// Joins lists of addresses so a case can be written as runs such as times(16, a) + times(1, b).
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

// One scenario: limits, the addresses admitted in order, the indices expected to be evicted, and
// held_by counts checked afterwards.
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
    // Every admit holds one slot; every eviction freed one.
    EXPECT_EQ(slots.size(), c.from.size() - c.evicted.size());
    EXPECT_LE(slots.size(), c.limits.total);
    // Upgrades that gave their slot up end later: dropping their slots frees nothing twice.
    for (int i : c.evicted) held[static_cast<std::size_t>(i)].release();
    EXPECT_EQ(slots.size(), c.from.size() - c.evicted.size());
    // Destroying the remaining slots frees them all.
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
  // With two per address, the slot released above leaves room, so this admit evicts no one.
  held.push_back(slots.admit(ip("10.0.0.2"), [&] { ++evicted; }));
  EXPECT_EQ(evicted, 0);
  EXPECT_EQ(slots.held_by(ip("10.0.0.2")), 2u);
  // A moved slot is held once and freed once.
  UpgradeSlots::Slot moved = std::move(held.back());
  held.pop_back();
  EXPECT_EQ(slots.size(), 2u);
  // Assigning an empty slot releases the one it held.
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
        // Each pair of threads shares one subnet of three addresses; every thread keeps at most 5
        // slots, so 8 threads could hold 40 against a total of 32, and a pair could hold 10 in a
        // subnet, forcing evictions under contention.
        const std::string a = "10.0." + std::to_string(t % 4) + "." + std::to_string(i % 3);
        mine.push_back(slots.admit(ip(a), [] {}));
        // A snapshot after each admit; any reading over the bounds marks the test failed.
        if (slots.size() > 32 || slots.held_by(ip(a)) > 4) over = true;
        if (mine.size() > 5) mine.erase(mine.begin());
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over.load());
  // Each thread's vector destroys its slots on exit, so nothing stays held.
  EXPECT_EQ(slots.size(), 0u);
}

}  // namespace
}  // namespace narvo::p2p
