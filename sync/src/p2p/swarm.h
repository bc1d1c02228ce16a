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

#include <atomic>
#include <chrono>
#include <cstdint>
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

#include "core/src/log.h"
#include "sync/src/p2p/error.h"
#include "sync/src/p2p/identity.h"
#include "sync/src/p2p/multiaddr.h"
#include "sync/src/p2p/queue.h"
#include "sync/src/p2p/request_response.h"
#include "sync/src/p2p/tcp.h"
#include "sync/src/p2p/yamux.h"

namespace narvo::p2p {

inline constexpr std::chrono::seconds kIdleConnectionTimeout{60};
inline constexpr std::size_t kSwarmEventCapacity = 32;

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
  YamuxConfig yamux;  // its idle_timeout is replaced by `idle_timeout`
};

template <class Request, class Response>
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
    ResponseChannel<Response> channel;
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

template <RequestResponseCodec Codec>
class Swarm : public std::enable_shared_from_this<Swarm<Codec>> {
 public:
  using Request = typename Codec::Request;
  using Response = typename Codec::Response;
  using Events = SwarmEvents<Request, Response>;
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
    if (!l) return vosk::unexpected(l.error());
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
        pending_[peer].push_back(Pending{id, std::move(request)});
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
      run_outbound(std::move(conn), id, std::move(request));
    } else if (start) {
      start_dial(peer, std::move(addrs));
    } else if (fail_now) {
      fail_pending(peer, OutboundFailure{OutboundFailure::Kind::DialFailure, {}}, id);
    }
    return id;
  }

  // Sends the response of an inbound request; false when the exchange is already over.
  bool send_response(ResponseChannel<Response> channel, Response response) {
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
    Connection(ConnectionId id_, PeerId peer_, Multiaddr addr_, bool dialer_, std::shared_ptr<YamuxSession> s)
        : id(id_), peer(std::move(peer_)), address(std::move(addr_)), dialer(dialer_), session(std::move(s)),
          slot_wait(session->get_executor()) {}
    ConnectionId id;
    PeerId peer;
    Multiaddr address;
    bool dialer;
    std::shared_ptr<YamuxSession> session;
    // On the connection's strand only:
    std::size_t inbound_active = 0;
    std::size_t outbound_active = 0;
    asio::steady_timer slot_wait;  // wakes requests waiting for an outbound slot
  };

  Swarm(asio::any_io_executor executor, PeerId local, SwarmTransport transport, Codec codec, SwarmConfig config)
      : exec_(std::move(executor)),
        local_(std::move(local)),
        transport_(std::move(transport)),
        codec_(std::move(codec)),
        cfg_(std::move(config)),
        events_(std::make_shared<AsyncQueue<Event>>(cfg_.event_capacity)) {
    cfg_.yamux.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.idle_timeout);
  }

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
      auto ex = (*raw)->get_executor();
      auto holder = std::make_shared<std::unique_ptr<TcpStream>>(std::move(*raw));
      asio::co_spawn(ex, [self, holder]() { return self->handle_inbound(std::move(*holder)); }, asio::detached);
    }
  }

  asio::awaitable<void> handle_inbound(std::unique_ptr<TcpStream> raw) {
    auto self = this->shared_from_this();
    const Multiaddr from = raw->remote_address();
    auto conn = co_await transport_.upgrade_inbound(std::move(raw));
    if (!conn) {
      NARVO_LOG(Debug, detail::kSwarmLog, "inbound connection from {} failed: {}", from.to_string(), conn.error().message());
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
    auto session = YamuxSession::create(std::move(sc.stream),
                                        dialer ? YamuxSession::Role::Client : YamuxSession::Role::Server, cfg_.yamux);
    auto conn = std::make_shared<Connection>(next_connection_id_.fetch_add(1), peer, sc.remote_address, dialer, session);
    session->start();
    std::vector<Pending> waiting;
    std::size_t established = 0;
    {
      std::lock_guard lk(mu_);
      if (dialer) dialing_.erase(peer);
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
      for (auto& p : waiting) run_outbound(conn, p.id, std::move(p.request));
      asio::co_spawn(session->get_executor(), [self, conn]() { return self->inbound_loop(conn); }, asio::detached);
    }
    co_await session->wait_closed();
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
      if (conn->inbound_active >= cfg_.max_concurrent_streams) {
        NARVO_LOG(Debug, detail::kSwarmLog, "too many inbound streams from {}: refusing one", conn->peer.to_string());
        st->reset();
        continue;
      }
      ++conn->inbound_active;
      std::shared_ptr<ByteStream> stream(std::move(st));
      asio::co_spawn(conn->session->get_executor(), [self, conn, stream]() { return self->serve(conn, stream); },
                     asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> conn, std::shared_ptr<ByteStream> stream) {
    auto self = this->shared_from_this();
    const RequestId id = next_request_id_.fetch_add(1);
    auto on_request = [this, conn, id](Request req, ResponseChannel<Response> ch) -> asio::awaitable<void> {
      {
      Event ev_(typename Events::InboundRequest{conn->peer, id, std::move(req), std::move(ch)});
      co_await events_->send(std::move(ev_));
    }
    };
    bool negotiated = false;
    auto failure = co_await serve_inbound(stream, codec_, cfg_.protocol, on_request, cfg_.request_timeout, negotiated);
    --conn->inbound_active;
    if (failure) {
      NARVO_LOG(Debug, detail::kSwarmLog, "inbound request {} from {} failed: {}", id, conn->peer.to_string(),
                failure->debug());
      {
      Event ev_(typename Events::ResponseFailed{conn->peer, id, *failure});
      co_await events_->send(std::move(ev_));
    }
    } else if (negotiated) {
      {
      Event ev_(typename Events::ResponseSent{conn->peer, id});
      co_await events_->send(std::move(ev_));
    }
    }
  }

  void run_outbound(std::shared_ptr<Connection> conn, RequestId id, Request request) {
    auto self = this->shared_from_this();
    auto holder = std::make_shared<Request>(std::move(request));
    asio::co_spawn(
        conn->session->get_executor(),
        [self, conn, id, holder]() { return self->outbound(conn, id, std::move(*holder)); }, asio::detached);
  }

  asio::awaitable<void> outbound(std::shared_ptr<Connection> conn, RequestId id, Request request) {
    auto self = this->shared_from_this();
    while (conn->outbound_active >= cfg_.max_concurrent_streams && !conn->session->is_closed()) {
      conn->slot_wait.expires_at(asio::steady_timer::time_point::max());
      std::error_code ec;
      co_await conn->slot_wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    ++conn->outbound_active;
    auto result = co_await request_over(conn->session, codec_, cfg_.protocol, std::move(request), cfg_.request_timeout);
    --conn->outbound_active;
    conn->slot_wait.cancel_one();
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
  std::shared_ptr<AsyncQueue<Event>> events_;
  std::atomic<ConnectionId> next_connection_id_{1};
  std::atomic<RequestId> next_request_id_{1};

  mutable std::mutex mu_;  // guards everything below
  bool closed_ = false;
  std::vector<std::shared_ptr<TcpListener>> listeners_;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<Connection>>> connections_;
  std::unordered_map<PeerId, std::vector<KnownAddress>> addresses_;
  Clock::time_point next_address_sweep_{};
  AddressLookup lookup_;
  std::unordered_set<PeerId> dialing_;
  std::unordered_map<PeerId, std::vector<Pending>> pending_;
};

}  // namespace narvo::p2p
