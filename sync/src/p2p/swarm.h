// Swarm<Codec>: the object that owns the node's listeners and connections and runs one
// request-response protocol over them.
//
// Every connection is TCP, upgraded by the transport (multistream-select, Noise, Yamux
// agreed) within the upgrade timeout, then multiplexed by a YamuxSession that closes
// itself after the idle timeout with no stream open. One connection per peer is
// preferred: a dial is refused while the peer is connected or being dialled, and requests
// go over the peer's first connection. Requests to a peer without a connection wait for
// a dial to its known addresses and fail with DialFailure when no dial succeeds.
//
// Everything the swarm has to report comes out of one bounded event queue (next_event):
// connections established and closed, listen addresses, inbound requests with their
// response channels, responses, and failures of either direction. A producer waits while
// the queue is full, so a consumer that stops taking events stops the connections that
// have something to report. Discovery services feed their own events (Discovered,
// Expired) into the same queue through inject_discovered / inject_expired.
//
// The address book: an address registered with add_address(peer, addr) is kept until it
// is removed; one registered with a time (the expiry of the record that announced it) is
// kept until then, and a dial never uses it later. A discovery service may also be asked
// at each dial for the live records of a peer (set_address_lookup), which renews theirs.
// When an Expired event is taken from the queue, its addresses leave the book unless a
// live record holds them again (a consumer may have registered them anew, without a
// time, after their record had already ended).
//
// The connections of all peers together are bounded too: at most `max_pending_inbound`
// inbound ones are being upgraded at once, at most `max_pending_inbound_per_address` of
// them from one remote address and `max_pending_inbound_per_subnet` from one subnet
// (UpgradeSlots): a connection accepted beyond a bound makes the address that holds the
// most upgrades within it close its oldest one, so an address that floods the node with
// upgrades it never finishes stalls only its own, and a newcomer from another address is
// always upgraded. At most `max_connections` are open: a new one beyond closes the
// connection that has had no exchange in progress for the longest, or is refused when
// every one is busy.
//
// What one peer can make the swarm hold is bounded: at most `max_connections_per_peer`
// connections per peer (more are refused), at most `max_concurrent_streams` streams of
// the protocol per connection, both directions together (inbound ones beyond are refused,
// outbound requests wait for a slot); the credit granted on the streams a peer opens comes
// from a budget of that peer (all its connections together) and from the process's, so
// requests beyond them wait and time out instead of being buffered; and inbound requests
// are handed to the application only while fewer than `max_pending_answers` of the
// connection's answers are in progress (from the InboundRequest event until the answer's
// outcome, ResponseSent or ResponseFailed, has been queued) and, before it is built, the
// most the answer may hold (the codec's answer_bound) could be reserved from the peer's and
// the process's budgets for bytes held for writing; the reservation travels with the
// response channel and is given back as the answer is written. The answers to this node's
// own requests are bounded the same way: before a request opens its stream, the most its
// answer may hold (`max_response_size`, or a budget's capacity when smaller) is reserved
// from the peer's and the process's inbound budgets, the stream's credit is limited to it, and it is
// given back once the outcome has been queued as an event; a request waits while the
// budgets have no room. An answer being read thus always has the credit it needs to
// finish, so answers never wait on each other, and the peer's answers in progress are
// at most its budget's worth. A request's timeout runs from the moment it is asked,
// waiting for a connection, a stream slot or budget room included. Measures taken against a
// peer are logged once, rate-limited, as "abusive peer ..." warnings (AbuseLog).
//
// Threading: the public members may be called from any thread; the swarm's tables are
// guarded by one mutex, never held across a suspension. Each connection runs on its own
// strand (the one its TCP socket got); listeners run on theirs. Call close() before the
// last reference is dropped: the tasks of the connections keep the swarm alive until
// they end.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/line_limit.h"
#include "core/src/log.h"
#include "sync/src/p2p/abuse_log.h"
#include "sync/src/p2p/error.h"
#include "sync/src/p2p/identity.h"
#include "sync/src/p2p/multiaddr.h"
#include "sync/src/p2p/queue.h"
#include "sync/src/p2p/request_response.h"
#include "sync/src/p2p/resource_manager.h"
#include "sync/src/p2p/tcp.h"
#include "sync/src/p2p/yamux.h"

namespace narvo::p2p {

inline constexpr std::chrono::seconds kIdleConnectionTimeout{60};
inline constexpr std::size_t kSwarmEventCapacity = 32;
inline constexpr std::size_t kMaxConnectionsPerPeer = 2;
inline constexpr std::size_t kMaxConnections = 1024;
inline constexpr std::size_t kMaxPendingInbound = 128;
// An eighth of the upgrade slots per remote address, a quarter per subnet: a node stays
// reachable for newcomers whatever a few addresses do.
inline constexpr std::size_t kMaxPendingInboundPerAddress = kMaxPendingInbound / 8;
inline constexpr std::size_t kMaxPendingInboundPerSubnet = kMaxPendingInbound / 4;
inline constexpr std::size_t kMaxPendingAnswers = 4;
inline constexpr std::size_t kMaxResponseSize = 64 * 1024 * 1024;
// An answer bound up to this is held without waiting for the budgets' room.
inline constexpr std::size_t kSmallAnswer = 64 * 1024;

using ConnectionId = std::uint64_t;
using RequestId = std::uint64_t;

// An upgraded connection: the secure stream on which "/yamux/1.0.0" was agreed, and who is
// on the other end.
struct SecureConnection {
  std::unique_ptr<ByteStream> stream;
  PeerId remote;
  Multiaddr remote_address;
};

// How connections are made and upgraded. dial connects to `addr` and upgrades on `strand`
// (which the returned stream then runs on); upgrade_inbound upgrades an accepted TCP
// stream on its own strand. Both are bounded by the upgrade timeout.
struct SwarmTransport {
  std::function<asio::awaitable<Result<SecureConnection>>(asio::any_io_executor strand, Multiaddr addr)> dial;
  std::function<asio::awaitable<Result<SecureConnection>>(std::unique_ptr<TcpStream> raw)> upgrade_inbound;
};

// TCP, multistream-select "/noise", Noise XX with `identity`, "/yamux/1.0.0", within
// `upgrade_timeout` per connection attempt.
SwarmTransport noise_transport(Keypair identity, std::chrono::steady_clock::duration upgrade_timeout);

struct SwarmConfig {
  std::string protocol = "/narvo/sync/1.0.0";
  std::chrono::steady_clock::duration request_timeout = kRequestTimeout;
  std::chrono::steady_clock::duration idle_timeout = kIdleConnectionTimeout;
  std::size_t max_concurrent_streams = kMaxConcurrentStreams;
  std::size_t event_capacity = kSwarmEventCapacity;
  std::size_t max_connections_per_peer = kMaxConnectionsPerPeer;
  // Connections open at once, all peers together: a new one beyond closes the connection
  // that has been idle (no stream open) the longest, or is refused when none is idle.
  std::size_t max_connections = kMaxConnections;
  // Inbound connections being upgraded at once, in all, per remote address (an IPv6 /64)
  // and per subnet (an IPv4 /24, an IPv6 /48); see UpgradeSlots for who gives a slot up
  // when a bound is reached.
  std::size_t max_pending_inbound = kMaxPendingInbound;
  std::size_t max_pending_inbound_per_address = kMaxPendingInboundPerAddress;
  std::size_t max_pending_inbound_per_subnet = kMaxPendingInboundPerSubnet;
  // Bytes that one peer may send on the streams it opens, all its connections together,
  // and bytes of messages held for writing to it.
  std::size_t peer_inbound_budget = kPeerInboundBudget;
  std::size_t peer_write_budget = kPeerWriteBudget;
  // The budgets shared with every other swarm of the process (null: the process-wide ones).
  std::shared_ptr<ByteBudget> process_inbound_budget;
  std::shared_ptr<ByteBudget> process_write_budget;
  // Inbound requests of one connection with the application or being answered at once.
  std::size_t max_pending_answers = kMaxPendingAnswers;
  // The most bytes of one response that a request of this node reads (the codec's limit).
  // The limit taken (this, or a budget's capacity when that is smaller) is reserved from
  // the peer's and the process's inbound budgets for each answer while it is read.
  std::size_t max_response_size = kMaxResponseSize;
  // Its idle_timeout is replaced by `idle_timeout`; its budgets and on_abuse are the swarm's.
  YamuxConfig yamux;
};

template <class Request, class Response, class Answer = Response>
struct SwarmEvents {
  struct ConnectionEstablished {
    PeerId peer;
    ConnectionId connection;
    Multiaddr address;
    bool dialer;
    std::size_t num_established;  // connections to the peer now open, this one included
  };
  struct ConnectionClosed {
    PeerId peer;
    ConnectionId connection;
    std::size_t num_established;  // connections to the peer still open
    std::error_code cause;
  };
  struct NewListenAddr {
    Multiaddr address;
  };
  struct OutgoingConnectionError {
    PeerId peer;
    Error error;
  };
  struct InboundRequest {
    PeerId peer;
    RequestId request_id;
    Request request;
    ResponseChannel<Answer> channel;
  };
  struct ResponseReceived {
    PeerId peer;
    RequestId request_id;
    Response response;
  };
  struct RequestFailed {  // an outbound failure
    PeerId peer;
    RequestId request_id;
    OutboundFailure failure;
  };
  struct ResponseFailed {  // an inbound failure
    PeerId peer;
    RequestId request_id;
    InboundFailure failure;
  };
  struct ResponseSent {
    PeerId peer;
    RequestId request_id;
  };
  // From a discovery service: batches of (peer, address) pairs.
  struct Discovered {
    std::vector<std::pair<PeerId, Multiaddr>> peers;
  };
  struct Expired {
    std::vector<std::pair<PeerId, Multiaddr>> peers;
  };

  using Event = std::variant<ConnectionEstablished, ConnectionClosed, NewListenAddr, OutgoingConnectionError,
                             InboundRequest, ResponseReceived, RequestFailed, ResponseFailed, ResponseSent, Discovered,
                             Expired>;
};

namespace detail {
inline constexpr const char* kSwarmLog = "narvo_sync::network::swarm";
}

// Inbound streams refused over the limit on one connection before the peer is reported.
inline constexpr std::size_t kAbusiveRefusals = 100;

template <RequestResponseCodec Codec>
class Swarm : public std::enable_shared_from_this<Swarm<Codec>> {
 public:
  using Request = typename Codec::Request;
  using Response = typename Codec::Response;
  using Answer = AnswerOf<Codec>;
  using Events = SwarmEvents<Request, Response, Answer>;
  using Event = typename Events::Event;

  static std::shared_ptr<Swarm> create(asio::any_io_executor executor, PeerId local_peer, SwarmTransport transport,
                                       Codec codec, SwarmConfig config = {}) {
    return std::shared_ptr<Swarm>(
        new Swarm(std::move(executor), std::move(local_peer), std::move(transport), std::move(codec), std::move(config)));
  }

  ~Swarm() { events_->close(); }

  const PeerId& local_peer_id() const { return local_; }

  // Listens on an /ip4 or /ip6 + /tcp address; the addresses it then listens on arrive as
  // NewListenAddr events. Fails when the address is not a TCP one or cannot be bound.
  Result<void> listen(const Multiaddr& addr) {
    auto l = TcpListener::listen(exec_, addr);
    if (!l) return unexpected(l.error());
    std::shared_ptr<TcpListener> listener(std::move(*l));
    {
      std::lock_guard lk(mu_);
      listeners_.push_back(listener);
    }
    auto self = this->shared_from_this();
    asio::co_spawn(listener->get_executor(), [self, listener]() { return self->accept_loop(listener); }, asio::detached);
    return {};
  }

  using Clock = std::chrono::steady_clock;

  // Registers an address of a peer (kept for later dials until removed; an address already
  // known keeps the expiry it has).
  void add_address(const PeerId& peer, const Multiaddr& addr) {
    std::lock_guard lk(mu_);
    sweep_addresses_locked(Clock::now());
    auto& v = addresses_[peer];
    Multiaddr plain = addr.without_peer_id();
    if (find_address(v, plain) == v.end()) v.push_back(KnownAddress{std::move(plain), Clock::time_point::max()});
  }

  // Registers an address whose record runs out at `expires` (a later call renews it); it is
  // never dialled after that and then leaves the book.
  void add_address(const PeerId& peer, const Multiaddr& addr, Clock::time_point expires) {
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    sweep_addresses_locked(now);
    if (expires <= now) return;
    record_address_locked(peer, addr.without_peer_id(), expires);
  }

  // Forgets an address of a peer.
  void remove_address(const PeerId& peer, const Multiaddr& addr) {
    std::lock_guard lk(mu_);
    auto it = addresses_.find(peer);
    if (it == addresses_.end()) return;
    auto a = find_address(it->second, addr.without_peer_id());
    if (a != it->second.end()) it->second.erase(a);
    if (it->second.empty()) addresses_.erase(it);
  }

  // The addresses a dial of `peer` would use now, in the order registered.
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const {
    std::lock_guard lk(mu_);
    std::vector<Multiaddr> out;
    const auto now = Clock::now();
    if (auto it = addresses_.find(peer); it != addresses_.end()) {
      for (const KnownAddress& a : it->second)
        if (a.expires > now) out.push_back(a.addr);
    }
    return out;
  }

  // The number of (peer, address) entries the book holds, lapsed ones not yet swept
  // included.
  std::size_t address_count() const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& [p, v] : addresses_) n += v.size();
    return n;
  }

  // Where a dial of a peer without a connection asks for the peer's live records first (a
  // discovery service); each renews or adds its address with its expiry. Called on the
  // dialling thread without the swarm's lock held.
  using AddressLookup = std::function<std::vector<std::pair<Multiaddr, Clock::time_point>>(const PeerId&)>;
  void set_address_lookup(AddressLookup lookup) {
    std::lock_guard lk(mu_);
    lookup_ = std::move(lookup);
  }

  // Dials a peer at its registered addresses. False (nothing started) when the peer is
  // connected, already being dialled, or has no known address.
  bool dial(const PeerId& peer) {
    std::vector<Multiaddr> addrs;
    refresh_addresses(peer);
    {
      std::lock_guard lk(mu_);
      if (closed_ || connected_locked(peer) || dialing_.count(peer)) return false;
      addrs = live_addresses_locked(peer, Clock::now());
      if (addrs.empty()) return false;
      dialing_.insert(peer);
    }
    start_dial(peer, std::move(addrs));
    return true;
  }

  // Dials an address ending in /p2p/<peer id>; the address is registered for that peer.
  bool dial_address(const Multiaddr& addr) {
    auto peer = addr.peer_id();
    if (!peer) return false;
    add_address(*peer, addr);
    return dial(*peer);
  }

  // Sends a request; its outcome arrives as ResponseReceived or RequestFailed with the
  // returned id. Without a connection to the peer, the peer is dialled first.
  RequestId send_request(const PeerId& peer, Request request) {
    const RequestId id = next_request_id_.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + cfg_.request_timeout;
    std::shared_ptr<Connection> conn;
    std::vector<Multiaddr> addrs;
    bool fail_now = false, start = false;
    if (!is_connected(peer)) refresh_addresses(peer);
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        fail_now = true;
      } else if (auto c = first_connection_locked(peer)) {
        conn = std::move(c);
      } else {
        pending_[peer].push_back(Pending{id, std::move(request), deadline});
        if (!dialing_.count(peer)) {
          addrs = live_addresses_locked(peer, Clock::now());
          if (addrs.empty()) {
            // Nothing to dial: every request waiting for this peer fails.
            fail_now = true;
          } else {
            dialing_.insert(peer);
            start = true;
          }
        }
      }
    }
    if (conn) {
      run_outbound(std::move(conn), id, std::move(request), deadline);
    } else if (start) {
      start_dial(peer, std::move(addrs));
    } else if (fail_now) {
      fail_pending(peer, OutboundFailure{OutboundFailure::Kind::DialFailure, {}}, id);
    }
    return id;
  }

  // Sends the response of an inbound request; false when the exchange is already over.
  bool send_response(ResponseChannel<Answer> channel, Answer response) {
    return channel.send(std::move(response));
  }

  // The next event; nullopt once the swarm is closed and every queued event was taken.
  asio::awaitable<std::optional<Event>> next_event() {
    auto receive = events_->receive();
    std::optional<Event> ev = co_await std::move(receive);
    if (ev) {
      if (auto* x = std::get_if<typename Events::Expired>(&*ev)) forget_lapsed(x->peers);
    }
    co_return ev;
  }

  // Discovery results enter the event stream here (waiting for room like every event).
  asio::awaitable<bool> inject_discovered(std::vector<std::pair<PeerId, Multiaddr>> peers) {
    Event ev(typename Events::Discovered{std::move(peers)});
    return events_->send(std::move(ev));
  }
  asio::awaitable<bool> inject_expired(std::vector<std::pair<PeerId, Multiaddr>> peers) {
    Event ev(typename Events::Expired{std::move(peers)});
    return events_->send(std::move(ev));
  }

  // Drops every event still queued (after close(), for a consumer that will read no
  // more): the response channels they carry end their exchanges at once.
  void discard_queued_events() {
    while (events_->try_receive()) {
    }
  }

  bool is_connected(const PeerId& peer) const {
    std::lock_guard lk(mu_);
    return connected_locked(peer);
  }
  std::size_t connection_count() const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (auto& [p, v] : connections_) n += v.size();
    return n;
  }

  // Stops listening and closes every connection; queued events stay readable, then
  // next_event returns nullopt. Idempotent.
  void close() {
    std::vector<std::shared_ptr<TcpListener>> listeners;
    std::vector<std::shared_ptr<Connection>> conns;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      listeners.swap(listeners_);
      for (auto& [p, v] : connections_) conns.insert(conns.end(), v.begin(), v.end());
      pending_.clear();
    }
    for (auto& l : listeners) asio::dispatch(l->get_executor(), [l] { l->close(); });
    for (auto& c : conns) asio::dispatch(c->session->get_executor(), [c] { c->session->close(); });
    events_->close();
  }

 private:
  struct Pending {
    RequestId id;
    Request request;
    std::chrono::steady_clock::time_point deadline;
  };

  // An entry of the address book: kept until `expires` (never, for max()).
  struct KnownAddress {
    Multiaddr addr;
    Clock::time_point expires;
  };
  // The book is swept of lapsed entries at most this often.
  static constexpr std::chrono::seconds kAddressSweepGap{1};

  static auto find_address(std::vector<KnownAddress>& v, const Multiaddr& addr) {
    return std::find_if(v.begin(), v.end(), [&](const KnownAddress& a) { return a.addr == addr; });
  }

  void record_address_locked(const PeerId& peer, Multiaddr addr, Clock::time_point expires) {
    auto& v = addresses_[peer];
    auto a = find_address(v, addr);
    if (a == v.end()) {
      v.push_back(KnownAddress{std::move(addr), expires});
    } else {
      a->expires = expires;
    }
  }

  // The peer's addresses that are live at `now`; its lapsed ones leave the book.
  std::vector<Multiaddr> live_addresses_locked(const PeerId& peer, Clock::time_point now) {
    std::vector<Multiaddr> out;
    auto it = addresses_.find(peer);
    if (it == addresses_.end()) return out;
    std::erase_if(it->second, [&](const KnownAddress& a) { return a.expires <= now; });
    for (const KnownAddress& a : it->second) out.push_back(a.addr);
    if (it->second.empty()) addresses_.erase(it);
    return out;
  }

  void sweep_addresses_locked(Clock::time_point now) {
    if (now < next_address_sweep_) return;
    next_address_sweep_ = now + kAddressSweepGap;
    for (auto it = addresses_.begin(); it != addresses_.end();) {
      std::erase_if(it->second, [&](const KnownAddress& a) { return a.expires <= now; });
      it = it->second.empty() ? addresses_.erase(it) : std::next(it);
    }
  }

  // Renews the peer's entries from the lookup's live records.
  void refresh_addresses(const PeerId& peer) {
    AddressLookup lookup;
    {
      std::lock_guard lk(mu_);
      lookup = lookup_;
    }
    if (!lookup) return;
    auto records = lookup(peer);
    if (records.empty()) return;
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    for (auto& [addr, expires] : records) {
      if (expires > now) record_address_locked(peer, addr.without_peer_id(), expires);
    }
  }

  // The addresses of an Expired event leave the book, except those a live record holds.
  void forget_lapsed(const std::vector<std::pair<PeerId, Multiaddr>>& pairs) {
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    for (const auto& [peer, addr] : pairs) {
      auto it = addresses_.find(peer);
      if (it == addresses_.end()) continue;
      const Multiaddr plain = addr.without_peer_id();
      std::erase_if(it->second, [&](const KnownAddress& a) {
        return a.addr == plain && (a.expires <= now || a.expires == Clock::time_point::max());
      });
      if (it->second.empty()) addresses_.erase(it);
    }
  }

  struct Connection {
    Connection(ConnectionId id_, PeerId peer_, Multiaddr addr_, bool dialer_)
        : id(id_), peer(std::move(peer_)), address(std::move(addr_)), dialer(dialer_) {}
    ConnectionId id;
    PeerId peer;
    Multiaddr address;
    bool dialer;
    // Both set on the connection's strand before its first suspension, then fixed.
    std::shared_ptr<YamuxSession> session;
    std::unique_ptr<ConnectionScope> scope;  // its place among the node's connections, its budgets
    // On the connection's strand only:
    std::size_t refused_streams = 0;
    // Requests waiting for a stream slot, and inbound requests waiting to be handed to the
    // application; each waits on its own timer, set to its deadline.
    std::deque<std::shared_ptr<asio::steady_timer>> slot_waiters;
    std::deque<std::shared_ptr<asio::steady_timer>> answer_waiters;

    static void wake_front(std::deque<std::shared_ptr<asio::steady_timer>>& q) {
      if (q.empty()) return;
      q.front()->cancel();
      q.pop_front();
    }
  };

  Swarm(asio::any_io_executor executor, PeerId local, SwarmTransport transport, Codec codec, SwarmConfig config)
      : exec_(std::move(executor)),
        local_(std::move(local)),
        transport_(std::move(transport)),
        codec_(std::move(codec)),
        cfg_(std::move(config)),
        events_(std::make_shared<AsyncQueue<Event>>(cfg_.event_capacity)) {
    cfg_.yamux.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.idle_timeout);
    ResourceManager::Limits limits;
    limits.max_connections = cfg_.max_connections;
    limits.max_connections_per_peer = cfg_.max_connections_per_peer;
    limits.upgrades = {cfg_.max_pending_inbound, cfg_.max_pending_inbound_per_address, cfg_.max_pending_inbound_per_subnet};
    limits.peer_inbound = cfg_.peer_inbound_budget;
    limits.peer_write = cfg_.peer_write_budget;
    limits.max_streams_per_connection = cfg_.max_concurrent_streams;
    limits.max_answers_per_connection = cfg_.max_pending_answers;
    resources_ = ResourceManager::create(limits, cfg_.process_inbound_budget, cfg_.process_write_budget);
    answer_limit_ = std::min({cfg_.max_response_size, cfg_.peer_inbound_budget, resources_->process_inbound()->capacity()});
  }

  void report_abuse(const PeerId& peer, std::string_view what) { abuse_.report(peer.to_string(), what); }

  bool connected_locked(const PeerId& peer) const {
    auto it = connections_.find(peer);
    return it != connections_.end() && !it->second.empty();
  }
  std::shared_ptr<Connection> first_connection_locked(const PeerId& peer) const {
    auto it = connections_.find(peer);
    if (it == connections_.end()) return nullptr;
    for (auto& c : it->second)
      if (!c->session->is_closed()) return c;
    return nullptr;
  }

  // Posts an event from a context that cannot wait for queue room.
  void emit_detached(Event ev) {
    auto q = events_;
    auto holder = std::make_shared<Event>(std::move(ev));
    asio::co_spawn(
        exec_, [q, holder]() -> asio::awaitable<void> { co_await q->send(std::move(*holder)); }, asio::detached);
  }

  // Fails every request waiting for `peer` (and `also`, when it is not among them).
  void fail_pending(const PeerId& peer, OutboundFailure failure, std::optional<RequestId> also = std::nullopt) {
    std::vector<Pending> waiting;
    {
      std::lock_guard lk(mu_);
      auto it = pending_.find(peer);
      if (it != pending_.end()) {
        waiting = std::move(it->second);
        pending_.erase(it);
      }
    }
    bool seen = !also;
    for (auto& p : waiting) {
      seen = seen || p.id == *also;
      emit_detached(Event(typename Events::RequestFailed{peer, p.id, failure}));
    }
    if (!seen) emit_detached(Event(typename Events::RequestFailed{peer, *also, failure}));
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<TcpListener> listener) {
    auto self = this->shared_from_this();
    for (const auto& a : listener->listen_addresses()) {
      NARVO_LOG(Debug, detail::kSwarmLog, "listening on {}", a.to_string());
      {
      Event ev_(typename Events::NewListenAddr{a});
      co_await events_->send(std::move(ev_));
    }
    }
    for (;;) {
      auto raw = co_await listener->accept();
      if (!raw) {
        if (raw.error().code == asio::error::operation_aborted) co_return;
        {
          std::lock_guard lk(mu_);
          if (closed_) co_return;
        }
        NARVO_LOG(Debug, detail::kSwarmLog, "accept failed: {}", raw.error().message());
        // Out of descriptors and the like: pause briefly instead of spinning.
        asio::steady_timer t(listener->get_executor(), std::chrono::milliseconds(100));
        std::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      // Each upgrade in progress holds buffers and a timer: it takes a slot first, which
      // may make an upgrade of the address holding the most give its slot up.
      auto ex = (*raw)->get_executor();
      auto upgrading = std::make_shared<Upgrading>();
      upgrading->raw = raw->get();
      UpgradeSlots::Slot slot = resources_->admit_upgrade(
          remote_ip((*raw)->remote_address()), [ex, upgrading] {
            asio::dispatch(ex, [upgrading] {
              if (upgrading->raw == nullptr) return;  // upgraded or failed meanwhile
              NARVO_LOG_LIMITED(Debug, detail::kSwarmLog, "... and {} more upgrades closed for newcomers",
                                "closing the upgrade of {}: its address holds the most upgrades",
                                upgrading->raw->remote_address().to_string());
              upgrading->raw->reset();
            });
          });
      auto holder = std::make_shared<std::unique_ptr<TcpStream>>(std::move(*raw));
      auto slot_holder = std::make_shared<UpgradeSlots::Slot>(std::move(slot));
      asio::co_spawn(
          ex,
          [self, holder, upgrading, slot_holder]() {
            return self->handle_inbound(std::move(*holder), std::move(upgrading), std::move(*slot_holder));
          },
          asio::detached);
    }
  }

  // An inbound connection in upgrade, as its slot's evict function reaches it: `raw` is
  // the TCP stream at the bottom of the upgrade until the upgrade has ended, then null.
  // Touched only on the connection's strand.
  struct Upgrading {
    TcpStream* raw = nullptr;
  };

  // The address a connection came from, as the upgrade slots count it.
  static asio::ip::address remote_ip(const Multiaddr& addr) {
    if (auto ep = tcp_endpoint_of(addr)) return ep->address();
    return asio::ip::address_v4::any();
  }

  asio::awaitable<void> handle_inbound(std::unique_ptr<TcpStream> raw, std::shared_ptr<Upgrading> upgrading,
                                       UpgradeSlots::Slot slot) {
    auto self = this->shared_from_this();
    const Multiaddr from = raw->remote_address();
    auto conn = co_await transport_.upgrade_inbound(std::move(raw));
    // The upgrade resumes this coroutine on the strand as soon as it ends, before the
    // strand runs anything else: no eviction can reach a stream that is gone.
    upgrading->raw = nullptr;
    slot.release();
    if (!conn) {
      NARVO_LOG_LIMITED(Debug, detail::kSwarmLog, "... and {} more inbound connections failed",
                        "inbound connection from {} failed: {}", from.to_string(), conn.error().message());
      co_return;
    }
    if (conn->remote_address.empty()) conn->remote_address = from;
    co_await run_connection(std::move(*conn), false);
  }

  void start_dial(const PeerId& peer, std::vector<Multiaddr> addrs) {
    auto self = this->shared_from_this();
    auto strand = asio::make_strand(exec_);
    asio::co_spawn(
        strand, [self, strand, peer, addrs]() mutable { return self->dial_task(strand, peer, std::move(addrs)); },
        asio::detached);
  }

  asio::awaitable<void> dial_task(asio::any_io_executor strand, PeerId peer, std::vector<Multiaddr> addrs) {
    auto self = this->shared_from_this();
    std::optional<Error> last;
    for (const auto& a : addrs) {
      const Multiaddr target = a.with(Multiaddr::p2p(peer));
      NARVO_LOG(Debug, detail::kSwarmLog, "dialing {}", target.to_string());
      auto conn = co_await transport_.dial(strand, target);
      if (!conn) {
        NARVO_LOG(Debug, detail::kSwarmLog, "dial of {} failed: {}", target.to_string(), conn.error().message());
        last = conn.error();
        continue;
      }
      if (!(conn->remote == peer)) {
        conn->stream->reset();
        last = make_error(Errc::peer_id_mismatch, "dialled " + target.to_string());
        continue;
      }
      co_await run_connection(std::move(*conn), true);
      co_return;
    }
    {
      std::lock_guard lk(mu_);
      dialing_.erase(peer);
    }
    {
      Event ev_(typename Events::OutgoingConnectionError{
        peer, last.value_or(make_error(Errc::connection_closed, "no address"))});
      co_await events_->send(std::move(ev_));
    }
    fail_pending(peer, OutboundFailure{OutboundFailure::Kind::DialFailure, {}});
  }

  // (Events are built into named objects before they are sent: g++ 12 destroys temporaries
  // of a co_await expression twice.)

  // Runs one upgraded connection to its end, on the connection's strand.
  asio::awaitable<void> run_connection(SecureConnection sc, bool dialer) {
    auto self = this->shared_from_this();
    const PeerId peer = sc.remote;
    auto conn = std::make_shared<Connection>(next_connection_id_.fetch_add(1), peer, sc.remote_address, dialer);
    // Should this connection be chosen to make room for another, it is closed on its strand
    // (where its session is set before anything else runs there).
    auto admission = resources_->admit_connection(
        peer, remote_ip(sc.remote_address),
        [ex = sc.stream->get_executor(), weak = std::weak_ptr<Connection>(conn)] {
          asio::dispatch(ex, [weak] {
            auto c = weak.lock();
            if (!c || !c->session) return;
            NARVO_LOG(Debug, detail::kSwarmLog, "closing idle connection {} with {}: room for a new one", c->id,
                      c->peer.to_string());
            c->session->close();
          });
        });
    std::shared_ptr<Connection> other;  // the peer's connection that takes the waiting requests of a refused one
    std::vector<Pending> waiting;
    {
      std::lock_guard lk(mu_);
      if (dialer) dialing_.erase(peer);
      if (admission.refusal == ResourceManager::Refusal::PeerFull) {
        other = first_connection_locked(peer);
        if (auto p = pending_.find(peer); other && p != pending_.end()) {
          waiting = std::move(p->second);
          pending_.erase(p);
        }
      }
    }
    if (admission.refusal == ResourceManager::Refusal::PeerFull) {
      NARVO_LOG_LIMITED(Debug, detail::kSwarmLog, "... and {} more connections refused",
                        "refusing another connection of {}", peer.to_string());
      report_abuse(peer, "connection refused: too many connections open");
      sc.stream->reset();
      for (auto& p : waiting) run_outbound(other, p.id, std::move(p.request), p.deadline);
      co_return;
    }
    if (admission.refusal == ResourceManager::Refusal::NodeFull) {
      if (refused_full_++ % 1000 == 0)
        NARVO_LOG(Debug, detail::kSwarmLog, "refusing a connection of {}: {} connections are open, none idle",
                  peer.to_string(), cfg_.max_connections);
      sc.stream->reset();
      if (dialer) fail_pending(peer, OutboundFailure{OutboundFailure::Kind::DialFailure, {}});
      co_return;
    }
    conn->scope = std::move(admission.scope);
    YamuxConfig ycfg = cfg_.yamux;
    ycfg.inbound_budgets = conn->scope->inbound_budgets();
    ycfg.write_budgets = conn->scope->write_budgets();
    std::weak_ptr<Swarm> weak_self = self;
    ycfg.on_abuse = [weak_self, peer](std::string_view what) {
      if (auto s = weak_self.lock()) s->report_abuse(peer, what);
    };
    auto session =
        YamuxSession::create(std::move(sc.stream), dialer ? YamuxSession::Role::Client : YamuxSession::Role::Server, ycfg);
    conn->session = session;
    session->start();
    std::size_t established = 0;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        session->close();
      } else {
        auto& v = connections_[peer];
        v.push_back(conn);
        established = v.size();
        if (auto it = pending_.find(peer); it != pending_.end()) {
          waiting = std::move(it->second);
          pending_.erase(it);
        }
      }
    }
    if (established > 0) {
      NARVO_LOG(Debug, detail::kSwarmLog, "connection {} with {} established", conn->id, peer.to_string());
      {
      Event ev_(typename Events::ConnectionEstablished{peer, conn->id, conn->address, dialer, established});
      co_await events_->send(std::move(ev_));
    }
      for (auto& p : waiting) run_outbound(conn, p.id, std::move(p.request), p.deadline);
      asio::co_spawn(session->get_executor(), [self, conn]() { return self->inbound_loop(conn); }, asio::detached);
    }
    co_await session->wait_closed();
    for (auto& t : conn->slot_waiters) t->cancel();
    for (auto& t : conn->answer_waiters) t->cancel();
    conn->slot_waiters.clear();
    conn->answer_waiters.clear();
    std::size_t remaining = 0;
    {
      std::lock_guard lk(mu_);
      auto it = connections_.find(peer);
      if (it != connections_.end()) {
        std::erase(it->second, conn);
        remaining = it->second.size();
        if (it->second.empty()) connections_.erase(it);
      }
    }
    conn->scope->end();
    if (conn->refused_streams > 0)
      NARVO_LOG(Debug, detail::kSwarmLog, "{} inbound streams of connection {} were refused: over the limit",
                conn->refused_streams, conn->id);
    if (established > 0) {
      NARVO_LOG(Debug, detail::kSwarmLog, "connection {} with {} closed: {}", conn->id, peer.to_string(),
                session->close_reason().message());
      {
      Event ev_(typename Events::ConnectionClosed{peer, conn->id, remaining, session->close_reason()});
      co_await events_->send(std::move(ev_));
    }
    }
  }

  asio::awaitable<void> inbound_loop(std::shared_ptr<Connection> conn) {
    auto self = this->shared_from_this();
    for (;;) {
      std::error_code ec;
      auto st = co_await conn->session->accept_stream(ec);
      if (ec) co_return;
      if (!conn->scope->has_stream_room()) {
        // One line per connection; the count is logged when it closes.
        if (conn->refused_streams++ == 0)
          NARVO_LOG(Debug, detail::kSwarmLog, "too many streams with {}: refusing inbound ones", conn->peer.to_string());
        if (conn->refused_streams == kAbusiveRefusals)
          report_abuse(conn->peer, "inbound streams refused: it keeps opening streams over the limit");
        st->reset();
        continue;
      }
      conn->scope->stream_opened(ConnectionScope::Direction::Inbound);
      std::shared_ptr<ByteStream> stream(std::move(st));
      asio::co_spawn(conn->session->get_executor(), [self, conn, stream]() { return self->serve(conn, stream); },
                     asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> conn, std::shared_ptr<ByteStream> stream) {
    auto self = this->shared_from_this();
    const RequestId id = next_request_id_.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + cfg_.request_timeout;
    bool counted = false;
    auto on_request = [this, conn, id, deadline, &counted](Request req, ResponseChannel<Answer> ch) -> asio::awaitable<void> {
      // Handed on only while the connection's answers in progress leave room and the most
      // the answer may hold could be reserved from the bytes held for writing; else the
      // request waits (and times out: the channel is dropped unsent once its deadline
      // has passed).
      BudgetHold reserved;
      if (!co_await wait_answer_room(conn, deadline, answer_bound(req), reserved)) co_return;
      ch.set_reservation(std::move(reserved));
      conn->scope->answer_begun();
      counted = true;
      {
      Event ev_(typename Events::InboundRequest{conn->peer, id, std::move(req), std::move(ch)});
      co_await events_->send(std::move(ev_));
    }
    };
    bool negotiated = false;
    auto failure = co_await serve_inbound(stream, codec_, cfg_.protocol, on_request, cfg_.request_timeout, negotiated);
    conn->scope->stream_closed(ConnectionScope::Direction::Inbound);
    Connection::wake_front(conn->slot_waiters);
    if (failure) {
      NARVO_LOG_LIMITED(Debug, detail::kSwarmLog, "... and {} more inbound requests failed",
                        "inbound request {} from {} failed: {}", id, conn->peer.to_string(), failure->debug());
      Event ev_(typename Events::ResponseFailed{conn->peer, id, *failure});
      co_await events_->send(std::move(ev_));
    } else if (negotiated) {
      Event ev_(typename Events::ResponseSent{conn->peer, id});
      co_await events_->send(std::move(ev_));
    }
    // The outcome is queued before the answer's place is given back: the application is
    // never handed more than max_pending_answers requests of one connection whose outcome
    // it has not been told of.
    if (counted) {
      conn->scope->answer_ended();
      Connection::wake_front(conn->answer_waiters);
    }
  }

  // Waits until the connection may hand one more inbound request to the application.
  // False when `deadline` passed (or the connection ended) first.
  //
  // With a `bound` (the codec's answer_bound), that many bytes are reserved into
  // `reserved` from the peer's and the process's budgets for bytes held for writing, all
  // or nothing; an answer of at most kSmallAnswer bytes is held at once whatever the
  // budgets' totals. Without one, the budgets need only have room.
  asio::awaitable<bool> wait_answer_room(std::shared_ptr<Connection> conn, std::chrono::steady_clock::time_point deadline,
                                         std::size_t bound, BudgetHold& reserved) {
    const std::vector<std::shared_ptr<ByteBudget>>& budgets = conn->scope->write_budgets();
    const auto room = [&] {
      if (!conn->scope->has_answer_room()) return false;
      if (bound == 0) return std::all_of(budgets.begin(), budgets.end(), [](auto& b) { return b->has_room(); });
      if (bound <= kSmallAnswer) {
        reserved = BudgetHold::hold(budgets, bound);
        return true;
      }
      reserved = BudgetHold::try_hold(budgets, bound);
      return static_cast<bool>(reserved);
    };
    while (!room()) {
      if (conn->session->is_closed() || std::chrono::steady_clock::now() >= deadline) co_return false;
      auto t = std::make_shared<asio::steady_timer>(conn->session->get_executor());
      // A little past the deadline, so that the exchange's own timeout is seen first.
      t->expires_at(deadline + std::chrono::milliseconds(10));
      conn->answer_waiters.push_back(t);
      if (conn->scope->has_answer_room()) {
        // Waiting for bytes held for writing, here or on another connection.
        std::weak_ptr<Connection> weak = conn;
        auto wake = [weak] {
          if (auto c = weak.lock()) Connection::wake_front(c->answer_waiters);
        };
        for (auto& b : budgets) b->on_release(conn->session->get_executor(), wake);
        // A release between the failed take and the registration would be missed.
        if (room()) {
          std::erase(conn->answer_waiters, t);
          co_return true;
        }
      }
      std::error_code ec;
      co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::erase(conn->answer_waiters, t);
    }
    co_return true;
  }

  // Waits until the connection has a stream slot free and `reserved` holds the most an
  // answer may hold, from the peer's and the process's inbound budgets. False when
  // `deadline` passed first; true too when the connection ended (the request then fails
  // as a closed connection).
  asio::awaitable<bool> wait_request_room(std::shared_ptr<Connection> conn, std::chrono::steady_clock::time_point deadline,
                                          BudgetHold& reserved) {
    const std::vector<std::shared_ptr<ByteBudget>>& budgets = conn->scope->inbound_budgets();
    bool told = false;
    for (;;) {
      if (conn->session->is_closed()) co_return true;
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      const bool slot = conn->scope->has_stream_room();
      if (slot && (reserved = BudgetHold::try_hold(budgets, answer_limit_))) co_return true;
      auto t = std::make_shared<asio::steady_timer>(conn->session->get_executor());
      t->expires_at(deadline);
      conn->slot_waiters.push_back(t);
      if (slot) {
        // Waiting for answers in progress, here or elsewhere, to give back their bytes.
        if (!told) {
          told = true;
          NARVO_LOG(Debug, detail::kSwarmLog, "a request to {} waits: the budgets for answers are taken",
                    conn->peer.to_string());
        }
        std::weak_ptr<Connection> weak = conn;
        auto wake = [weak] {
          if (auto c = weak.lock()) Connection::wake_front(c->slot_waiters);
        };
        for (auto& b : budgets) b->on_release(conn->session->get_executor(), wake);
        // A release between the failed take and the registration would be missed.
        if ((reserved = BudgetHold::try_hold(budgets, answer_limit_))) {
          std::erase(conn->slot_waiters, t);
          co_return true;
        }
      }
      std::error_code ec;
      co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::erase(conn->slot_waiters, t);
    }
  }

  // The most bytes the answer to `req` may hold: the codec's word for it, at most a
  // budget's capacity (0: the codec does not say).
  std::size_t answer_bound(const Request& req) const {
    if constexpr (BoundsAnswers<Codec>) {
      return std::min({static_cast<std::size_t>(codec_.answer_bound(req)), cfg_.peer_write_budget,
                       resources_->process_write()->capacity()});
    } else {
      (void)req;
      return 0;
    }
  }

  void run_outbound(std::shared_ptr<Connection> conn, RequestId id, Request request,
                    std::chrono::steady_clock::time_point deadline) {
    auto self = this->shared_from_this();
    auto holder = std::make_shared<Request>(std::move(request));
    asio::co_spawn(
        conn->session->get_executor(),
        [self, conn, id, holder, deadline]() { return self->outbound(conn, id, std::move(*holder), deadline); },
        asio::detached);
  }

  asio::awaitable<void> outbound(std::shared_ptr<Connection> conn, RequestId id, Request request,
                                 std::chrono::steady_clock::time_point deadline) {
    auto self = this->shared_from_this();
    BudgetHold reserved;
    const bool ready = co_await wait_request_room(conn, deadline, reserved);
    Expected<Response, OutboundFailure> result = unexpected(OutboundFailure{OutboundFailure::Kind::Timeout, {}});
    if (ready && std::chrono::steady_clock::now() < deadline) {
      conn->scope->stream_opened(ConnectionScope::Direction::Outbound);
      result = co_await request_over(conn->session, codec_, cfg_.protocol, std::move(request),
                                     deadline - std::chrono::steady_clock::now(), reserved.size());
      conn->scope->stream_closed(ConnectionScope::Direction::Outbound);
      Connection::wake_front(conn->slot_waiters);
    }
    if (result) {
      {
      Event ev_(typename Events::ResponseReceived{conn->peer, id, std::move(*result)});
      co_await events_->send(std::move(ev_));
    }
    } else {
      NARVO_LOG(Debug, detail::kSwarmLog, "request {} to {} failed: {}", id, conn->peer.to_string(), result.error().debug());
      {
      Event ev_(typename Events::RequestFailed{conn->peer, id, result.error()});
      co_await events_->send(std::move(ev_));
    }
    }
  }

  asio::any_io_executor exec_;
  PeerId local_;
  SwarmTransport transport_;
  Codec codec_;
  SwarmConfig cfg_;
  std::size_t answer_limit_ = 0;  // reserved for each answer being read, and its stream's limit
  std::shared_ptr<AsyncQueue<Event>> events_;
  std::atomic<ConnectionId> next_connection_id_{1};
  std::atomic<RequestId> next_request_id_{1};
  std::shared_ptr<ResourceManager> resources_;  // every bound on what remotes make the swarm hold

  mutable std::mutex mu_;  // guards everything below
  bool closed_ = false;
  std::size_t refused_full_ = 0;
  std::vector<std::shared_ptr<TcpListener>> listeners_;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<Connection>>> connections_;
  std::unordered_map<PeerId, std::vector<KnownAddress>> addresses_;
  Clock::time_point next_address_sweep_{};
  AddressLookup lookup_;
  std::unordered_set<PeerId> dialing_;
  std::unordered_map<PeerId, std::vector<Pending>> pending_;
  AbuseLog abuse_{"narvo_sync::network"};
};

}  // namespace narvo::p2p
