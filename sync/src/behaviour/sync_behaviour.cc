/*
 * Builds a SyncBehaviour from a key pair and a config. It copies the config's timeouts and budgets
 * into a swarm config for the sync protocol, with responses capped at MAX_MESSAGE_SIZE, builds the
 * swarm over a Noise transport, and attaches mDNS discovery to that swarm.
 */
#include "sync/src/behaviour/sync_behaviour.h"

#include <string>

#include "sync/src/protocol.h"

namespace narvo::sync {

std::shared_ptr<SyncBehaviour> SyncBehaviour::build(asio::any_io_executor executor, p2p::Keypair identity,
                                                    SyncBehaviourConfig config) {
  // The peer id is taken first because `identity` is moved into the transport further down.
  const p2p::PeerId local = p2p::PeerId::from_public_key(identity.public_key());
  p2p::SwarmConfig swarm_config;
  swarm_config.protocol = std::string(kSyncProtocol);
  swarm_config.request_timeout = config.request_timeout;
  swarm_config.idle_timeout = config.idle_timeout;
  swarm_config.max_response_size = MAX_MESSAGE_SIZE;
  swarm_config.peer_write_budget = config.peer_write_budget;
  swarm_config.process_write_budget = std::move(config.process_write_budget);
  swarm_config.max_connections = config.max_connections;
  auto swarm = SyncSwarm::create(executor, local, p2p::noise_transport(std::move(identity), config.upgrade_timeout),
                                 SyncExchange{}, swarm_config);
  auto mdns = behaviour::MdnsDiscovery<SyncExchange>::create_or_panic(executor, swarm, std::move(config.mdns));
  // The constructor is private, so std::make_shared cannot reach it and the object is created with
  // new.
  return std::shared_ptr<SyncBehaviour>(new SyncBehaviour(std::move(swarm), std::move(mdns)));
}

}  // namespace narvo::sync
