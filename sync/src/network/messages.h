// The messages between the daemon side and the network task, and the peer table's record.
//
//   NetworkCommand (daemon side -> task, queue of CHANNEL_CAPACITY):
//     SendRequest  send one sync request to a peer; its response or failure comes back on
//                  `reply` (a SyncError::ConnectionFailed for a failed exchange)
//     GetPeers     a copy of the peer table on `reply`, in no particular order
//     Shutdown     end the task
//   NetworkEvent (task -> daemon side, queue of CHANNEL_CAPACITY):
//     PeerDiscovered     after each handled mDNS discovery of a peer
//     PeerExpired        after each handled mDNS expiry of a peer
//     PeerAuthenticated  after this node accepted a peer's handshake, or a peer accepted
//                        this node's; node_id and node_name are the remote peer's
//
// Plain values, moved through the queues; a reply sender is used at most once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/expected.h"
#include "sync/src/error.h"
#include "sync/src/network/channel.h"
#include "sync/src/p2p/identity.h"
#include "sync/src/p2p/multiaddr.h"
#include "sync/src/protocol.h"

namespace narvo::sync {

inline constexpr std::size_t CHANNEL_CAPACITY = 32;

// One entry of the peer table.
struct PeerInfo {
  p2p::PeerId peer_id;
  std::optional<std::string> node_id;    // once a handshake with the peer succeeded
  std::optional<std::string> node_name;  // likewise
  std::vector<p2p::Multiaddr> addresses;  // those of the discovery that created the entry
  std::chrono::steady_clock::time_point last_seen;  // when the entry was created
  bool authenticated = false;

  // Takes the peer's node id and name and marks the entry authenticated.
  void complete_handshake(std::string id, std::string name) {
    node_id = std::move(id);
    node_name = std::move(name);
    authenticated = true;
  }
};

using SyncResult = Expected<SyncResponse, SyncError>;

struct NetworkCommand {
  struct SendRequest {
    p2p::PeerId peer_id;
    SyncRequest request;
    OneshotSender<SyncResult> reply;
  };
  struct GetPeers {
    OneshotSender<std::vector<PeerInfo>> reply;
  };
  struct Shutdown {};
  using Variant = std::variant<SendRequest, GetPeers, Shutdown>;

  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  NetworkCommand(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)
};

struct NetworkEvent {
  struct PeerDiscovered {
    p2p::PeerId peer_id;
    bool operator==(const PeerDiscovered&) const = default;
  };
  struct PeerExpired {
    p2p::PeerId peer_id;
    bool operator==(const PeerExpired&) const = default;
  };
  struct PeerAuthenticated {
    p2p::PeerId peer_id;
    std::string node_id;
    std::string node_name;
    bool operator==(const PeerAuthenticated&) const = default;
  };
  using Variant = std::variant<PeerDiscovered, PeerExpired, PeerAuthenticated>;

  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  NetworkEvent(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)
  bool operator==(const NetworkEvent&) const = default;
};

}  // namespace narvo::sync
