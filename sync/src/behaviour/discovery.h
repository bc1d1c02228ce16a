// MdnsDiscovery<Codec>: the mDNS member of the composed behaviour, joined to one swarm.
//
// It owns the MdnsService of the swarm's local peer and one coroutine that takes every
// MdnsEvent in turn and feeds it into the swarm:
//   - Discovered: each address is registered with the swarm together with the expiry of
//     its record (so the peer can then be dialled by its id, until the record runs out),
//     then the batch enters the swarm's event stream as one Discovered event of (peer,
//     address) pairs;
//   - Expired: the addresses leave the swarm's address book at once, then the batch enters
//     the event stream as one Expired event.
// The swarm asks the service for a peer's live records before it dials the peer, so
// records that were renewed keep their addresses dialable.
// The coroutine waits for room in the swarm's event queue like every producer there, so a
// consumer that stops taking events holds discovery back too (mDNS keeps answering; its
// own queue keeps the events meanwhile).
//
// The announced addresses follow the swarm's listen addresses: whoever reads the swarm's
// events passes each one to `observe` (or reads them through `next_event`, which does so),
// and every NewListenAddr address is announced from then on.
//
// Lifetime: `stop` (also run by the destructor) stops the mDNS service, which ends the
// coroutine; the coroutine holds the service and the swarm by shared ownership, so
// whichever of the handle, the swarm and the coroutine ends last frees them. A swarm that
// is closed ends the coroutine too (and stops the service). Stopping does not close the
// swarm.
//
// Threading: every member may be called from any thread; `next_event` has one caller at
// a time (the swarm's rule).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "base/src/expected.h"
#include "sync/src/mdns/service.h"
#include "sync/src/p2p/identity.h"
#include "sync/src/p2p/multiaddr.h"
#include "sync/src/p2p/swarm.h"

namespace narvo::behaviour {

// Creates the mDNS service of `local` on `executor`, announcing nothing yet. A service
// that cannot be created is a panic: "mDNS should initialize: <debug form of the I/O
// error>". The node cannot do without discovery.
p2p::mdns::MdnsService create_mdns_or_panic(asio::any_io_executor executor, const p2p::PeerId& local,
                                           p2p::mdns::MdnsConfig config);

template <p2p::RequestResponseCodec Codec>
class MdnsDiscovery {
 public:
  using SwarmT = p2p::Swarm<Codec>;
  using Events = typename SwarmT::Events;
  using Event = typename SwarmT::Event;

  // Creates the service for the swarm's local peer and starts feeding the swarm. Fails
  // with the operating system's error when the service cannot be created.
  static Expected<std::unique_ptr<MdnsDiscovery>, std::error_code> create(asio::any_io_executor executor,
                                                                               std::shared_ptr<SwarmT> swarm,
                                                                               p2p::mdns::MdnsConfig config = {}) {
    auto svc = p2p::mdns::MdnsService::create(executor, swarm->local_peer_id(), {}, std::move(config));
    if (!svc) return unexpected(svc.error());
    return std::unique_ptr<MdnsDiscovery>(new MdnsDiscovery(executor, std::move(swarm), std::move(*svc)));
  }

  // As `create`, but a service that cannot be created is a panic (see create_mdns_or_panic).
  static std::unique_ptr<MdnsDiscovery> create_or_panic(asio::any_io_executor executor, std::shared_ptr<SwarmT> swarm,
                                                        p2p::mdns::MdnsConfig config = {}) {
    auto svc = create_mdns_or_panic(executor, swarm->local_peer_id(), std::move(config));
    return std::unique_ptr<MdnsDiscovery>(new MdnsDiscovery(executor, std::move(swarm), std::move(svc)));
  }

  MdnsDiscovery(const MdnsDiscovery&) = delete;
  MdnsDiscovery& operator=(const MdnsDiscovery&) = delete;
  ~MdnsDiscovery() { stop(); }

  const std::shared_ptr<SwarmT>& swarm() const { return swarm_; }

  // Announces the address of a NewListenAddr event; other events are ignored.
  void observe(const Event& ev) {
    if (auto* l = std::get_if<typename Events::NewListenAddr>(&ev)) mdns_->add_listen_addr(l->address.without_peer_id());
  }

  // The swarm's next event, after `observe` has seen it.
  asio::awaitable<std::optional<Event>> next_event() {
    auto ev = co_await swarm_->next_event();
    if (ev) observe(*ev);
    co_return ev;
  }

  // The addresses mDNS currently knows for `peer`.
  std::vector<p2p::Multiaddr> addresses_of(const p2p::PeerId& peer) const { return mdns_->addresses_of(peer); }

  // Stops the service (with its goodbye, if configured); the feeding coroutine then ends.
  // Idempotent; returns at once.
  void stop() { mdns_->stop(); }

 private:
  MdnsDiscovery(asio::any_io_executor executor, std::shared_ptr<SwarmT> swarm, p2p::mdns::MdnsService svc)
      : swarm_(std::move(swarm)), mdns_(std::make_shared<p2p::mdns::MdnsService>(std::move(svc))) {
    // The service's next_event may lose an event to a cancellation, so it is read here, in
    // a coroutine that does nothing else and is never cancelled.
    asio::co_spawn(asio::make_strand(executor), feed(swarm_, mdns_), asio::detached);
    std::weak_ptr<p2p::mdns::MdnsService> weak = mdns_;
    swarm_->set_address_lookup([weak](const p2p::PeerId& peer) {
      auto mdns = weak.lock();
      return mdns ? mdns->records_of(peer) : std::vector<std::pair<p2p::Multiaddr, std::chrono::steady_clock::time_point>>{};
    });
  }

  static asio::awaitable<void> feed(std::shared_ptr<SwarmT> swarm, std::shared_ptr<p2p::mdns::MdnsService> mdns) {
    while (auto ev = co_await mdns->next_event()) {
      std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>> batch;
      batch.reserve(ev->addresses.size());
      for (auto& a : ev->addresses) batch.emplace_back(ev->peer_id, a);
      bool delivered = false;
      if (ev->kind == p2p::mdns::MdnsEvent::Kind::Discovered) {
        for (std::size_t i = 0; i < ev->addresses.size(); ++i) {
          if (i < ev->expires.size()) {
            swarm->add_address(ev->peer_id, ev->addresses[i], ev->expires[i]);
          } else {
            swarm->add_address(ev->peer_id, ev->addresses[i]);
          }
        }
        delivered = co_await swarm->inject_discovered(std::move(batch));
      } else {
        for (const auto& a : ev->addresses) swarm->remove_address(ev->peer_id, a);
        delivered = co_await swarm->inject_expired(std::move(batch));
      }
      // A closed swarm takes no more events: nothing is left to discover for.
      if (!delivered) {
        mdns->stop();
        break;
      }
    }
  }

  std::shared_ptr<SwarmT> swarm_;
  std::shared_ptr<p2p::mdns::MdnsService> mdns_;
};

}  // namespace narvo::behaviour
