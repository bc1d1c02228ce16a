// PeerTable: the peers that mDNS discovered, keyed by peer id, and AdmittedPeers: the
// peers that may read this node's index and chunks.
//
// The table's life: an entry is made by the first discovery of a peer (its addresses, the
// current instant, no node id or name, not authenticated); a later discovery changes
// nothing in it; a successful handshake either way fills in the peer's node id and name;
// an expiry removes it. A peer without an entry gets none from a handshake.
//
// Admission: a peer enters when this node accepts its handshake (entry or not) and leaves
// when mDNS reports it expired or its last connection closes. Each admitted peer costs a
// few dozen bytes and no peer can be admitted without a live connection, so the set is
// bounded by the connections the swarm holds.
//
// Plain values owned by the network task; no locking.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sync/src/network/messages.h"

namespace narvo::sync {

class PeerTable {
 public:
  // Inserts a fresh entry when the peer has none; true when it did.
  bool insert_discovered(const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& addresses,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Fills in the peer's node id and name, when it has an entry; true when it had one.
  bool complete_handshake(const p2p::PeerId& peer, const std::string& node_id, const std::string& node_name);
  // Removes the peer's entry; true when there was one.
  bool remove(const p2p::PeerId& peer);

  const PeerInfo* find(const p2p::PeerId& peer) const;
  std::size_t size() const { return peers_.size(); }
  // A copy of every entry, in the table's order (none in particular).
  std::vector<PeerInfo> snapshot() const;

 private:
  std::unordered_map<p2p::PeerId, PeerInfo> peers_;
};

class AdmittedPeers {
 public:
  void admit(const p2p::PeerId& peer) { peers_.insert(peer); }
  void revoke(const p2p::PeerId& peer) { peers_.erase(peer); }
  bool contains(const p2p::PeerId& peer) const { return peers_.count(peer) != 0; }
  std::size_t size() const { return peers_.size(); }

 private:
  std::unordered_set<p2p::PeerId> peers_;
};

}  // namespace narvo::sync
