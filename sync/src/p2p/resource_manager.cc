/*
 * Implements the bounds declared in the header: byte counts shared atomically among holders, holds
 * that take the same bytes from a peer budget and a process budget, upgrade slots keyed by address
 * and subnet, and connection admission. A ResourceManager owns one UpgradeSlots and the table of
 * open ConnectionScopes; each scope keeps its manager alive through a shared_ptr and leaves the
 * table through forget. Budgets are shared by shared_ptr among peer records, scopes and holds, so
 * a hold may outlive the connection that made it. Registered functions (release waiters, evict,
 * close) are collected under a mutex and run only after it is released.
 */
#include "sync/src/p2p/resource_manager.h"

#include <asio/post.hpp>

#include <algorithm>
#include <deque>
#include <optional>

namespace narvo::p2p {

// ---- ByteBudget

bool ByteBudget::try_take(std::size_t n) noexcept {
  std::size_t cur = used_.load(std::memory_order_relaxed);
  // Retried only when another holder changed the count in between; each retry starts
  // from the count it saw, so the loop ends once no one else takes or gives meanwhile.
  do {
    // The second test catches wraparound: with cur = SIZE_MAX - 1 and n = 4 the sum wraps to 2,
    // which would pass the capacity test alone.
    if (cur + n > capacity_ || cur + n < cur) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

void ByteBudget::release(std::size_t n) {
  if (n == 0) return;
  // Waiters run on every release, whether or not the count fell back below the capacity.
  used_.fetch_sub(n, std::memory_order_relaxed);
  std::vector<std::pair<asio::any_io_executor, std::function<void()>>> run;
  {
    std::lock_guard lk(mu_);
    // Swapping takes every waiter at once, so each runs once; one registered after this swap waits
    // for the next release.
    run.swap(waiters_);
  }
  // Posted rather than called, so a waiter never runs inside the releasing caller's own call.
  for (auto& [ex, fn] : run) asio::post(ex, std::move(fn));
}

void ByteBudget::on_release(asio::any_io_executor ex, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  waiters_.emplace_back(std::move(ex), std::move(fn));
}

bool ByteBudget::try_take_all(std::span<const std::shared_ptr<ByteBudget>> budgets, std::size_t n) noexcept {
  for (std::size_t i = 0; i < budgets.size(); ++i) {
    if (!budgets[i]->try_take(n)) {
      // Rolled back with a bare fetch_sub rather than release, so undoing a failed attempt wakes
      // no waiters. With budgets {peer, process}, the peer takes 10, the process refuses, and the
      // peer gets its 10 back.
      for (std::size_t j = 0; j < i; ++j) budgets[j]->used_.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
  }
  return true;
}

// ---- BudgetHold

BudgetHold BudgetHold::try_hold(std::vector<std::shared_ptr<ByteBudget>> budgets, std::size_t n) noexcept {
  BudgetHold h;
  // A zero-byte request gives an empty hold, which tests false just like a refusal.
  if (n == 0 || !ByteBudget::try_take_all(budgets, n)) return h;
  h.budgets_ = std::move(budgets);
  h.n_ = n;
  return h;
}

BudgetHold& BudgetHold::operator=(BudgetHold&& o) noexcept {
  if (this != &o) {
    reset();
    budgets_ = std::move(o.budgets_);
    // Zeroing the source's count makes its destructor give nothing back a second time.
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

BudgetHold BudgetHold::hold(std::vector<std::shared_ptr<ByteBudget>> budgets, std::size_t n) noexcept {
  BudgetHold h;
  if (n == 0) return h;
  // take ignores the capacity, so the count may pass it; has_room is then false and try_take fails
  // until enough is released.
  for (auto& b : budgets) b->take(n);
  h.budgets_ = std::move(budgets);
  h.n_ = n;
  return h;
}

void BudgetHold::release(std::size_t n) noexcept {
  // Holding 100 and releasing 150 gives back the 100 and drops the budgets.
  if (n >= n_) {
    reset();
    return;
  }
  if (n == 0) return;
  for (auto& b : budgets_) b->release(n);
  // Holding 100 and releasing 30 gives 30 back to each budget and leaves 70 held.
  n_ -= n;
}

void BudgetHold::reset() noexcept {
  if (n_ == 0) return;
  for (auto& b : budgets_) b->release(n_);
  n_ = 0;
  budgets_.clear();
}

const std::shared_ptr<ByteBudget>& process_inbound_budget() {
  // A function-local static, built once, shared by every manager created with a null budget.
  static const auto b = std::make_shared<ByteBudget>(kProcessInboundBudget);
  return b;
}

const std::shared_ptr<ByteBudget>& process_write_budget() {
  static const auto b = std::make_shared<ByteBudget>(kProcessWriteBudget);
  return b;
}

// ---- AddressKey

AddressKey AddressKey::of(const asio::ip::address& a) {
  if (a.is_v6()) {
    const asio::ip::address_v6 v6 = a.to_v6();
    // ::ffff:a.b.c.d counts as the same key as a.b.c.d.
    if (v6.is_v4_mapped()) return AddressKey{4, asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint()};
    const auto bytes = v6.to_bytes();
    std::uint64_t bits = 0;
    // The first 8 bytes, big-endian, are the /64 prefix; subnet() drops 16 more bits to make the
    // /48.
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[static_cast<std::size_t>(i)];
    return AddressKey{6, bits};
  }
  return AddressKey{4, a.to_v4().to_uint()};
}

// ---- UpgradeSlots

struct UpgradeSlots::Slot::Table {
  struct Entry {
    std::uint64_t id;
    std::function<void()> evict;
  };

  std::mutex mu;  // guards everything below
  // Ids only grow, so a smaller id is an older slot, which most_held and the deque order rely on.
  std::uint64_t next_id = 1;
  std::unordered_map<AddressKey, std::deque<Entry>, AddressKeyHash> by_address;  // oldest first
  std::unordered_map<AddressKey, std::size_t, AddressKeyHash> by_subnet;
  // Its size is the total of slots held, compared with limits_.total in admit.
  std::unordered_map<std::uint64_t, AddressKey> where;  // slot id -> its address: every slot held

  std::size_t held(const AddressKey& a) const {
    auto it = by_address.find(a);
    return it == by_address.end() ? 0 : it->second.size();
  }
  std::size_t held_in_subnet(const AddressKey& s) const {
    auto it = by_subnet.find(s);
    return it == by_subnet.end() ? 0 : it->second;
  }

  void forget(const AddressKey& a) {
    // Erasing at zero keeps the map from growing with subnets that hold nothing; a missing entry
    // reads as 0.
    if (auto it = by_subnet.find(a.subnet()); it != by_subnet.end() && --it->second == 0) by_subnet.erase(it);
  }

  // Takes the oldest slot of `a` away; returns its evict function.
  std::function<void()> take_oldest(const AddressKey& a) {
    auto it = by_address.find(a);
    if (it == by_address.end() || it->second.empty()) return {};
    // The front is the oldest because admit appends with ever larger ids.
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
    const AddressKey a = w->second;
    where.erase(w);
    auto it = by_address.find(a);
    if (it != by_address.end()) {
      // Slots end in any order, so the entry is found by id anywhere in the deque.
      std::erase_if(it->second, [id](const Entry& e) { return e.id == id; });
      if (it->second.empty()) by_address.erase(it);
    }
    forget(a);
  }

  // The address holding the most slots among those `in` accepts; of those holding as
  // many, the one whose oldest slot is the oldest.
  template <class In>
  std::optional<AddressKey> most_held(In in) const {
    std::optional<AddressKey> best;
    std::size_t best_n = 0;
    std::uint64_t best_oldest = 0;
    for (const auto& [a, entries] : by_address) {
      if (entries.empty() || !in(a)) continue;
      const std::size_t n = entries.size();
      const std::uint64_t oldest = entries.front().id;
      // If A holds 3 with oldest id 5 and B holds 3 with oldest id 2, B is chosen.
      if (!best || n > best_n || (n == best_n && oldest < best_oldest)) {
        best = a;
        best_n = n;
        best_oldest = oldest;
      }
    }
    return best;
  }
};

// The source keeps no table, so its destructor's release returns at once.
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
  // The Slot shares the table, so this works even after its UpgradeSlots is gone.
  table_->remove(id_);
  table_.reset();
  id_ = 0;
}

UpgradeSlots::UpgradeSlots(Limits limits) : limits_(limits), table_(std::make_shared<Slot::Table>()) {
  // At least one slot everywhere, and no bound wider than the one around it.
  limits_.total = std::max<std::size_t>(1, limits_.total);
  // With total 8, per_subnet 32 and per_address 16, the bounds become 8, 8 and 8.
  limits_.per_subnet = std::clamp<std::size_t>(limits_.per_subnet, 1, limits_.total);
  limits_.per_address = std::clamp<std::size_t>(limits_.per_address, 1, limits_.per_subnet);
}

UpgradeSlots::Slot UpgradeSlots::admit(const asio::ip::address& from, std::function<void()> evict) {
  std::vector<std::function<void()>> evicted;
  std::uint64_t id = 0;
  {
    Slot::Table& t = *table_;
    std::lock_guard lk(t.mu);
    const AddressKey a = AddressKey::of(from);
    const AddressKey s = a.subnet();
    // Each bound is kept before the newcomer's slot is added, so one slot is given up for
    // each bound at most; every loop ends because each turn takes one slot away.
    while (t.held(a) >= limits_.per_address) evicted.push_back(t.take_oldest(a));
    while (t.held_in_subnet(s) >= limits_.per_subnet) {
      auto most = t.most_held([&](const AddressKey& k) { return k.subnet() == s; });
      // A subnet count above zero means some address in it holds a slot, so most has a value here.
      evicted.push_back(t.take_oldest(*most));
    }
    while (t.where.size() >= limits_.total) {
      auto most = t.most_held([](const AddressKey&) { return true; });
      evicted.push_back(t.take_oldest(*most));
    }
    // The id is taken under the lock, so ids stay unique and increasing.
    id = t.next_id++;
    t.by_address[a].push_back(Slot::Table::Entry{id, std::move(evict)});
    ++t.by_subnet[s];
    t.where.emplace(id, a);
  }
  // Evict functions run after the lock is dropped, since one may release a Slot, and remove takes
  // the same mutex.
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
  return table_->held(AddressKey::of(from));
}

// ---- ConnectionScope

ConnectionScope::ConnectionScope(std::shared_ptr<ResourceManager> manager, PeerId peer, AddressKey address,
                                 std::vector<std::shared_ptr<ByteBudget>> inbound,
                                 std::vector<std::shared_ptr<ByteBudget>> write, std::size_t max_streams,
                                 std::size_t max_answers, std::function<void()> close)
    : manager_(std::move(manager)),
      peer_(std::move(peer)),
      address_(address),
      inbound_(std::move(inbound)),
      write_(std::move(write)),
      max_streams_(std::max<std::size_t>(1, max_streams)),
      max_answers_(std::max<std::size_t>(1, max_answers)),
      close_(std::move(close)) {}

ConnectionScope::~ConnectionScope() { end(); }

// Guarded inside forget by ended_, so calling end and then the destructor counts the scope once.
void ConnectionScope::end() { manager_->forget(this); }

void ConnectionScope::stream_opened(Direction) {
  ++streams_;
  ++busy_;
}

void ConnectionScope::stream_closed(Direction) {
  --streams_;
  // Stamped when the last exchange ends; the clock's tick count is stored so it fits in an atomic.
  if (--busy_ == 0) idle_since_ = Clock::now().time_since_epoch().count();
}

// ---- ResourceManager

std::shared_ptr<ResourceManager> ResourceManager::create(Limits limits, std::shared_ptr<ByteBudget> process_inbound,
                                                         std::shared_ptr<ByteBudget> process_write) {
  return std::shared_ptr<ResourceManager>(
      new ResourceManager(limits, std::move(process_inbound), std::move(process_write)));
}

ResourceManager::ResourceManager(Limits limits, std::shared_ptr<ByteBudget> process_inbound,
                                 std::shared_ptr<ByteBudget> process_write)
    : limits_(limits),
      process_inbound_(process_inbound ? std::move(process_inbound) : process_inbound_budget()),
      process_write_(process_write ? std::move(process_write) : process_write_budget()),
      upgrades_(limits.upgrades) {}

ResourceManager::Admission ResourceManager::admit_connection(const PeerId& peer, const asio::ip::address& from,
                                                             std::function<void()> close) {
  Admission out;
  std::function<void()> close_evicted;
  {
    std::lock_guard lk(mu_);
    // operator[] creates the record; a NodeFull refusal erases it again while it has no
    // connections.
    PeerRecord& rec = peers_[peer];
    if (rec.connections >= limits_.max_connections_per_peer) {
      out.refusal = Refusal::PeerFull;
      return out;
    }
    if (open_.size() >= limits_.max_connections) {
      // The open connection without an exchange in progress that has been so the longest.
      ConnectionScope* best = nullptr;
      for (ConnectionScope* c : open_) {
        // Skipping connections already chosen keeps two newcomers from closing the same one.
        if (c->busy_.load() != 0 || c->evicting_) continue;
        if (!best || c->idle_since_.load() < best->idle_since_.load()) best = c;
      }
      if (!best) {
        if (rec.connections == 0) peers_.erase(peer);
        out.refusal = Refusal::NodeFull;
        return out;
      }
      // The chosen connection stays in open_ until its scope ends, so open_ can briefly exceed
      // max_connections.
      best->evicting_ = true;
      close_evicted = best->close_;
    }
    // The first connection of a peer creates its budgets; later ones share them, and the scopes
    // keep them alive after the record is erased.
    if (rec.connections++ == 0) {
      rec.inbound = std::make_shared<ByteBudget>(limits_.peer_inbound);
      rec.write = std::make_shared<ByteBudget>(limits_.peer_write);
    }
    // The peer's budget comes first: peer_inbound and peer_write read the front.
    out.scope.reset(new ConnectionScope(shared_from_this(), peer, AddressKey::of(from), {rec.inbound, process_inbound_},
                                        {rec.write, process_write_}, limits_.max_streams_per_connection,
                                        limits_.max_answers_per_connection, std::move(close)));
    open_.push_back(out.scope.get());
  }
  // Called after the mutex is released.
  if (close_evicted) close_evicted();
  return out;
}

std::size_t ResourceManager::connections() const {
  std::lock_guard lk(mu_);
  return open_.size();
}

void ResourceManager::forget(ConnectionScope* scope) {
  std::lock_guard lk(mu_);
  // The exchange makes a second call return before touching the tables.
  if (std::exchange(scope->ended_, true)) return;
  std::erase(open_, scope);
  auto it = peers_.find(scope->peer_);
  // The record is dropped with its last connection, so the next one gets fresh budgets.
  if (it != peers_.end() && --it->second.connections == 0) peers_.erase(it);
}

}  // namespace narvo::p2p
