// SyncBehaviour: the node's swarm put together, with its two members in the order they
// are consulted: mDNS discovery ("_p2p._udp.local"), then request-response with the one
// protocol "/narvo/sync/1.0.0" in both directions through SyncExchange.
//
// The transport of every connection is TCP, multistream-select, Noise XX with the node's
// key pair and Yamux, each connection attempt upgraded within 10 seconds; a request that
// gets no response within 60 seconds fails as a timeout; a connection without streams is
// closed after 60 seconds of idleness; at most 100 streams of the protocol are open at
// once per connection and direction. Peers found by mDNS have their addresses registered
// with the swarm, so a peer can be dialled by its id alone.
//
// Events: one stream (next_event) carrying the swarm's events and the discovery batches;
// reading it through here also announces every new listen address over mDNS. One reader
// at a time.
//
// Lifetime: shared; close() (also run by the destructor) stops discovery and closes the
// swarm with all its connections and listeners. Any thread may call the members.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "sync/src/behaviour/discovery.h"
#include "sync/src/behaviour/sync_exchange.h"
#include "sync/src/mdns/service.h"
#include "sync/src/p2p/identity.h"
#include "sync/src/p2p/swarm.h"

namespace narvo::sync {

using SyncSwarm = p2p::Swarm<SyncExchange>;
using SyncSwarmEvent = SyncSwarm::Event;
using SyncSwarmEvents = SyncSwarm::Events;

inline constexpr std::chrono::seconds REQUEST_TIMEOUT{60};
inline constexpr std::chrono::seconds IDLE_CONNECTION_TIMEOUT{60};
inline constexpr std::chrono::seconds UPGRADE_TIMEOUT{10};

struct SyncBehaviourConfig {
  // The defaults are the node's: records live 360 s, a query every 300 s, IPv4 only.
  p2p::mdns::MdnsConfig mdns;
  std::chrono::steady_clock::duration request_timeout = REQUEST_TIMEOUT;
  std::chrono::steady_clock::duration idle_timeout = IDLE_CONNECTION_TIMEOUT;
  std::chrono::steady_clock::duration upgrade_timeout = UPGRADE_TIMEOUT;
  // The swarm's bounds on what peers can make the node hold (its defaults; tests shrink
  // them): bytes held for writing per peer and for the process (null: the process-wide
  // budget), and connections open at once.
  std::size_t peer_write_budget = p2p::kPeerWriteBudget;
  std::shared_ptr<p2p::ByteBudget> process_write_budget;
  std::size_t max_connections = p2p::kMaxConnections;
};

class SyncBehaviour {
 public:
  // Builds the swarm for `identity`, without listeners. A discovery service that cannot be
  // created is a panic ("mDNS should initialize: ...").
  static std::shared_ptr<SyncBehaviour> build(asio::any_io_executor executor, p2p::Keypair identity,
                                              SyncBehaviourConfig config = {});

  SyncBehaviour(const SyncBehaviour&) = delete;
  SyncBehaviour& operator=(const SyncBehaviour&) = delete;
  ~SyncBehaviour() { close(); }

  SyncSwarm& swarm() const { return *swarm_; }
  const p2p::PeerId& local_peer_id() const { return swarm_->local_peer_id(); }

  // The next event; nullopt once closed and drained.
  asio::awaitable<std::optional<SyncSwarmEvent>> next_event() { return mdns_->next_event(); }

  void close() {
    mdns_->stop();
    swarm_->close();
  }

 private:
  SyncBehaviour(std::shared_ptr<SyncSwarm> swarm, std::unique_ptr<behaviour::MdnsDiscovery<SyncExchange>> mdns)
      : swarm_(std::move(swarm)), mdns_(std::move(mdns)) {}

  std::shared_ptr<SyncSwarm> swarm_;
  std::unique_ptr<behaviour::MdnsDiscovery<SyncExchange>> mdns_;
};

}  // namespace narvo::sync
