/*
 * Implements the peer table as an unordered map from peer id to PeerInfo.
 */
#include "sync/src/network/peer_table.h"

namespace narvo::sync {

bool PeerTable::insert_discovered(const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& addresses,
                                  std::chrono::steady_clock::time_point now) {
  // An existing entry is left as it is, so the first discovery's addresses and time stay.
  if (peers_.count(peer)) return false;
  PeerInfo info{peer, std::nullopt, std::nullopt, addresses, now, false};
  peers_.emplace(peer, std::move(info));
  return true;
}

bool PeerTable::complete_handshake(const p2p::PeerId& peer, const std::string& node_id, const std::string& node_name) {
  auto it = peers_.find(peer);
  // A handshake from a peer with no entry creates nothing.
  if (it == peers_.end()) return false;
  it->second.complete_handshake(node_id, node_name);
  return true;
}

bool PeerTable::remove(const p2p::PeerId& peer) { return peers_.erase(peer) != 0; }

const PeerInfo* PeerTable::find(const p2p::PeerId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

std::vector<PeerInfo> PeerTable::snapshot() const {
  std::vector<PeerInfo> out;
  out.reserve(peers_.size());
  // Each entry is copied, so the reply stays valid after the table changes.
  for (const auto& [id, info] : peers_) out.push_back(info);
  return out;
}

}  // namespace narvo::sync
