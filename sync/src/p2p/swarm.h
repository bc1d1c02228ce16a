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
// What peers can make the swarm hold is bounded by its resource manager
// (resource_manager.h), which the swarm asks before it takes anything on: inbound
// upgrades in progress (in all, per address and per subnet), connections open (in all and
// per peer id), and the budgets of bytes that a peer's streams and answers hold. The
// request-response behaviour (request_response.h) keeps to the same bounds for each
// connection's streams and answers. Measures taken against a peer are logged once,
// rate-limited, as "abusive peer ..." warnings (AbuseLog).
//
// The swarm's work is done once for every codec (SwarmCore, swarm.cc); Swarm<Codec> is
// its typed front, which puts the codec's messages in and takes them out.
//
// Threading: the public members may be called from any thread; the swarm's tables are
// guarded by one mutex, never held across a suspension. Each connection runs on its own
// strand (the one its TCP socket got); listeners run on theirs. close() (which the last
// Swarm<Codec> reference runs too) stops listening and closes every connection; the
// connections' tasks keep what they use alive until they end.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sync/src/p2p/error.h"
#include "sync/src/p2p/identity.h"
#include "sync/src/p2p/multiaddr.h"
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

// ---- Events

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
// From a discovery service: batches of (peer, address) pairs.
struct Discovered {
  std::vector<std::pair<PeerId, Multiaddr>> peers;
};
struct Expired {
  std::vector<std::pair<PeerId, Multiaddr>> peers;
};

// The events of a swarm whose codec has these message types. RequestFailed is an
// outbound failure, ResponseFailed an inbound one (request_response.h).
template <class Request, class Response, class Answer = Response>
struct SwarmEvents {
  using ConnectionEstablished = ::narvo::p2p::ConnectionEstablished;
  using ConnectionClosed = ::narvo::p2p::ConnectionClosed;
  using NewListenAddr = ::narvo::p2p::NewListenAddr;
  using OutgoingConnectionError = ::narvo::p2p::OutgoingConnectionError;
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
  using RequestFailed = ::narvo::p2p::RequestFailed;
  using ResponseFailed = ::narvo::p2p::ResponseFailed;
  using ResponseSent = ::narvo::p2p::ResponseSent;
  using Discovered = ::narvo::p2p::Discovered;
  using Expired = ::narvo::p2p::Expired;

  using Event = std::variant<ConnectionEstablished, ConnectionClosed, NewListenAddr, OutgoingConnectionError,
                             InboundRequest, ResponseReceived, RequestFailed, ResponseFailed, ResponseSent, Discovered,
                             Expired>;
};

// ---- The swarm

// The swarm with its messages untyped (Boxed); see the opening of this file.
class SwarmCore {
 public:
  using Event = std::variant<ConnectionEstablished, ConnectionClosed, NewListenAddr, OutgoingConnectionError,
                             AnyInboundRequest, AnyResponseReceived, RequestFailed, ResponseFailed, ResponseSent,
                             Discovered, Expired>;
  using Clock = std::chrono::steady_clock;
  // Where a dial of a peer without a connection asks for the peer's live records first (a
  // discovery service); each renews or adds its address with its expiry. Called on the
  // dialling thread without the swarm's lock held.
  using AddressLookup = std::function<std::vector<std::pair<Multiaddr, Clock::time_point>>(const PeerId&)>;

  SwarmCore(asio::any_io_executor executor, PeerId local_peer, SwarmTransport transport, std::unique_ptr<AnyCodec> codec,
            SwarmConfig config);

  const PeerId& local_peer_id() const;

  // Listens on an /ip4 or /ip6 + /tcp address; the addresses it then listens on arrive as
  // NewListenAddr events. Fails when the address is not a TCP one or cannot be bound.
  Result<void> listen(const Multiaddr& addr);

  // Registers an address of a peer (kept for later dials until removed; an address already
  // known keeps the expiry it has).
  void add_address(const PeerId& peer, const Multiaddr& addr);
  // Registers an address whose record runs out at `expires` (a later call renews it); it is
  // never dialled after that and then leaves the book.
  void add_address(const PeerId& peer, const Multiaddr& addr, Clock::time_point expires);
  // Forgets an address of a peer.
  void remove_address(const PeerId& peer, const Multiaddr& addr);
  // The addresses a dial of `peer` would use now, in the order registered.
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
  // The number of (peer, address) entries the book holds, lapsed ones not yet swept
  // included.
  std::size_t address_count() const;
  void set_address_lookup(AddressLookup lookup);

  // Dials a peer at its registered addresses. False (nothing started) when the peer is
  // connected, already being dialled, or has no known address.
  bool dial(const PeerId& peer);
  // Dials an address ending in /p2p/<peer id>; the address is registered for that peer.
  bool dial_address(const Multiaddr& addr);

  // Sends a request; its outcome arrives as a response or a RequestFailed with the
  // returned id. Without a connection to the peer, the peer is dialled first.
  RequestId send_request(const PeerId& peer, Boxed request);

  // The next event; nullopt once the swarm is closed and every queued event was taken.
  asio::awaitable<std::optional<Event>> next_event();
  // Discovery results enter the event stream here (waiting for room like every event);
  // false when the swarm is closed.
  asio::awaitable<bool> inject_discovered(std::vector<std::pair<PeerId, Multiaddr>> peers);
  asio::awaitable<bool> inject_expired(std::vector<std::pair<PeerId, Multiaddr>> peers);
  // Drops every event still queued (after close(), for a consumer that will read no
  // more): the response channels they carry end their exchanges at once.
  void discard_queued_events();

  bool is_connected(const PeerId& peer) const;
  std::size_t connection_count() const;
  // What the swarm's bounds hold now (for tests and benchmarks).
  const ResourceManager& resources() const;

  // Stops listening and closes every connection; queued events stay readable, then
  // next_event returns nullopt. Idempotent.
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

template <RequestResponseCodec Codec>
class Swarm {
 public:
  using Request = typename Codec::Request;
  using Response = typename Codec::Response;
  using Answer = AnswerOf<Codec>;
  using Events = SwarmEvents<Request, Response, Answer>;
  using Event = typename Events::Event;
  using Clock = SwarmCore::Clock;
  using AddressLookup = SwarmCore::AddressLookup;

  static std::shared_ptr<Swarm> create(asio::any_io_executor executor, PeerId local_peer, SwarmTransport transport,
                                       Codec codec, SwarmConfig config = {}) {
    return std::shared_ptr<Swarm>(new Swarm(std::move(executor), std::move(local_peer), std::move(transport),
                                            std::move(codec), std::move(config)));
  }
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;
  ~Swarm() { core_.close(); }

  const PeerId& local_peer_id() const { return core_.local_peer_id(); }
  Result<void> listen(const Multiaddr& addr) { return core_.listen(addr); }
  void add_address(const PeerId& peer, const Multiaddr& addr) { core_.add_address(peer, addr); }
  void add_address(const PeerId& peer, const Multiaddr& addr, Clock::time_point expires) {
    core_.add_address(peer, addr, expires);
  }
  void remove_address(const PeerId& peer, const Multiaddr& addr) { core_.remove_address(peer, addr); }
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const { return core_.addresses_of(peer); }
  std::size_t address_count() const { return core_.address_count(); }
  void set_address_lookup(AddressLookup lookup) { core_.set_address_lookup(std::move(lookup)); }
  bool dial(const PeerId& peer) { return core_.dial(peer); }
  bool dial_address(const Multiaddr& addr) { return core_.dial_address(addr); }

  // Its outcome arrives as ResponseReceived or RequestFailed with the returned id.
  RequestId send_request(const PeerId& peer, Request request) {
    return core_.send_request(peer, Boxed::of<Request>(std::move(request)));
  }
  // Sends the response of an inbound request; false when the exchange is already over.
  bool send_response(ResponseChannel<Answer> channel, Answer response) { return channel.send(std::move(response)); }

  asio::awaitable<std::optional<Event>> next_event() {
    auto receive = core_.next_event();
    std::optional<SwarmCore::Event> ev = co_await std::move(receive);
    if (!ev) co_return std::nullopt;
    co_return typed(std::move(*ev));
  }
  asio::awaitable<bool> inject_discovered(std::vector<std::pair<PeerId, Multiaddr>> peers) {
    return core_.inject_discovered(std::move(peers));
  }
  asio::awaitable<bool> inject_expired(std::vector<std::pair<PeerId, Multiaddr>> peers) {
    return core_.inject_expired(std::move(peers));
  }
  void discard_queued_events() { core_.discard_queued_events(); }

  bool is_connected(const PeerId& peer) const { return core_.is_connected(peer); }
  std::size_t connection_count() const { return core_.connection_count(); }
  const ResourceManager& resources() const { return core_.resources(); }
  void close() { core_.close(); }

 private:
  Swarm(asio::any_io_executor executor, PeerId local_peer, SwarmTransport transport, Codec codec, SwarmConfig config)
      : core_(std::move(executor), std::move(local_peer), std::move(transport),
              std::make_unique<CodecOf<Codec>>(std::move(codec)), std::move(config)) {}

  static Event typed(SwarmCore::Event&& ev) {
    return std::visit(
        [](auto&& e) -> Event {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, AnyInboundRequest>) {
            return typename Events::InboundRequest{e.peer, e.request_id, std::move(e.request).template take<Request>(),
                                                   ResponseChannel<Answer>(std::move(e.channel))};
          } else if constexpr (std::is_same_v<E, AnyResponseReceived>) {
            return typename Events::ResponseReceived{e.peer, e.request_id,
                                                     std::move(e.response).template take<Response>()};
          } else {
            return std::move(e);
          }
        },
        std::move(ev));
  }

  SwarmCore core_;
};

}  // namespace narvo::p2p
