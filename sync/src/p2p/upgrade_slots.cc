#include "sync/src/p2p/upgrade_slots.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace narvo::p2p {

namespace {

// An address as the bounds count it: an IPv4 address, or the /64 of an IPv6 one.
struct Key {
  std::uint8_t family = 4;
  std::uint64_t bits = 0;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    return std::hash<std::uint64_t>{}(k.bits * 0x9e3779b97f4a7c15ULL + k.family);
  }
};

Key address_key(const asio::ip::address& a) {
  if (a.is_v6()) {
    const asio::ip::address_v6 v6 = a.to_v6();
    if (v6.is_v4_mapped()) return Key{4, asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint()};
    const auto bytes = v6.to_bytes();
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[static_cast<std::size_t>(i)];
    return Key{6, bits};
  }
  return Key{4, a.to_v4().to_uint()};
}

// The subnet of an address key: an IPv4 /24, an IPv6 /48.
Key subnet_key(const Key& k) { return Key{k.family, k.family == 4 ? k.bits >> 8 : k.bits >> 16}; }

}  // namespace

struct UpgradeSlots::Slot::Table {
  struct Entry {
    std::uint64_t id;
    std::function<void()> evict;
  };

  std::mutex mu;  // guards everything below
  std::uint64_t next_id = 1;
  std::unordered_map<Key, std::deque<Entry>, KeyHash> by_address;  // oldest first
  std::unordered_map<Key, std::size_t, KeyHash> by_subnet;
  std::unordered_map<std::uint64_t, Key> where;  // slot id -> its address: every slot held

  std::size_t held(const Key& a) const {
    auto it = by_address.find(a);
    return it == by_address.end() ? 0 : it->second.size();
  }
  std::size_t held_in_subnet(const Key& s) const {
    auto it = by_subnet.find(s);
    return it == by_subnet.end() ? 0 : it->second;
  }

  void forget(const Key& a) {
    const Key s = subnet_key(a);
    if (auto it = by_subnet.find(s); it != by_subnet.end() && --it->second == 0) by_subnet.erase(it);
  }

  // Takes the oldest slot of `a` away; returns its evict function.
  std::function<void()> take_oldest(const Key& a) {
    auto it = by_address.find(a);
    if (it == by_address.end() || it->second.empty()) return {};
    Entry e = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) by_address.erase(it);
    where.erase(e.id);
    forget(a);
    return std::move(e.evict);
  }

  void remove(std::uint64_t id) {
    std::lock_guard lk(mu);
    auto w = where.find(id);
    if (w == where.end()) return;  // given up already
    const Key a = w->second;
    where.erase(w);
    auto it = by_address.find(a);
    if (it != by_address.end()) {
      std::erase_if(it->second, [id](const Entry& e) { return e.id == id; });
      if (it->second.empty()) by_address.erase(it);
    }
    forget(a);
  }

  // The address holding the most slots among those `in` accepts; of those holding as
  // many, the one whose oldest slot is the oldest.
  template <class In>
  std::optional<Key> most_held(In in) const {
    std::optional<Key> best;
    std::size_t best_n = 0;
    std::uint64_t best_oldest = 0;
    for (const auto& [a, entries] : by_address) {
      if (entries.empty() || !in(a)) continue;
      const std::size_t n = entries.size();
      const std::uint64_t oldest = entries.front().id;
      if (!best || n > best_n || (n == best_n && oldest < best_oldest)) {
        best = a;
        best_n = n;
        best_oldest = oldest;
      }
    }
    return best;
  }
};

UpgradeSlots::Slot::Slot(Slot&& o) noexcept : table_(std::move(o.table_)), id_(std::exchange(o.id_, 0)) {}

UpgradeSlots::Slot& UpgradeSlots::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    table_ = std::move(o.table_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void UpgradeSlots::Slot::release() noexcept {
  if (!table_) return;
  table_->remove(id_);
  table_.reset();
  id_ = 0;
}

UpgradeSlots::UpgradeSlots(Limits limits) : limits_(limits), table_(std::make_shared<Slot::Table>()) {
  // At least one slot everywhere, and no bound wider than the one around it.
  limits_.total = std::max<std::size_t>(1, limits_.total);
  limits_.per_subnet = std::clamp<std::size_t>(limits_.per_subnet, 1, limits_.total);
  limits_.per_address = std::clamp<std::size_t>(limits_.per_address, 1, limits_.per_subnet);
}

UpgradeSlots::Slot UpgradeSlots::admit(const asio::ip::address& from, std::function<void()> evict) {
  std::vector<std::function<void()>> evicted;
  std::uint64_t id = 0;
  {
    Slot::Table& t = *table_;
    std::lock_guard lk(t.mu);
    const Key a = address_key(from);
    const Key s = subnet_key(a);
    // Each bound is kept before the newcomer's slot is added, so one slot is given up for
    // each bound at most; every loop ends because each turn takes one slot away.
    while (t.held(a) >= limits_.per_address) evicted.push_back(t.take_oldest(a));
    while (t.held_in_subnet(s) >= limits_.per_subnet) {
      auto most = t.most_held([&](const Key& k) { return subnet_key(k) == s; });
      evicted.push_back(t.take_oldest(*most));
    }
    while (t.where.size() >= limits_.total) {
      auto most = t.most_held([](const Key&) { return true; });
      evicted.push_back(t.take_oldest(*most));
    }
    id = t.next_id++;
    t.by_address[a].push_back(Slot::Table::Entry{id, std::move(evict)});
    ++t.by_subnet[s];
    t.where.emplace(id, a);
  }
  for (auto& f : evicted)
    if (f) f();
  return Slot(table_, id);
}

std::size_t UpgradeSlots::size() const {
  std::lock_guard lk(table_->mu);
  return table_->where.size();
}

std::size_t UpgradeSlots::held_by(const asio::ip::address& from) const {
  std::lock_guard lk(table_->mu);
  return table_->held(address_key(from));
}

}  // namespace narvo::p2p
