// Multiaddresses: self-describing network addresses as a sequence of (protocol, value)
// components, with a binary form (uvarint protocol code, then the value: fixed-size, or a
// uvarint length and the bytes) and a text form ("/ip4/127.0.0.1/tcp/4001/p2p/12D3...").
//
// Spoken here: ip4, ip6, ip6zone, ipcidr, tcp, udp, dccp, sctp, dns, dns4, dns6, dnsaddr,
// sni, p2p (also read as "ipfs") and the protocols without a value (tls, noise, quic,
// quic-v1, ws, wss, http, https, webtransport, webrtc, webrtc-direct, p2p-circuit, utp,
// udt, and the deprecated star/direct ones). Any other code or name is an error value, as
// is every malformed input; nothing here throws or aborts on bad input.
//
// Plain values: copy freely, use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/src/p2p/error.h"
#include "sync/src/p2p/identity.h"

namespace narvo::p2p {

// Protocol codes from the multiaddr protocol table.
enum class Proto : std::uint32_t {
  Ip4 = 4,
  Tcp = 6,
  Dccp = 33,
  Ip6 = 41,
  Ip6zone = 42,
  Ipcidr = 43,
  Dns = 53,
  Dns4 = 54,
  Dns6 = 55,
  Dnsaddr = 56,
  Sctp = 132,
  Udp = 273,
  P2pWebrtcStar = 275,
  P2pWebrtcDirect = 276,
  P2pStardust = 277,
  WebrtcDirect = 280,
  Webrtc = 281,
  P2pCircuit = 290,
  Udt = 301,
  Utp = 302,
  P2p = 421,
  Https = 443,
  Tls = 448,
  Sni = 449,
  Noise = 454,
  Quic = 460,
  QuicV1 = 461,
  Webtransport = 465,
  Ws = 477,
  Wss = 478,
  P2pWebsocketStar = 479,
  Http = 480,
};

// One component. `value` holds the binary form of the value (4 bytes for ip4, 2 bytes
// big-endian for a port, the multihash for p2p, the name's bytes for dns*, empty for the
// protocols without a value).
struct Component {
  Proto proto;
  std::vector<std::uint8_t> value;

  friend bool operator==(const Component&, const Component&) = default;
};

class Multiaddr {
 public:
  static constexpr std::size_t kMaxBytes = 1024;  // longer addresses are refused
  static constexpr std::size_t kMaxTextLength = 4096;

  Multiaddr() = default;  // the empty address
  static Result<Multiaddr> parse(std::string_view text);
  static Result<Multiaddr> from_bytes(std::span<const std::uint8_t> bytes);

  // Builders for the common components.
  static Component ip4(const std::array<std::uint8_t, 4>& addr);
  static Component ip6(const std::array<std::uint8_t, 16>& addr);
  static Component tcp(std::uint16_t port);
  static Component udp(std::uint16_t port);
  static Component p2p(const PeerId& id);

  bool empty() const { return components_.empty(); }
  const std::vector<Component>& components() const { return components_; }
  std::vector<std::uint8_t> to_bytes() const;
  std::string to_string() const;

  // This address followed by `c`.
  Multiaddr with(Component c) const;
  // The peer id of the last component when it is /p2p.
  std::optional<PeerId> peer_id() const;
  // This address without a trailing /p2p component.
  Multiaddr without_peer_id() const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;

 private:
  std::vector<Component> components_;
};

// The text form of a component's value ("127.0.0.1", "4001", "12D3KooW...").
std::string component_value_text(const Component& c);
// The protocol's name in text form ("ip4", "p2p"); empty for a code not spoken here.
std::string_view proto_name(Proto p);

}  // namespace narvo::p2p

template <>
struct std::hash<narvo::p2p::Multiaddr> {
  std::size_t operator()(const narvo::p2p::Multiaddr& addr) const noexcept;
};
