// NetworkService: the network task, the one asynchronous task that owns the node's whole
// peer-to-peer side: a fresh Ed25519 identity per start, the swarm (SyncBehaviour), the
// peer table, the admitted peers and the requests that wait for an answer.
//
// The daemon side talks to it only through two queues of CHANNEL_CAPACITY: commands in
// (SendRequest, GetPeers, Shutdown), events out (PeerDiscovered, PeerExpired,
// PeerAuthenticated).
//
// run(): logs "Local peer ID: {}", builds the swarm (a discovery service that cannot be
// created is a panic), listens on the configured address (all IPv4 addresses, a port of
// the system's choosing) and loops. Each turn takes one item, a command or a swarm event,
// whichever is there (both there: a fair coin decides, so neither source starves the
// other), and handles it to its end before the next turn, event sends included. While 32
// events are queued and the daemon side takes none, the task stops at its next event send:
// it reads no commands and drives nothing of the swarm (whose own queue then fills and
// holds back the connections), so answers stop too until room is made. A closed command
// queue is no command: the task goes on serving the network alone.
//
// Handling (log target "narvo_sync::network"):
//   - discovery: the peer gets an entry when it has none, its addresses are registered,
//     it is dialled when neither connected nor being dialled, PeerDiscovered is sent;
//   - expiry: the entry and the admission end, PeerExpired is sent;
//   - Handshake: admitted when its network_id equals this node's byte for byte (then
//     PeerAuthenticated, then HandshakeOk with this node's id and name); otherwise
//     HandshakeRejected "Network ID mismatch", naming neither id. No network_id ever
//     reaches a log line;
//   - GetIndex / GetChunks: answered for admitted peers only (see answers.h); any other
//     peer gets Error "Not admitted: handshake first" and the store is not read;
//   - a peer's admission ends with its expiry and with its last connection;
//   - responses to this node's own requests go back on their reply channels, a HandshakeOk
//     first filling in the peer's entry and sending PeerAuthenticated; failures go back
//     as SyncError::ConnectionFailed with the failure's debug form.
// Texts that peers supply (node ids and names, addresses) are escaped in log lines. The
// discovery and expiry lines are written for at most ten peers a minute each; the rest
// are summed up in one line "... and N more peers discovered" (or expired) with the first
// line of a later minute. So are the lines that a peer can cause at will: "Failed to send
// response to {}" ("... and N more responses not sent") and "Request to {} failed: {}"
// ("... and N more requests failed").
//
// It ends on Shutdown (success) or when it cannot listen (SyncError::ConnectionFailed).
// Either way the swarm is closed with all its connections, the command queue is closed
// (queued commands are dropped unread, their reply channels with them), and the event
// sender is dropped when the service is destroyed.
//
// Threading: run() and everything it calls execute on one strand, which network_task
// makes; nothing here is locked. The store is read, and the answers to GetIndex and
// GetChunks are built, by jobs on the service's own answer workers (answer_workers.h:
// threads below the network's CPU priority; the loop does not wait for them): a listing
// gives its worker back every few hundred entries, stops when its asker has gone, and
// holds no more than what the swarm reserved for the answer. Each job holds a share of
// the store until it ends; jobs still queued when the service is destroyed are destroyed
// with it. Once answers have read the store and none has been in the making for
// `release_cache_after`, a job on the same workers gives the store's cache back
// (StoreReader::release_cache), whose freed pages the allocator returns to the system
// on its own: a node that went quiet holds about what it held at its start, and the next
// answer reads the store afresh. The release never runs while an answer is in the making:
// one that began after the quiet spell ended puts it off to the next one, and one that
// begins during the release waits on its worker until the release is over.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>

#include "base/src/expected.h"
#include "core/src/store.h"
#include "sync/src/behaviour/sync_behaviour.h"
#include "sync/src/error.h"
#include "sync/src/network/answer_workers.h"
#include "sync/src/network/behaviour_event.h"
#include "sync/src/network/channel.h"
#include "core/src/line_limit.h"
#include "sync/src/network/messages.h"
#include "sync/src/network/peer_table.h"

namespace narvo::sync {

// This node as its peers see it.
struct NodeIdentity {
  std::string network_id;
  std::string node_id;
  std::string node_name;
};

struct NetworkOptions {
  std::string listen_address = "/ip4/0.0.0.0/tcp/0";
  SyncBehaviourConfig behaviour;
  // How long no answer may have been in the making before the store's cache is given back
  // (see the threading note).
  std::chrono::milliseconds release_cache_after{2000};
};

// How a network task ended: success on Shutdown, else the error that ended it.
using NetworkOutcome = Expected<void, SyncError>;

// The refusal of GetIndex and GetChunks from a peer without an accepted handshake.
inline constexpr const char* kNotAdmitted = "Not admitted: handshake first";

namespace detail {
struct CacheRest;
}

class NetworkService {
 public:
  NetworkService(NodeIdentity self, std::shared_ptr<const core::StoreReader> store,
                 Receiver<NetworkCommand> command_rx, Sender<NetworkEvent> event_tx, NetworkOptions options = {});
  ~NetworkService();
  NetworkService(const NetworkService&) = delete;
  NetworkService& operator=(const NetworkService&) = delete;

  // On a strand (see the threading note); once.
  asio::awaitable<NetworkOutcome> run();

 private:
  struct Inbox;

  asio::awaitable<bool> handle_command(NetworkCommand command);
  asio::awaitable<void> handle_swarm_event(SyncSwarmEvent event);
  asio::awaitable<void> handle_behaviour_event(BehaviourEvent event);
  asio::awaitable<void> handle_peer_discovered(BehaviourEvent::Discovered ev);
  asio::awaitable<void> handle_peer_expired(BehaviourEvent::Expired ev);
  asio::awaitable<void> handle_inbound_request(BehaviourEvent::InboundRequest ev);
  asio::awaitable<SyncResponse> handle_handshake(const p2p::PeerId& peer, SyncRequest::Handshake handshake);
  asio::awaitable<void> handle_response(BehaviourEvent::ResponseReceived ev);
  void handle_outbound_failure(BehaviourEvent::OutboundFailure ev);
  // Waits for room; a closed queue drops the event.
  asio::awaitable<void> send_event(NetworkEvent event);
  void stop();

  NodeIdentity self_;
  std::shared_ptr<const core::StoreReader> store_;
  Sender<NetworkEvent> event_tx_;
  NetworkOptions options_;
  PeerTable peers_;
  std::unordered_map<p2p::RequestId, OneshotSender<SyncResult>> pending_requests_;
  AdmittedPeers admitted_peers_;

  // Held from construction until the loop starts, then owned by the inbox.
  std::optional<Receiver<NetworkCommand>> pending_command_rx_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<detail::CacheRest> cache_rest_;
  std::shared_ptr<SyncBehaviour> behaviour_;
  // Spoofed records can come by the thousand: past ten a minute the lines are summed up.
  log::LineLimit discovered_lines_{log::Level::Info, "narvo_sync::network", "... and {} more peers discovered"};
  log::LineLimit expired_lines_{log::Level::Info, "narvo_sync::network", "... and {} more peers expired"};
  std::minstd_rand coin_;
  // Where answers from the store are built. Last, so that it is destroyed first: its
  // jobs are stopped before anything else of the service goes.
  AnswerWorkers answer_workers_;
};

// The task body: runs a NetworkService on a strand of `executor` and returns how it ended,
// after logging a failure as WARN "Network task error: {}". The service (swarm, event
// sender, pending reply channels, the store share) is released before this returns.
asio::awaitable<NetworkOutcome> network_task(asio::any_io_executor executor, NodeIdentity self,
                                             std::shared_ptr<const core::StoreReader> store,
                                             Receiver<NetworkCommand> command_rx, Sender<NetworkEvent> event_tx,
                                             NetworkOptions options = {});

}  // namespace narvo::sync
