// MdnsService: local peer discovery by multicast DNS, as libp2p peers speak it.
//
// The service owns one UDP socket bound to 0.0.0.0:5353 (SO_REUSEADDR and SO_REUSEPORT, so
// several peers on one host share the port), joined to 224.0.0.251 on every IPv4 interface
// that is up and multicast-capable, with multicast loopback on (peers on one host see each
// other) and a multicast TTL of 255. It
//   - asks for "_p2p._udp.local" PTR at start, again a second later, and then once per
//     query interval, on every interface; the interface list is read again every few
//     seconds, new interfaces are joined, and a change of the interface addresses is
//     asked on and announced at once;
//   - answers every query for the service name (ours included: a peer that only listens
//     learns of us from the answer to its own query), for the DNS-SD meta query and for
//     our own peer name, with the PTR record "<service> PTR <peer-name>.<service>" and one
//     TXT record "dnsaddr=<address>/p2p/<local peer id>" per announced address, all with
//     the configured TTL. A listen address on 0.0.0.0 is announced once per interface
//     address; loopback addresses are announced only on the loopback interface. Answers
//     go out at most once per 200 ms (queries in between share the next one); a change of
//     the announced addresses is multicast unasked, and on stop a goodbye (TTL 0);
//   - reads the answer and the additional sections of every response (peers differ in
//     where they put their TXT records), takes each "dnsaddr=" attribute whose address
//     ends in /p2p/<peer id>, and keeps each (peer, address) pair until its TTL runs out;
//     a TTL of 0 (a goodbye) ends the pair at once; a pair seen again only has its TTL
//     renewed. Our own peer id is ignored, as is every malformed packet or attribute.
//
// What made-up answers can make the service hold is bounded: a record keeps at most
// `max_record_ttl`, whatever TTL it claims; a peer has at most `max_addresses_per_peer`
// pairs and the table at most `max_addresses`. A new pair that finds no room takes the
// place of the pair closest to expiry (that peer's own one when the peer is at its
// bound), which ends as if it had expired. Such evictions are logged at warn level, at
// most once a minute.
//
// Events: `Discovered` when pairs are first seen, `Expired` when they end; each event names
// one peer with all of that peer's addresses that changed together (one response, or one
// expiry sweep), in the order they were read. The addresses carry no /p2p suffix.
//
// Threading: the service's state lives on a strand of the executor given to `create`;
// every public member may be called from any thread. `next_event` must have one caller at
// a time. Destroying the handle stops the service.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/src/expected.h"
#include "sync/src/p2p/identity.h"
#include "sync/src/p2p/multiaddr.h"

namespace narvo::p2p::mdns {

struct MdnsConfig {
  // TTL of the records we announce (whole seconds on the wire).
  std::chrono::seconds ttl{360};
  // Time between two of our queries.
  std::chrono::milliseconds query_interval{300'000};
  // How often the interface list is read for new or changed addresses.
  std::chrono::milliseconds interface_poll_interval{5'000};
  std::string service_name = "_p2p._udp.local";
  asio::ip::address_v4 group = asio::ip::make_address_v4("224.0.0.251");
  std::uint16_t port = 5353;
  // On stop, announce our records once more with TTL 0 so peers drop them at once.
  bool send_goodbye = true;
  // A record lives at most this long, whatever TTL it claims (four times our own TTL).
  std::chrono::seconds max_record_ttl{4 * 360};
  // At most this many (peer, address) pairs are tracked, at most `max_addresses_per_peer`
  // of them for one peer; a new pair beyond either bound evicts the one closest to expiry.
  std::size_t max_addresses = 4096;
  std::size_t max_addresses_per_peer = 16;
  std::size_t max_queued_events = 16384;
};

struct MdnsEvent {
  enum class Kind { Discovered, Expired };
  Kind kind;
  PeerId peer_id;
  std::vector<Multiaddr> addresses;
  // Discovered only: when each address's record runs out unless it is renewed (one per
  // address, in the same order). Empty for Expired.
  std::vector<std::chrono::steady_clock::time_point> expires;
};

namespace detail {
class MdnsState;
}

class MdnsService {
 public:
  // Opens and sets up the socket and starts querying and answering. `listen_addrs` are the
  // addresses to announce (without /p2p); they may be replaced later. Fails with the error
  // of the operating system when the socket cannot be opened, set up or bound.
  static Expected<MdnsService, std::error_code> create(asio::any_io_executor executor, PeerId local_peer_id,
                                                             std::vector<Multiaddr> listen_addrs,
                                                             MdnsConfig config = {});

  MdnsService(MdnsService&&) noexcept = default;
  MdnsService& operator=(MdnsService&& other) noexcept;
  MdnsService(const MdnsService&) = delete;
  MdnsService& operator=(const MdnsService&) = delete;
  ~MdnsService();

  // The next event, in order; nothing once the service is stopped, or when the wait is
  // cancelled (per-operation cancellation, as `||` of the awaitable operators does). Events
  // wait in a queue while nobody takes them, so a slow reader never stalls the answering of
  // queries; past `max_queued_events` the oldest is dropped with a warning.
  // A cancellation that races with the arrival of an event may drop that event: a caller
  // that selects over several sources should take events in a coroutine of its own.
  asio::awaitable<std::optional<MdnsEvent>> next_event();

  // Replaces the announced addresses, or adds one (a swarm learns its listen addresses one
  // by one). A change is announced at once, unasked, and once more a second later.
  void set_listen_addrs(std::vector<Multiaddr> listen_addrs);
  void add_listen_addr(Multiaddr listen_addr);

  // The addresses currently known for `peer` (for dialling it), in the order first seen.
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
  // The same, each with the time at which its record runs out unless it is renewed.
  std::vector<std::pair<Multiaddr, std::chrono::steady_clock::time_point>> records_of(const PeerId& peer) const;
  // The number of (peer, address) pairs tracked.
  std::size_t record_count() const;

  // The random label of this peer: 32 to 63 lower-case letters and digits.
  const std::string& peer_name() const;

  // Sends the goodbye (if configured), closes the socket, ends the timers and ends
  // `next_event`. Idempotent; returns at once, the socket closes on the strand. A service
  // whose runtime is torn down before the strand runs the stop (the process ends) sends
  // its goodbye when the last of its pending work is destroyed.
  void stop();

 private:
  explicit MdnsService(std::shared_ptr<detail::MdnsState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::MdnsState> state_;
};

}  // namespace narvo::p2p::mdns
