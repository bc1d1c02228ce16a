// The resource manager: every bound on what remote peers can make this process hold, in
// one room. The swarm asks it before it takes anything on ("may this connection open? may
// this upgrade have a slot? may these N bytes be taken?"), and what it grants is held by
// an RAII handle that gives it back.
//
// The scopes, outermost first:
//   process     the bytes remotes may send on the streams they open (inbound credit) and
//               the bytes of messages held for writing, shared by every swarm of the
//               process (process_inbound_budget, process_write_budget); the connections
//               open and the inbound upgrades in progress, per swarm;
//   subnet      an IPv4 /24 or an IPv6 /48: its inbound upgrades;
//   address     an IPv4 address or an IPv6 /64 (a host commonly holds a whole /64 and may
//               pick any address in it): its inbound upgrades and its connections;
//   peer        a peer id, all its connections together: its connections, its inbound
//               credit and its bytes held for writing;
//   connection  its streams in progress (both directions) and the inbound requests it has
//               handed to the application;
//   stream      a reservation of bytes taken from the peer's and the process's budgets
//               (a BudgetHold), given back as the stream's data is consumed or written.
//
// Bytes: a ByteBudget is one count with a capacity; a BudgetHold holds the same bytes from
// a chain of budgets (the peer's, then the process's), all or nothing. Slots: UpgradeSlots
// decides who gives an upgrade slot up when a bound is reached; ResourceManager::
// admit_connection decides whether a new connection may open, and which open connection
// makes room for it. A grant beyond a bound is never silent: the caller learns of a
// refusal, and the one who gives something up is told through the function it registered.
//
// Threading: every member may be called from any thread unless it says otherwise. The
// budgets' counts are atomic; the slots' and the connections' tables each have a mutex,
// never held while a registered function runs (those run on the caller's thread after
// the mutex is released and must not block).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/src/p2p/identity.h"

namespace narvo::p2p {

// ---- Bytes

// A count of bytes that many holders share, with a capacity that a holder consults before
// it takes more.
//
// - try_take(n) takes n bytes only while the taken total stays within the capacity;
//   take(n) takes them whatever the total (for bytes the protocol already let in).
// - release(n) gives bytes back and runs the callbacks registered with on_release, each
//   once, posted to the executor it was registered with.
// - has_room() is true while the taken total is below the capacity.
//
// One mutex guards the callbacks, the count is atomic; a callback never runs under the mutex.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t capacity) : capacity_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  bool has_room() const noexcept { return used() < capacity_; }

  bool try_take(std::size_t n) noexcept;
  void take(std::size_t n) noexcept { used_.fetch_add(n, std::memory_order_relaxed); }
  void release(std::size_t n);

  // Runs `fn` on `ex` after the next release.
  void on_release(asio::any_io_executor ex, std::function<void()> fn);

  // Takes `n` from every budget of `budgets` or from none of them.
  static bool try_take_all(std::span<const std::shared_ptr<ByteBudget>> budgets, std::size_t n) noexcept;

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
  std::mutex mu_;
  std::vector<std::pair<asio::any_io_executor, std::function<void()>>> waiters_;
};

// Bytes held from every budget of a chain while it lives: try_hold takes them only when
// each budget has room for them (else it holds nothing); the destructor gives them back.
class BudgetHold {
 public:
  BudgetHold() = default;
  static BudgetHold try_hold(std::vector<std::shared_ptr<ByteBudget>> budgets, std::size_t n) noexcept;
  BudgetHold(BudgetHold&& o) noexcept : budgets_(std::move(o.budgets_)), n_(std::exchange(o.n_, 0)) {}
  BudgetHold& operator=(BudgetHold&& o) noexcept;
  ~BudgetHold() { reset(); }

  // Holds `n` whatever the budgets' totals (for bytes too few to be worth waiting for).
  static BudgetHold hold(std::vector<std::shared_ptr<ByteBudget>> budgets, std::size_t n) noexcept;

  explicit operator bool() const noexcept { return n_ > 0; }
  std::size_t size() const noexcept { return n_; }
  // Gives back `n` of the bytes held (all of them when fewer are held).
  void release(std::size_t n) noexcept;
  // Gives back what is held beyond `n`.
  void shrink_to(std::size_t n) noexcept { release(n_ > n ? n_ - n : 0); }
  void reset() noexcept;

 private:
  std::vector<std::shared_ptr<ByteBudget>> budgets_;
  std::size_t n_ = 0;
};

// The credit that may be granted to remotes within `memory` bytes of memory: 3/4 of it.
// The bytes a remote sends are read into blocks that hold at most an eighth more than what
// arrived (read_message, stream_io.h), and every stream it opens has buffers of its own
// besides (its first read block, its receive buffer): two connections of one peer id with
// 100 streams each, sending the largest requests without ending them, made the node hold
// about 136 MiB above what it held before with 8/9 of 128 MiB granted, and about 3/4 keeps
// them within 128.
constexpr std::size_t credit_within(std::size_t memory) noexcept { return memory / 4 * 3; }

// The process-wide budgets: bytes that remotes may send on the streams they open (the
// credit that 256 MiB of memory leaves, 192 MiB), and bytes of messages held for writing
// (256 MiB).
inline constexpr std::size_t kProcessInboundMemory = 256 * 1024 * 1024;
inline constexpr std::size_t kProcessInboundBudget = credit_within(kProcessInboundMemory);
inline constexpr std::size_t kProcessWriteBudget = 256 * 1024 * 1024;
const std::shared_ptr<ByteBudget>& process_inbound_budget();
const std::shared_ptr<ByteBudget>& process_write_budget();

// What one peer id may make the node hold, all its connections together: 128 MiB of
// memory for its requests while they are read (so the credit of its streams is the part
// of it that leaves room for the reading's slack and the streams' own buffers, 96 MiB),
// and 128 MiB of messages held for writing to it.
inline constexpr std::size_t kPeerInboundMemory = 128 * 1024 * 1024;
inline constexpr std::size_t kPeerInboundBudget = credit_within(kPeerInboundMemory);
inline constexpr std::size_t kPeerWriteBudget = 128 * 1024 * 1024;

// ---- Addresses

// A remote address as the bounds count it: an IPv4 address, or the /64 of an IPv6 one (an
// IPv4-mapped IPv6 address is its IPv4 address).
struct AddressKey {
  std::uint8_t family = 4;
  std::uint64_t bits = 0;
  bool operator==(const AddressKey&) const = default;

  static AddressKey of(const asio::ip::address& a);
  // The subnet of the address: an IPv4 /24, an IPv6 /48.
  AddressKey subnet() const { return AddressKey{family, family == 4 ? bits >> 8 : bits >> 16}; }
};

struct AddressKeyHash {
  std::size_t operator()(const AddressKey& k) const noexcept {
    return std::hash<std::uint64_t>{}(k.bits * 0x9e3779b97f4a7c15ULL + k.family);
  }
};

// ---- Upgrade slots

// The inbound connections being upgraded, bounded in all, per address and per subnet, so
// that no address, and no network of addresses, can take every slot and lock other peers out.
//
// Each upgrade holds a slot from admit() until its Slot is dropped (when the upgrade ends,
// either way). admit() always gives the newcomer a slot. Where it would pass a bound, the
// address that holds the most slots within that bound (the newcomer's own address, its
// subnet, or all) gives up its oldest one: that upgrade's `evict` function is called,
// which is to end it (reset its connection), and its slot counts as free from then on. Ties
// go against the address whose oldest upgrade is the oldest. So an address holding few
// slots always gets one, and an address that floods pays with its own stalled upgrades; the
// upgrades' deadline still ends those that nobody needs to push out.
//
// A Slot may outlive its UpgradeSlots.
class UpgradeSlots {
 public:
  struct Limits {
    std::size_t total = 128;
    std::size_t per_address = 16;
    std::size_t per_subnet = 32;
  };

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept;
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    // Frees the slot now (nothing happens when it was given up already).
    void release() noexcept;

   private:
    friend class UpgradeSlots;
    struct Table;
    Slot(std::shared_ptr<Table> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
    std::shared_ptr<Table> table_;
    std::uint64_t id_ = 0;
  };

  explicit UpgradeSlots(Limits limits);
  UpgradeSlots(const UpgradeSlots&) = delete;
  UpgradeSlots& operator=(const UpgradeSlots&) = delete;

  // A slot for an upgrade from `from`; `evict` ends that upgrade should it have to give
  // its slot up to a newcomer.
  Slot admit(const asio::ip::address& from, std::function<void()> evict);

  // Slots held, in all and by the address (or /64) of `from`.
  std::size_t size() const;
  std::size_t held_by(const asio::ip::address& from) const;

 private:
  Limits limits_;
  std::shared_ptr<Slot::Table> table_;
};

// ---- Connections

class ResourceManager;

// What one open connection holds, from its admission until the scope is dropped (when the
// connection has ended): its place among the node's connections, its peer's budgets, and
// its streams and answers in progress.
//
// The counts of streams and answers are the connection's own and are touched only on the
// connection's strand; `busy` and `idle_since` are atomic, read by admit_connection on any
// thread when it looks for a connection to close.
class ConnectionScope {
 public:
  enum class Direction { Inbound, Outbound };

  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;
  ~ConnectionScope();

  const PeerId& peer() const { return peer_; }

  // Leaves the node's connections once the connection has ended (the destructor does it
  // too): the peer and the node may open others in its place. The budgets and the counts
  // below stay usable by what still runs on the connection.
  void end();

  // The budgets that this connection's streams take from, its peer's first: inbound credit
  // of the streams the remote opens, and bytes held for writing.
  const std::vector<std::shared_ptr<ByteBudget>>& inbound_budgets() const { return inbound_; }
  const std::vector<std::shared_ptr<ByteBudget>>& write_budgets() const { return write_; }
  const std::shared_ptr<ByteBudget>& peer_inbound() const { return inbound_.front(); }
  const std::shared_ptr<ByteBudget>& peer_write() const { return write_.front(); }

  // Streams in progress, both directions together (on the connection's strand).
  bool has_stream_room() const { return streams_ < max_streams_; }
  std::size_t streams() const { return streams_; }
  void stream_opened(Direction d);
  void stream_closed(Direction d);

  // Inbound requests handed to the application whose outcome is not yet known (on the
  // connection's strand).
  bool has_answer_room() const { return answers_ < max_answers_; }
  void answer_begun() { ++answers_; }
  void answer_ended() { --answers_; }

 private:
  friend class ResourceManager;
  ConnectionScope(std::shared_ptr<ResourceManager> manager, PeerId peer, AddressKey address,
                  std::vector<std::shared_ptr<ByteBudget>> inbound, std::vector<std::shared_ptr<ByteBudget>> write,
                  std::size_t max_streams, std::size_t max_answers, std::function<void()> close);

  using Clock = std::chrono::steady_clock;

  const std::shared_ptr<ResourceManager> manager_;
  const PeerId peer_;
  const AddressKey address_;
  const std::vector<std::shared_ptr<ByteBudget>> inbound_;
  const std::vector<std::shared_ptr<ByteBudget>> write_;
  const std::size_t max_streams_;
  const std::size_t max_answers_;
  // Asks the connection to close (when chosen to make room); guarded by the manager's mutex.
  std::function<void()> close_;
  bool evicting_ = false;  // chosen to make room (guarded by the manager's mutex)
  bool ended_ = false;     // left the manager's tables (guarded by the manager's mutex)

  // On the connection's strand:
  std::size_t streams_ = 0;
  std::size_t answers_ = 0;

  // Exchanges in progress, and since when none has been.
  std::atomic<std::size_t> busy_{0};
  std::atomic<Clock::rep> idle_since_{Clock::now().time_since_epoch().count()};
};

// The bounds of one swarm, and the process budgets it shares with every other swarm.
class ResourceManager : public std::enable_shared_from_this<ResourceManager> {
 public:
  struct Limits {
    // Connections open at once, all peers together, and per peer id.
    std::size_t max_connections = 1024;
    std::size_t max_connections_per_peer = 2;
    // Inbound connections being upgraded at once (see UpgradeSlots).
    UpgradeSlots::Limits upgrades;
    // Bytes that one peer may send on the streams it opens, all its connections together,
    // and bytes of messages held for writing to it.
    std::size_t peer_inbound = kPeerInboundBudget;
    std::size_t peer_write = kPeerWriteBudget;
    // Streams of a connection in progress at once, both directions together, and inbound
    // requests of a connection with the application at once.
    std::size_t max_streams_per_connection = 100;
    std::size_t max_answers_per_connection = 4;
  };

  // Null budgets: the process-wide ones.
  static std::shared_ptr<ResourceManager> create(Limits limits, std::shared_ptr<ByteBudget> process_inbound = nullptr,
                                                 std::shared_ptr<ByteBudget> process_write = nullptr);
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  const Limits& limits() const { return limits_; }
  const std::shared_ptr<ByteBudget>& process_inbound() const { return process_inbound_; }
  const std::shared_ptr<ByteBudget>& process_write() const { return process_write_; }

  // An upgrade slot for an inbound connection from `from`; `evict` ends that upgrade
  // should it have to give its slot up.
  UpgradeSlots::Slot admit_upgrade(const asio::ip::address& from, std::function<void()> evict) {
    return upgrades_.admit(from, std::move(evict));
  }
  std::size_t upgrades_in_progress() const { return upgrades_.size(); }

  // Whether a new upgraded connection of `peer` from `from` may open. Refused when the
  // peer has max_connections_per_peer open already; when max_connections are open, the
  // connection that has had no exchange in progress for the longest is asked to close
  // (its `close` function is called) and the newcomer opens, or, when every one is busy,
  // the newcomer is refused. `close` is this connection's own, for when it is chosen to
  // make room later.
  enum class Refusal { None, PeerFull, NodeFull };
  struct Admission {
    std::unique_ptr<ConnectionScope> scope;  // null when refused
    Refusal refusal = Refusal::None;
  };
  Admission admit_connection(const PeerId& peer, const asio::ip::address& from, std::function<void()> close);

  // Connections admitted and not yet ended.
  std::size_t connections() const;

 private:
  friend class ConnectionScope;
  ResourceManager(Limits limits, std::shared_ptr<ByteBudget> process_inbound, std::shared_ptr<ByteBudget> process_write);

  struct PeerRecord {
    std::size_t connections = 0;
    std::shared_ptr<ByteBudget> inbound;
    std::shared_ptr<ByteBudget> write;
  };

  void forget(ConnectionScope* scope);

  Limits limits_;
  const std::shared_ptr<ByteBudget> process_inbound_;
  const std::shared_ptr<ByteBudget> process_write_;
  UpgradeSlots upgrades_;

  mutable std::mutex mu_;  // guards everything below, and the scopes' close_ and evicting_
  std::vector<ConnectionScope*> open_;  // every scope alive
  std::unordered_map<PeerId, PeerRecord> peers_;
};

}  // namespace narvo::p2p
