/*
 * Turns one swarm event into the network task's behaviour events. Discovery and expiry batches are
 * first regrouped by peer. Request, response and failure events are moved across one for one.
 * Every other kind of swarm event yields an empty vector.
 */
#include "sync/src/network/behaviour_event.h"

#include <algorithm>
#include <utility>

namespace narvo::sync {

namespace {

using Batch = std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>>;

// The batch grouped by peer, peers in the order of their first pair.
std::vector<std::pair<p2p::PeerId, std::vector<p2p::Multiaddr>>> group_by_peer(Batch&& batch) {
  // Groups are found by a linear search over the peers seen so far. For example,
  // [(A,a1),(B,b1),(A,a2)] gives [(A,[a1,a2]),(B,[b1])].
  std::vector<std::pair<p2p::PeerId, std::vector<p2p::Multiaddr>>> groups;
  for (auto& item : batch) {
    const p2p::PeerId& peer = item.first;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == peer; });
    if (it == groups.end()) {
      groups.emplace_back(peer, std::vector<p2p::Multiaddr>{});
      // After emplace_back, `it` is pointed at the new last group, because the end iterator from
      // find_if is no longer that group.
      it = groups.end() - 1;
    }
    // The address is moved out of the consumed batch.
    it->second.push_back(std::move(item.second));
  }
  return groups;
}

}  // namespace

std::vector<BehaviourEvent> to_behaviour_events(SyncSwarmEvent&& event) {
  using Ev = SyncSwarmEvents;
  std::vector<BehaviourEvent> out;
  // Event kinds with no branch below fall through and add nothing to `out`.
  std::visit(
      [&](auto&& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Ev::Discovered>) {
          for (auto& [peer, addrs] : group_by_peer(std::move(e.peers)))
            out.emplace_back(BehaviourEvent::Discovered{peer, std::move(addrs)});
        } else if constexpr (std::is_same_v<E, Ev::Expired>) {
          // Expiry keeps only the peer id; the grouped addresses are discarded.
          for (auto& g : group_by_peer(std::move(e.peers))) out.emplace_back(BehaviourEvent::Expired{g.first});
        } else if constexpr (std::is_same_v<E, Ev::InboundRequest>) {
          out.emplace_back(BehaviourEvent::InboundRequest{e.peer, std::move(e.request), std::move(e.channel)});
        } else if constexpr (std::is_same_v<E, Ev::ResponseReceived>) {
          out.emplace_back(BehaviourEvent::ResponseReceived{e.peer, e.request_id, std::move(e.response)});
        } else if constexpr (std::is_same_v<E, Ev::RequestFailed>) {
          out.emplace_back(BehaviourEvent::OutboundFailure{e.peer, e.request_id, e.failure});
        } else if constexpr (std::is_same_v<E, Ev::ResponseFailed>) {
          // Only the peer survives; the failure's reason is not carried over.
          out.emplace_back(BehaviourEvent::InboundFailure{e.peer});
        }
      },
      std::move(event));
  return out;
}

}  // namespace narvo::sync
