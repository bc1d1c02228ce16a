// BehaviourEvent: the network task's own form of what the composed behaviour reports,
// and the conversion of one swarm event into such events.
//
//   Discovered        a peer found by mDNS, with the addresses of that discovery
//   Expired           a peer whose mDNS records ran out
//   InboundRequest    a sync request from a peer, with the channel for its response
//   ResponseReceived  the response to a request of this node
//   InboundFailure    a peer's request to this node failed (read, timeout, closed, ...)
//   OutboundFailure   a request of this node failed (dial, timeout, closed, ...)
//
// Plain values, moved; InboundRequest owns its response channel (dropping it unanswered
// tells the peer's stream that no response comes).
#pragma once

#include <variant>
#include <vector>

#include "sync/src/behaviour/sync_behaviour.h"
#include "sync/src/p2p/identity.h"
#include "sync/src/p2p/multiaddr.h"
#include "sync/src/p2p/request_response.h"
#include "sync/src/protocol.h"

namespace narvo::sync {

struct BehaviourEvent {
  struct Discovered {
    p2p::PeerId peer_id;
    std::vector<p2p::Multiaddr> addresses;
  };
  struct Expired {
    p2p::PeerId peer_id;
  };
  struct InboundRequest {
    p2p::PeerId peer;
    SyncRequest request;
    p2p::ResponseChannel<SyncAnswer> channel;
  };
  struct ResponseReceived {
    p2p::PeerId peer;
    p2p::RequestId request_id;
    SyncResponse response;
  };
  struct InboundFailure {
    p2p::PeerId peer;
  };
  struct OutboundFailure {
    p2p::PeerId peer;
    p2p::RequestId request_id;
    p2p::OutboundFailure error;
  };
  using Variant = std::variant<Discovered, Expired, InboundRequest, ResponseReceived, InboundFailure, OutboundFailure>;

  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  BehaviourEvent(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)
};

// The behaviour events of one swarm event, in order. A discovery or expiry batch of
// (peer, address) pairs gives one event per distinct peer, the peers in the order of their
// first pair, each Discovered with all of its addresses in batch order; an empty batch
// gives none. A sent response and every connection or listener event give none (the
// network task handles those itself).
std::vector<BehaviourEvent> to_behaviour_events(SyncSwarmEvent&& event);

}  // namespace narvo::sync
