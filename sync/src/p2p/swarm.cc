/*
 * Runs the swarm: listeners feed accepted TCP streams through a bounded upgrade slot and the
 * transport's upgrade, and dials try a peer's live addresses one after another. Both paths end in
 * run_connection, which asks the ResourceManager to admit the connection, builds a Yamux session,
 * registers it, flushes the requests that were waiting for the peer, hands it to the
 * request-response behaviour and waits for it to close. Impl holds the shared state under one
 * mutex: connections, the address book with expiry times, the peers being dialled and the requests
 * pending per peer. Every outcome is reported as an Event through one bounded queue that
 * next_event drains. close marks the swarm closed, closes listeners and sessions on their own
 * executors, then closes the queue.
 */
#include "sync/src/p2p/swarm.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/src/line_limit.h"
#include "core/src/log.h"
#include "sync/src/p2p/abuse_log.h"
#include "sync/src/p2p/queue.h"
#include "sync/src/p2p/upgrade.h"

namespace narvo::p2p {

namespace {

constexpr const char* kLog = "narvo_sync::network::swarm";

// Dials and upgrades through dial_upgraded; an error passes through unchanged.
asio::awaitable<Result<SecureConnection>> noise_dial(asio::any_io_executor strand, Multiaddr addr,
                                                    std::shared_ptr<const Keypair> identity,
                                                    std::chrono::steady_clock::duration timeout) {
  UpgradeOptions options;
  options.timeout = timeout;
  auto up = co_await dial_upgraded(strand, addr, *identity, std::move(options));
  if (!up) co_return unexpected(up.error());
  // The recorded address drops the /p2p part, matching the form the address book stores.
  co_return SecureConnection{std::move(up->stream), std::move(up->remote_peer), addr.without_peer_id()};
}

asio::awaitable<Result<SecureConnection>> noise_inbound(std::unique_ptr<TcpStream> raw,
                                                       std::shared_ptr<const Keypair> identity,
                                                       std::chrono::steady_clock::duration timeout) {
  // Read before raw is moved into the upgrade.
  Multiaddr from = raw->remote_address();
  UpgradeOptions options;
  options.timeout = timeout;
  auto up = co_await upgrade_inbound(std::move(raw), *identity, std::move(options));
  if (!up) co_return unexpected(up.error());
  co_return SecureConnection{std::move(up->stream), std::move(up->remote_peer), std::move(from)};
}

// The address a connection came from, as the bounds count it.
asio::ip::address remote_ip(const Multiaddr& addr) {
  if (auto ep = tcp_endpoint_of(addr)) return ep->address();
  // A connection whose address yields no TCP endpoint is counted under the unspecified IPv4
  // address, so all such connections share one entry in the per-address bounds.
  return asio::ip::address_v4::any();
}

}  // namespace

SwarmTransport noise_transport(Keypair identity, std::chrono::steady_clock::duration upgrade_timeout) {
  // The identity is shared read-only by both closures and by every upgrade they start.
  auto id = std::make_shared<const Keypair>(std::move(identity));
  SwarmTransport t;
  t.dial = [id, upgrade_timeout](asio::any_io_executor strand, Multiaddr addr) {
    return noise_dial(std::move(strand), std::move(addr), id, upgrade_timeout);
  };
  t.upgrade_inbound = [id, upgrade_timeout](std::unique_ptr<TcpStream> raw) {
    return noise_inbound(std::move(raw), id, upgrade_timeout);
  };
  return t;
}

// The swarm's state, shared by the SwarmCore and every task the swarm runs.
//
// (Events are built into named objects before they are sent: g++ 12 may destroy the
// temporaries of a co_await expression twice when the frame is destroyed while suspended.)
struct SwarmCore::Impl : std::enable_shared_from_this<SwarmCore::Impl> {
  using Events = std::shared_ptr<AsyncQueue<Event>>;

  // A request queued while its peer has no connection; the deadline is fixed when it is sent, so
  // time spent waiting for a dial counts against its timeout.
  struct Pending {
    RequestId id;
    Boxed request;
    Clock::time_point deadline;
  };

  // An entry of the address book: kept until `expires` (never, for max()).
  struct KnownAddress {
    Multiaddr addr;
    Clock::time_point expires;
  };
  // The book is swept of lapsed entries at most this often.
  static constexpr std::chrono::seconds kAddressSweepGap{1};

  // An open connection: who and where, whether this side dialled it, and the behaviour's
  // side of it (its session and its scope).
  struct Connection {
    Multiaddr address;
    bool dialer;
    std::shared_ptr<RequestResponse::Connection> link;
    const PeerId& peer() const { return link->peer(); }
    const std::shared_ptr<YamuxSession>& session() const { return link->session(); }
  };

  // An inbound connection in upgrade, as its slot's evict function reaches it: `raw` is
  // the TCP stream at the bottom of the upgrade until the upgrade has ended, then null.
  // Touched only on the connection's strand.
  struct Upgrading {
    TcpStream* raw = nullptr;
  };

  Impl(asio::any_io_executor executor, PeerId local, SwarmTransport transport, std::unique_ptr<AnyCodec> codec,
       SwarmConfig config);
  // Closing the queue here ends any next_event still waiting.
  ~Impl() { events->close(); }

  // Waits for room in the event queue; the event is dropped when the queue is closed.
  asio::awaitable<void> emit(Event ev) { (void)co_await events->send(std::move(ev)); }
  // Posts an event from a context that cannot wait for queue room.
  void emit_detached(Event ev);

  // Exact match, linear scan; callers pass addresses with the peer id already stripped.
  static auto find_address(std::vector<KnownAddress>& v, const Multiaddr& addr) {
    return std::find_if(v.begin(), v.end(), [&](const KnownAddress& a) { return a.addr == addr; });
  }
  void record_address_locked(const PeerId& peer, Multiaddr addr, Clock::time_point expires);
  std::vector<Multiaddr> live_addresses_locked(const PeerId& peer, Clock::time_point now);
  void sweep_addresses_locked(Clock::time_point now);
  void refresh_addresses(const PeerId& peer);
  void forget_lapsed(const std::vector<std::pair<PeerId, Multiaddr>>& pairs);

  // Counts any registered connection, including one whose session is closing, since an entry
  // leaves the map only after wait_closed returns.
  bool connected_locked(const PeerId& peer) const {
    auto it = connections.find(peer);
    return it != connections.end() && !it->second.empty();
  }
  std::shared_ptr<Connection> first_connection_locked(const PeerId& peer) const;

  void report_abuse(const PeerId& peer, std::string_view what) { abuse->report(peer.to_string(), what); }
  void fail_pending(const PeerId& peer, OutboundFailure failure, std::optional<RequestId> also = std::nullopt);

  asio::awaitable<void> accept_loop(std::shared_ptr<TcpListener> listener);
  asio::awaitable<void> handle_inbound(std::unique_ptr<TcpStream> raw, std::shared_ptr<Upgrading> upgrading,
                                       UpgradeSlots::Slot slot);
  void start_dial(const PeerId& peer, std::vector<Multiaddr> addrs);
  asio::awaitable<void> dial_task(asio::any_io_executor strand, PeerId peer, std::vector<Multiaddr> addrs);
  asio::awaitable<void> run_connection(SecureConnection sc, bool dialer);

  const asio::any_io_executor exec;
  const PeerId local;
  const SwarmTransport transport;
  SwarmConfig cfg;
  const Events events;
  const std::shared_ptr<AbuseLog> abuse = std::make_shared<AbuseLog>("narvo_sync::network");
  std::shared_ptr<ResourceManager> resources;  // every bound on what remotes make the swarm hold
  std::shared_ptr<RequestResponse> behaviour;
  // Starts at 1 and is taken without the mutex, so each connection gets a distinct increasing id.
  std::atomic<ConnectionId> next_connection_id{1};

  mutable std::mutex mu;  // guards everything below
  bool closed = false;
  std::vector<std::shared_ptr<TcpListener>> listeners;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<Connection>>> connections;
  std::unordered_map<PeerId, std::vector<KnownAddress>> addresses;
  // Starts at the clock's epoch, so the first add_address sweeps.
  Clock::time_point next_address_sweep{};
  AddressLookup lookup;
  // At most one dial task per peer: dial and send_request insert here, and dial_task (on failure)
  // or run_connection (as dialer) erases.
  std::unordered_set<PeerId> dialing;
  std::unordered_map<PeerId, std::vector<Pending>> pending;
};

namespace {

// The behaviour's event as the swarm's.
SwarmCore::Event swarm_event(RequestResponseEvent&& ev) {
  // Each alternative of the behaviour's event is moved into the swarm's Event variant.
  return std::visit([](auto&& e) -> SwarmCore::Event { return std::move(e); }, std::move(ev));
}

}  // namespace

SwarmCore::Impl::Impl(asio::any_io_executor executor, PeerId local_peer, SwarmTransport t,
                      std::unique_ptr<AnyCodec> codec, SwarmConfig config)
    : exec(std::move(executor)),
      local(std::move(local_peer)),
      transport(std::move(t)),
      cfg(std::move(config)),
      events(std::make_shared<AsyncQueue<Event>>(cfg.event_capacity)) {
  // The session's idle timeout always follows the swarm's.
  cfg.yamux.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.idle_timeout);
  ResourceManager::Limits limits;
  limits.max_connections = cfg.max_connections;
  limits.max_connections_per_peer = cfg.max_connections_per_peer;
  limits.upgrades = {cfg.max_pending_inbound, cfg.max_pending_inbound_per_address, cfg.max_pending_inbound_per_subnet};
  limits.peer_inbound = cfg.peer_inbound_budget;
  limits.peer_write = cfg.peer_write_budget;
  limits.max_streams_per_connection = cfg.max_concurrent_streams;
  limits.max_answers_per_connection = cfg.max_pending_answers;
  resources = ResourceManager::create(limits, cfg.process_inbound_budget, cfg.process_write_budget);

  RequestResponse::Config rr;
  rr.protocol = cfg.protocol;
  rr.request_timeout = cfg.request_timeout;
  // An answer may not exceed any of the three bounds; for example, with a 16 MiB response limit
  // and an 8 MiB per-peer budget, answers stop at 8 MiB, or lower if the process budget is
  // smaller.
  rr.answer_limit = std::min({cfg.max_response_size, cfg.peer_inbound_budget, resources->process_inbound()->capacity()});
  rr.answer_bound_limit = std::min(cfg.peer_write_budget, resources->process_write()->capacity());
  // The behaviour's events go into the same queue as the swarm's; the callback captures the queue
  // alone.
  auto emit_to = [q = events](RequestResponseEvent ev) -> asio::awaitable<void> {
    Event out = swarm_event(std::move(ev));
    (void)co_await q->send(std::move(out));
  };
  auto report = [abuse = abuse](const PeerId& peer, std::string_view what) { abuse->report(peer.to_string(), what); };
  behaviour = RequestResponse::create(std::move(codec), std::move(rr), std::move(emit_to), std::move(report));
}

void SwarmCore::Impl::emit_detached(Event ev) {
  // The event moves into a shared holder so the detached coroutine owns it while waiting for queue
  // room.
  auto holder = std::make_shared<Event>(std::move(ev));
  asio::co_spawn(
      exec, [q = events, holder]() -> asio::awaitable<void> { (void)co_await q->send(std::move(*holder)); },
      asio::detached);
}

// ---- The address book

void SwarmCore::Impl::record_address_locked(const PeerId& peer, Multiaddr addr, Clock::time_point expires) {
  auto& v = addresses[peer];
  auto a = find_address(v, addr);
  if (a == v.end()) {
    v.push_back(KnownAddress{std::move(addr), expires});
  } else {
    // An existing entry takes the new expiry even when it is earlier, so a timed record replaces a
    // permanent one.
    a->expires = expires;
  }
}

// The peer's addresses that are live at `now`; its lapsed ones leave the book.
std::vector<Multiaddr> SwarmCore::Impl::live_addresses_locked(const PeerId& peer, Clock::time_point now) {
  std::vector<Multiaddr> out;
  auto it = addresses.find(peer);
  if (it == addresses.end()) return out;
  // An entry lapses at its expiry: expires equal to now counts as lapsed.
  std::erase_if(it->second, [&](const KnownAddress& a) { return a.expires <= now; });
  for (const KnownAddress& a : it->second) out.push_back(a.addr);
  // A peer with no entries left leaves the map.
  if (it->second.empty()) addresses.erase(it);
  return out;
}

void SwarmCore::Impl::sweep_addresses_locked(Clock::time_point now) {
  // Sweeping scans the whole book, so it runs at most once per kAddressSweepGap, whatever the call
  // rate.
  if (now < next_address_sweep) return;
  next_address_sweep = now + kAddressSweepGap;
  for (auto it = addresses.begin(); it != addresses.end();) {
    std::erase_if(it->second, [&](const KnownAddress& a) { return a.expires <= now; });
    it = it->second.empty() ? addresses.erase(it) : std::next(it);
  }
}

// Renews the peer's entries from the lookup's live records.
void SwarmCore::Impl::refresh_addresses(const PeerId& peer) {
  AddressLookup look;
  {
    std::lock_guard lk(mu);
    // The lookup is copied under the lock and called without it; calling it with mu held would
    // block every other swarm call meanwhile and deadlock if it came back into the swarm.
    look = lookup;
  }
  if (!look) return;
  auto records = look(peer);
  if (records.empty()) return;
  std::lock_guard lk(mu);
  const auto now = Clock::now();
  for (auto& [addr, expires] : records) {
    // Records already lapsed are skipped; the rest are stored without their peer id.
    if (expires > now) record_address_locked(peer, addr.without_peer_id(), expires);
  }
}

// The addresses of an Expired event leave the book, except those a live record holds.
void SwarmCore::Impl::forget_lapsed(const std::vector<std::pair<PeerId, Multiaddr>>& pairs) {
  std::lock_guard lk(mu);
  const auto now = Clock::now();
  for (const auto& [peer, addr] : pairs) {
    auto it = addresses.find(peer);
    if (it == addresses.end()) continue;
    const Multiaddr plain = addr.without_peer_id();
    std::erase_if(it->second, [&](const KnownAddress& a) {
      // Only a lapsed or permanent entry goes: an entry still live with a finite expiry, such as
      // one a lookup renewed, stays.
      return a.addr == plain && (a.expires <= now || a.expires == Clock::time_point::max());
    });
    if (it->second.empty()) addresses.erase(it);
  }
}

// ---- Connections

std::shared_ptr<SwarmCore::Impl::Connection> SwarmCore::Impl::first_connection_locked(const PeerId& peer) const {
  auto it = connections.find(peer);
  if (it == connections.end()) return nullptr;
  for (auto& c : it->second)
    if (!c->session()->is_closed()) return c;
  return nullptr;
}

// Fails every request waiting for `peer` (and `also`, when it is not among them).
void SwarmCore::Impl::fail_pending(const PeerId& peer, OutboundFailure failure, std::optional<RequestId> also) {
  std::vector<Pending> waiting;
  {
    std::lock_guard lk(mu);
    auto it = pending.find(peer);
    if (it != pending.end()) {
      waiting = std::move(it->second);
      pending.erase(it);
    }
  }
  // With no also, there is nothing extra to report.
  bool seen = !also;
  for (auto& p : waiting) {
    seen = seen || p.id == *also;
    // Detached, since callers here cannot wait for queue room.
    emit_detached(RequestFailed{peer, p.id, failure});
  }
  // For example, send_request on a closed swarm never queues its id, so its failure is reported
  // here.
  if (!seen) emit_detached(RequestFailed{peer, *also, failure});
}

asio::awaitable<void> SwarmCore::Impl::accept_loop(std::shared_ptr<TcpListener> listener) {
  // Keeps Impl alive for as long as the loop runs.
  auto self = shared_from_this();
  for (const auto& a : listener->listen_addresses()) {
    NARVO_LOG(Debug, kLog, "listening on {}", a.to_string());
    Event ev = NewListenAddr{a};
    co_await emit(std::move(ev));
  }
  for (;;) {
    auto raw = co_await listener->accept();
    if (!raw) {
      // The listener was closed: the loop ends without a log line.
      if (raw.error().code == asio::error::operation_aborted) co_return;
      {
        std::lock_guard lk(mu);
        if (closed) co_return;
      }
      NARVO_LOG(Debug, kLog, "accept failed: {}", raw.error().message());
      // Out of descriptors and the like: pause briefly instead of spinning.
      asio::steady_timer t(listener->get_executor(), std::chrono::milliseconds(100));
      std::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Each upgrade in progress holds buffers and a timer: it takes a slot first, which
    // may make an upgrade of the address holding the most give its slot up.
    auto ex = (*raw)->get_executor();
    // Shared by the eviction callback and handle_inbound, which clears raw when the upgrade ends;
    // holder keeps ownership of the stream.
    auto upgrading = std::make_shared<Upgrading>();
    upgrading->raw = raw->get();
    // The eviction callback hops onto the stream's executor, the only place upgrading->raw is read
    // or cleared.
    UpgradeSlots::Slot slot = resources->admit_upgrade(remote_ip((*raw)->remote_address()), [ex, upgrading] {
      asio::dispatch(ex, [upgrading] {
        if (upgrading->raw == nullptr) return;  // upgraded or failed meanwhile
        NARVO_LOG_LIMITED(Debug, kLog, "... and {} more upgrades closed for newcomers",
                          "closing the upgrade of {}: its address holds the most upgrades",
                          upgrading->raw->remote_address().to_string());
        upgrading->raw->reset();
      });
    });
    // The stream and slot are boxed so the lambda's captures are copyable; they are moved out when
    // the coroutine starts.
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

asio::awaitable<void> SwarmCore::Impl::handle_inbound(std::unique_ptr<TcpStream> raw,
                                                      std::shared_ptr<Upgrading> upgrading, UpgradeSlots::Slot slot) {
  auto self = shared_from_this();
  // Saved because raw is moved into the upgrade.
  const Multiaddr from = raw->remote_address();
  auto conn = co_await transport.upgrade_inbound(std::move(raw));
  // The upgrade resumes this coroutine on the strand as soon as it ends, before the
  // strand runs anything else: no eviction can reach a stream that is gone.
  upgrading->raw = nullptr;
  // The upgrade slot is freed whether or not the upgrade succeeded; from here admit_connection
  // bounds the connection.
  slot.release();
  if (!conn) {
    NARVO_LOG_LIMITED(Debug, kLog, "... and {} more inbound connections failed", "inbound connection from {} failed: {}",
                      from.to_string(), conn.error().message());
    co_return;
  }
  // A transport may leave the address empty; the TCP peer address is used instead.
  if (conn->remote_address.empty()) conn->remote_address = from;
  co_await run_connection(std::move(*conn), false);
}

void SwarmCore::Impl::start_dial(const PeerId& peer, std::vector<Multiaddr> addrs) {
  // Each dial runs on its own strand, which the transport uses for the connection.
  auto strand = asio::make_strand(exec);
  asio::co_spawn(
      strand, [self = shared_from_this(), strand, peer, addrs]() mutable { return self->dial_task(strand, peer, std::move(addrs)); },
      asio::detached);
}

asio::awaitable<void> SwarmCore::Impl::dial_task(asio::any_io_executor strand, PeerId peer, std::vector<Multiaddr> addrs) {
  auto self = shared_from_this();
  std::optional<Error> last;
  for (const auto& a : addrs) {
    // The target carries the expected peer id, as the transport receives it.
    const Multiaddr target = a.with(Multiaddr::p2p(peer));
    NARVO_LOG(Debug, kLog, "dialing {}", target.to_string());
    auto conn = co_await transport.dial(strand, target);
    if (!conn) {
      NARVO_LOG(Debug, kLog, "dial of {} failed: {}", target.to_string(), conn.error().message());
      last = conn.error();
      continue;
    }
    // The remote proved to be another peer: its stream is reset and the next address is tried.
    if (!(conn->remote == peer)) {
      conn->stream->reset();
      last = make_error(Errc::peer_id_mismatch, "dialled " + target.to_string());
      continue;
    }
    // The first connection that succeeds ends the task; run_connection clears dialing for it.
    co_await run_connection(std::move(*conn), true);
    co_return;
  }
  {
    std::lock_guard lk(mu);
    // Cleared before the event, so a dial started on receiving it is not refused as a duplicate.
    dialing.erase(peer);
  }
  // Reports the last failure, or connection_closed when no address was tried.
  Event ev = OutgoingConnectionError{peer, last.value_or(make_error(Errc::connection_closed, "no address"))};
  co_await emit(std::move(ev));
  // Each request waiting for this peer fails as a dial failure.
  fail_pending(peer, OutboundFailure{OutboundFailure::Kind::DialFailure, {}});
}

// Runs one upgraded connection to its end, on the connection's strand.
asio::awaitable<void> SwarmCore::Impl::run_connection(SecureConnection sc, bool dialer) {
  auto self = shared_from_this();
  const PeerId peer = sc.remote;
  const ConnectionId id = next_connection_id.fetch_add(1);
  // Should this connection be chosen to make room for another, it is closed on its strand
  // (where its session is set before anything else runs there).
  auto link_slot = std::make_shared<std::weak_ptr<RequestResponse::Connection>>();
  auto admission = resources->admit_connection(peer, remote_ip(sc.remote_address),
                                               [ex = sc.stream->get_executor(), link_slot] {
                                                 asio::dispatch(ex, [link_slot] {
                                                   auto c = link_slot->lock();
                                                   if (!c) return;
                                                   NARVO_LOG(Debug, kLog,
                                                             "closing idle connection {} with {}: room for a new one",
                                                             c->id(), c->peer().to_string());
                                                   c->session()->close();
                                                 });
                                               });
  std::shared_ptr<Connection> other;  // the peer's connection that takes the waiting requests of a refused one
  std::vector<Pending> waiting;
  {
    std::lock_guard lk(mu);
    if (dialer) dialing.erase(peer);
    // With the peer over its limit, the waiting requests move to an already open connection of it;
    // without one they stay pending.
    if (admission.refusal == ResourceManager::Refusal::PeerFull) {
      other = first_connection_locked(peer);
      if (auto p = pending.find(peer); other && p != pending.end()) {
        waiting = std::move(p->second);
        pending.erase(p);
      }
    }
  }
  if (admission.refusal == ResourceManager::Refusal::PeerFull) {
    NARVO_LOG_LIMITED(Debug, kLog, "... and {} more connections refused", "refusing another connection of {}",
                      peer.to_string());
    report_abuse(peer, "connection refused: too many connections open");
    sc.stream->reset();
    for (auto& p : waiting) behaviour->send(other->link, p.id, std::move(p.request), p.deadline);
    co_return;
  }
  if (admission.refusal == ResourceManager::Refusal::NodeFull) {
    NARVO_LOG_LIMITED(Debug, kLog, "... and {} more connections refused: the node is full",
                      "refusing a connection of {}: {} connections are open, none idle", peer.to_string(),
                      cfg.max_connections);
    sc.stream->reset();
    // Only a dialer fails the waiting requests; an inbound refusal leaves them queued.
    if (dialer) fail_pending(peer, OutboundFailure{OutboundFailure::Kind::DialFailure, {}});
    co_return;
  }
  YamuxConfig ycfg = cfg.yamux;
  // The session draws on the budgets of this connection's admission scope.
  ycfg.inbound_budgets = admission.scope->inbound_budgets();
  ycfg.write_budgets = admission.scope->write_budgets();
  ycfg.on_abuse = [abuse = abuse, peer](std::string_view what) { abuse->report(peer.to_string(), what); };
  auto session =
      YamuxSession::create(std::move(sc.stream), dialer ? YamuxSession::Role::Client : YamuxSession::Role::Server, ycfg);
  auto conn = std::make_shared<Connection>(Connection{
      sc.remote_address, dialer, std::make_shared<RequestResponse::Connection>(id, peer, session, std::move(admission.scope))});
  *link_slot = conn->link;
  session->start();
  std::size_t established = 0;
  {
    std::lock_guard lk(mu);
    // close ran meanwhile: the session is closed and never registered, established stays 0, and no
    // event or request follows.
    if (closed) {
      session->close();
    } else {
      auto& v = connections[peer];
      v.push_back(conn);
      // The count includes this connection.
      established = v.size();
      // Pending requests move here under the same lock that registers the connection, so a
      // send_request after this finds it and sends directly instead of queueing.
      if (auto it = pending.find(peer); it != pending.end()) {
        waiting = std::move(it->second);
        pending.erase(it);
      }
    }
  }
  if (established > 0) {
    NARVO_LOG(Debug, kLog, "connection {} with {} established", id, peer.to_string());
    Event ev = ConnectionEstablished{peer, id, conn->address, dialer, established};
    co_await emit(std::move(ev));
    // Waiting requests go out only after ConnectionEstablished is in the queue.
    for (auto& p : waiting) behaviour->send(conn->link, p.id, std::move(p.request), p.deadline);
    behaviour->serve(conn->link);
  }
  co_await session->wait_closed();
  behaviour->closed(*conn->link);
  std::size_t remaining = 0;
  {
    std::lock_guard lk(mu);
    auto it = connections.find(peer);
    if (it != connections.end()) {
      std::erase(it->second, conn);
      remaining = it->second.size();
      if (it->second.empty()) connections.erase(it);
    }
  }
  // The scope ends only after the connection has left the map.
  conn->link->scope().end();
  // Only an announced connection gets ConnectionClosed, so each one follows a
  // ConnectionEstablished for the same id.
  if (established > 0) {
    NARVO_LOG(Debug, kLog, "connection {} with {} closed: {}", id, peer.to_string(), session->close_reason().message());
    Event ev = ConnectionClosed{peer, id, remaining, session->close_reason()};
    co_await emit(std::move(ev));
  }
}

// ---- SwarmCore

SwarmCore::SwarmCore(asio::any_io_executor executor, PeerId local_peer, SwarmTransport transport,
                     std::unique_ptr<AnyCodec> codec, SwarmConfig config)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(local_peer), std::move(transport), std::move(codec),
                                   std::move(config))) {}

const PeerId& SwarmCore::local_peer_id() const { return impl_->local; }

Result<void> SwarmCore::listen(const Multiaddr& addr) {
  // Binding happens here, so a bind error is returned to the caller; accepting then runs on the
  // listener's executor.
  auto l = TcpListener::listen(impl_->exec, addr);
  if (!l) return unexpected(l.error());
  std::shared_ptr<TcpListener> listener(std::move(*l));
  {
    std::lock_guard lk(impl_->mu);
    impl_->listeners.push_back(listener);
  }
  asio::co_spawn(listener->get_executor(), [self = impl_, listener]() { return self->accept_loop(listener); },
                 asio::detached);
  return {};
}

void SwarmCore::add_address(const PeerId& peer, const Multiaddr& addr) {
  Impl& s = *impl_;
  std::lock_guard lk(s.mu);
  s.sweep_addresses_locked(Clock::now());
  auto& v = s.addresses[peer];
  Multiaddr plain = addr.without_peer_id();
  // The entry is permanent; an address already present keeps its expiry, even a finite one.
  if (Impl::find_address(v, plain) == v.end()) v.push_back(Impl::KnownAddress{std::move(plain), Clock::time_point::max()});
}

void SwarmCore::add_address(const PeerId& peer, const Multiaddr& addr, Clock::time_point expires) {
  Impl& s = *impl_;
  std::lock_guard lk(s.mu);
  const auto now = Clock::now();
  s.sweep_addresses_locked(now);
  // Already lapsed: nothing is recorded, but the sweep still runs.
  if (expires <= now) return;
  s.record_address_locked(peer, addr.without_peer_id(), expires);
}

void SwarmCore::remove_address(const PeerId& peer, const Multiaddr& addr) {
  Impl& s = *impl_;
  std::lock_guard lk(s.mu);
  auto it = s.addresses.find(peer);
  if (it == s.addresses.end()) return;
  // Matches the stored form, without the peer id.
  auto a = Impl::find_address(it->second, addr.without_peer_id());
  if (a != it->second.end()) it->second.erase(a);
  if (it->second.empty()) s.addresses.erase(it);
}

std::vector<Multiaddr> SwarmCore::addresses_of(const PeerId& peer) const {
  const Impl& s = *impl_;
  std::lock_guard lk(s.mu);
  std::vector<Multiaddr> out;
  const auto now = Clock::now();
  if (auto it = s.addresses.find(peer); it != s.addresses.end()) {
    for (const Impl::KnownAddress& a : it->second)
      if (a.expires > now) out.push_back(a.addr);
  }
  return out;
}

std::size_t SwarmCore::address_count() const {
  const Impl& s = *impl_;
  std::lock_guard lk(s.mu);
  std::size_t n = 0;
  // Includes lapsed entries that no sweep has removed yet.
  for (const auto& [p, v] : s.addresses) n += v.size();
  return n;
}

void SwarmCore::set_address_lookup(AddressLookup lookup) {
  std::lock_guard lk(impl_->mu);
  impl_->lookup = std::move(lookup);
}

bool SwarmCore::dial(const PeerId& peer) {
  Impl& s = *impl_;
  std::vector<Multiaddr> addrs;
  // Runs before taking the lock, since the lookup is called without it.
  s.refresh_addresses(peer);
  {
    std::lock_guard lk(s.mu);
    // Refused when closed, when any connection is registered (even one closing) or when a dial is
    // already running.
    if (s.closed || s.connected_locked(peer) || s.dialing.count(peer)) return false;
    addrs = s.live_addresses_locked(peer, Clock::now());
    if (addrs.empty()) return false;
    s.dialing.insert(peer);
  }
  s.start_dial(peer, std::move(addrs));
  return true;
}

bool SwarmCore::dial_address(const Multiaddr& addr) {
  auto peer = addr.peer_id();
  // Only an address with a peer id can be dialled; it is added as permanent.
  if (!peer) return false;
  add_address(*peer, addr);
  return dial(*peer);
}

RequestId SwarmCore::send_request(const PeerId& peer, Boxed request) {
  Impl& s = *impl_;
  // Taken first, so even a request that fails at once has an id for its RequestFailed.
  const RequestId id = s.behaviour->next_request_id();
  const auto deadline = Clock::now() + s.cfg.request_timeout;
  std::shared_ptr<Impl::Connection> conn;
  std::vector<Multiaddr> addrs;
  bool fail_now = false, start = false;
  // The lookup is consulted only when a dial may be needed.
  if (!is_connected(peer)) s.refresh_addresses(peer);
  {
    std::lock_guard lk(s.mu);
    if (s.closed) {
      fail_now = true;
    } else if (auto c = s.first_connection_locked(peer)) {
      conn = std::move(c);
    } else {
      // Queued before deciding on a dial: with a dial already running, the request waits for its
      // connection.
      s.pending[peer].push_back(Impl::Pending{id, std::move(request), deadline});
      if (!s.dialing.count(peer)) {
        addrs = s.live_addresses_locked(peer, Clock::now());
        if (addrs.empty()) {
          // Nothing to dial: every request waiting for this peer fails.
          fail_now = true;
        } else {
          s.dialing.insert(peer);
          start = true;
        }
      }
    }
  }
  if (conn) {
    s.behaviour->send(conn->link, id, std::move(request), deadline);
  } else if (start) {
    s.start_dial(peer, std::move(addrs));
  } else if (fail_now) {
    // Fails the whole queue, this request included.
    s.fail_pending(peer, OutboundFailure{OutboundFailure::Kind::DialFailure, {}}, id);
  }
  return id;
}

asio::awaitable<std::optional<SwarmCore::Event>> SwarmCore::next_event() {
  auto s = impl_;
  // Built as a named object before co_await, as the comment on Impl requires.
  auto receive = s->events->receive();
  std::optional<Event> ev = co_await std::move(receive);
  if (ev) {
    // Expired addresses leave the book before the caller sees the event.
    if (auto* x = std::get_if<Expired>(&*ev)) s->forget_lapsed(x->peers);
  }
  co_return ev;
}

asio::awaitable<bool> SwarmCore::inject_discovered(std::vector<std::pair<PeerId, Multiaddr>> peers) {
  Event ev = Discovered{std::move(peers)};
  return impl_->events->send(std::move(ev));
}

asio::awaitable<bool> SwarmCore::inject_expired(std::vector<std::pair<PeerId, Multiaddr>> peers) {
  Event ev = Expired{std::move(peers)};
  return impl_->events->send(std::move(ev));
}

void SwarmCore::discard_queued_events() {
  // Drops queued events without waiting.
  while (impl_->events->try_receive()) {
  }
}

bool SwarmCore::is_connected(const PeerId& peer) const {
  std::lock_guard lk(impl_->mu);
  return impl_->connected_locked(peer);
}

std::size_t SwarmCore::connection_count() const {
  std::lock_guard lk(impl_->mu);
  std::size_t n = 0;
  for (auto& [p, v] : impl_->connections) n += v.size();
  return n;
}

const ResourceManager& SwarmCore::resources() const { return *impl_->resources; }

void SwarmCore::close() {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<TcpListener>> listeners;
  std::vector<std::shared_ptr<Impl::Connection>> conns;
  {
    std::lock_guard lk(s.mu);
    // A second close does nothing.
    if (s.closed) return;
    s.closed = true;
    listeners.swap(s.listeners);
    for (auto& [p, v] : s.connections) conns.insert(conns.end(), v.begin(), v.end());
    // Pending requests are dropped without RequestFailed events.
    s.pending.clear();
  }
  // Listeners and sessions are closed on their own executors; the lock is no longer held.
  for (auto& l : listeners) asio::dispatch(l->get_executor(), [l] { l->close(); });
  for (auto& c : conns) asio::dispatch(c->session()->get_executor(), [c] { c->session()->close(); });
  s.events->close();
}

}  // namespace narvo::p2p
