// The peer table's life and the admitted peers; the conversion of swarm events into the
// network task's behaviour events.
#include "sync/src/network/peer_table.h"

#include <gtest/gtest.h>

#include "sync/src/network/behaviour_event.h"

namespace narvo::sync {
namespace {

using p2p::Multiaddr;
using p2p::PeerId;

// Each call generates a new keypair, so two calls always give two distinct peer ids.
PeerId fresh_peer() { return PeerId::from_public_key(p2p::Keypair::generate().public_key()); }
// The parse result is dereferenced without a check, so every text passed here must be a valid
// multiaddr.
Multiaddr addr(const char* text) { return *Multiaddr::parse(text); }

TEST(PeerTable, AnEntryIsMadeOnceFilledByAHandshakeAndRemovedOnExpiry) {
  PeerTable table;
  const PeerId p = fresh_peer(), q = fresh_peer();
  const auto t0 = std::chrono::steady_clock::now();
  // The first discovery of a peer makes its entry and reports true.
  EXPECT_TRUE(table.insert_discovered(p, {addr("/ip4/127.0.0.1/tcp/1")}, t0));
  // A later discovery changes nothing: no address added, last_seen kept.
  EXPECT_FALSE(table.insert_discovered(p, {addr("/ip4/127.0.0.1/tcp/2")}, t0 + std::chrono::seconds(5)));
  const PeerInfo* info = table.find(p);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->addresses, std::vector<Multiaddr>{addr("/ip4/127.0.0.1/tcp/1")});
  EXPECT_EQ(info->last_seen, t0);
  EXPECT_FALSE(info->authenticated);
  // Before any handshake the entry is unauthenticated, and neither node_id nor node_name holds a
  // value.
  EXPECT_FALSE(info->node_id || info->node_name);

  EXPECT_TRUE(table.complete_handshake(p, "node-p", "Peer P"));
  // A second handshake on an entry that is already authenticated still reports true and overwrites
  // both names.
  EXPECT_TRUE(table.complete_handshake(p, "node-p2", "Peer P2"));  // replaces the earlier values
  info = table.find(p);
  EXPECT_TRUE(info->authenticated);
  EXPECT_EQ(info->node_id, "node-p2");
  EXPECT_EQ(info->node_name, "Peer P2");
  // A peer without an entry gets none from a handshake.
  EXPECT_FALSE(table.complete_handshake(q, "node-q", "Q"));
  EXPECT_EQ(table.find(q), nullptr);

  // The snapshot has one element per entry; q never got an entry, so only p's is listed, with its
  // latest names.
  const auto copy = table.snapshot();
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0].peer_id, p);
  EXPECT_EQ(copy[0].node_id, "node-p2");

  // remove reports whether an entry was there, so a second removal of the same peer gives false.
  EXPECT_TRUE(table.remove(p));
  EXPECT_FALSE(table.remove(p));
  EXPECT_TRUE(table.snapshot().empty());
}

TEST(PeerTable, AdmissionIsASetOfPeers) {
  AdmittedPeers admitted;
  const PeerId p = fresh_peer();
  EXPECT_FALSE(admitted.contains(p));
  admitted.admit(p);
  // Admitting the same peer twice keeps a single member, as the size check below shows.
  admitted.admit(p);
  EXPECT_TRUE(admitted.contains(p));
  EXPECT_EQ(admitted.size(), 1u);
  admitted.revoke(p);
  EXPECT_FALSE(admitted.contains(p));
}

TEST(BehaviourEvents, DiscoveryAndExpiryBatchesAreGroupedByPeerInOrderOfFirstAppearance) {
  const PeerId p1 = fresh_peer(), p2 = fresh_peer();
  const Multiaddr a1 = addr("/ip4/10.0.0.1/tcp/1"), a2 = addr("/ip4/10.0.0.1/tcp/2"), b1 = addr("/ip4/10.0.0.2/tcp/1");

  // A batch of three (peer, address) pairs, p1/a1, p2/b1, p1/a2, becomes two events: p1 first with
  // a1 then a2 in the order they came, then p2 with b1 alone.
  auto found = to_behaviour_events(SyncSwarmEvent(SyncSwarmEvents::Discovered{{{p1, a1}, {p2, b1}, {p1, a2}}}));
  ASSERT_EQ(found.size(), 2u);
  const auto& d1 = std::get<BehaviourEvent::Discovered>(found[0].value);
  const auto& d2 = std::get<BehaviourEvent::Discovered>(found[1].value);
  EXPECT_EQ(d1.peer_id, p1);
  EXPECT_EQ(d1.addresses, (std::vector<Multiaddr>{a1, a2}));
  EXPECT_EQ(d2.peer_id, p2);
  EXPECT_EQ(d2.addresses, std::vector<Multiaddr>{b1});

  // Three expired pairs for p1 become one Expired event for p1, even though b1 was p2's address in
  // the discovery above; addresses are not checked against any earlier batch.
  auto gone = to_behaviour_events(SyncSwarmEvent(SyncSwarmEvents::Expired{{{p1, a1}, {p1, a2}, {p1, b1}}}));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(std::get<BehaviourEvent::Expired>(gone[0].value).peer_id, p1);

  // Empty batches give no events at all, not an event with an empty address list.
  EXPECT_TRUE(to_behaviour_events(SyncSwarmEvent(SyncSwarmEvents::Discovered{})).empty());
  EXPECT_TRUE(to_behaviour_events(SyncSwarmEvent(SyncSwarmEvents::Expired{})).empty());
}

TEST(BehaviourEvents, RequestOutcomesAreKeptAndConnectionEventsAreNot) {
  const PeerId p = fresh_peer();
  // A failed outbound request becomes an OutboundFailure that keeps its request id (7) and its
  // kind, whose debug text is "Timeout".
  auto failed = to_behaviour_events(SyncSwarmEvent(
      SyncSwarmEvents::RequestFailed{p, 7, p2p::OutboundFailure{p2p::OutboundFailure::Kind::Timeout, {}}}));
  ASSERT_EQ(failed.size(), 1u);
  const auto& of = std::get<BehaviourEvent::OutboundFailure>(failed[0].value);
  EXPECT_EQ(of.request_id, 7u);
  EXPECT_EQ(of.error.debug(), "Timeout");

  // A failed inbound exchange becomes an InboundFailure that keeps the peer it came from.
  auto inbound_failed = to_behaviour_events(SyncSwarmEvent(
      SyncSwarmEvents::ResponseFailed{p, 8, p2p::InboundFailure{p2p::InboundFailure::Kind::ResponseOmission, {}}}));
  ASSERT_EQ(inbound_failed.size(), 1u);
  EXPECT_EQ(std::get<BehaviourEvent::InboundFailure>(inbound_failed[0].value).peer, p);

  auto response = to_behaviour_events(SyncSwarmEvent(
      SyncSwarmEvents::ResponseReceived{p, 9, SyncResponse(SyncResponse::HandshakeOk{"n", "N"})}));
  ASSERT_EQ(response.size(), 1u);
  EXPECT_EQ(std::get<BehaviourEvent::ResponseReceived>(response[0].value).request_id, 9u);

  // Sent responses and new listen addresses are dropped, so the task is never handed an event for
  // them.
  EXPECT_TRUE(to_behaviour_events(SyncSwarmEvent(SyncSwarmEvents::ResponseSent{p, 10})).empty());
  EXPECT_TRUE(to_behaviour_events(SyncSwarmEvent(SyncSwarmEvents::NewListenAddr{addr("/ip4/0.0.0.0/tcp/1")})).empty());
}

}  // namespace
}  // namespace narvo::sync
