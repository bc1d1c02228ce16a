/*
 * Converts multiaddresses between text, binary bytes and a list of Components, all driven by the
 * kProtocols table that ties each code to its name and value layout (Kind). parse splits the text
 * on '/', looks up each name and turns the following token into value bytes according to its Kind.
 * It also sums the binary size so that text input obeys the same kMaxBytes limit as binary input.
 * from_bytes reads a uvarint code, then either a fixed-size value or a uvarint length and that
 * many bytes. to_bytes, to_string and component_value_text go back the other way using the same
 * table.
 */
#include "sync/src/p2p/multiaddr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "sync/src/p2p/varint.h"

namespace narvo::p2p {
namespace {

// How a protocol's value is laid out.
enum class Kind {
  None,     // no value
  Ip4,      // 4 bytes
  Ip6,      // 16 bytes
  Port,     // 2 bytes, big-endian
  Byte,     // 1 byte (ipcidr)
  Name,     // uvarint length + text bytes (dns*, sni, ip6zone)
  PeerId,   // uvarint length + multihash
};

// One row of the protocol table.
struct ProtoInfo {
  Proto proto;
  std::string_view name;
  Kind kind;
};

// Both lookups scan this array linearly, so a protocol that has no row here is rejected by both
// parse and from_bytes.
constexpr ProtoInfo kProtocols[] = {
    {Proto::Ip4, "ip4", Kind::Ip4},
    {Proto::Tcp, "tcp", Kind::Port},
    {Proto::Dccp, "dccp", Kind::Port},
    {Proto::Ip6, "ip6", Kind::Ip6},
    {Proto::Ip6zone, "ip6zone", Kind::Name},
    {Proto::Ipcidr, "ipcidr", Kind::Byte},
    {Proto::Dns, "dns", Kind::Name},
    {Proto::Dns4, "dns4", Kind::Name},
    {Proto::Dns6, "dns6", Kind::Name},
    {Proto::Dnsaddr, "dnsaddr", Kind::Name},
    {Proto::Sctp, "sctp", Kind::Port},
    {Proto::Udp, "udp", Kind::Port},
    {Proto::P2pWebrtcStar, "p2p-webrtc-star", Kind::None},
    {Proto::P2pWebrtcDirect, "p2p-webrtc-direct", Kind::None},
    {Proto::P2pStardust, "p2p-stardust", Kind::None},
    {Proto::WebrtcDirect, "webrtc-direct", Kind::None},
    {Proto::Webrtc, "webrtc", Kind::None},
    {Proto::P2pCircuit, "p2p-circuit", Kind::None},
    {Proto::Udt, "udt", Kind::None},
    {Proto::Utp, "utp", Kind::None},
    {Proto::P2p, "p2p", Kind::PeerId},
    {Proto::Https, "https", Kind::None},
    {Proto::Tls, "tls", Kind::None},
    {Proto::Sni, "sni", Kind::Name},
    {Proto::Noise, "noise", Kind::None},
    {Proto::Quic, "quic", Kind::None},
    {Proto::QuicV1, "quic-v1", Kind::None},
    {Proto::Webtransport, "webtransport", Kind::None},
    {Proto::Ws, "ws", Kind::None},
    {Proto::Wss, "wss", Kind::None},
    {Proto::P2pWebsocketStar, "p2p-websocket-star", Kind::None},
    {Proto::Http, "http", Kind::None},
};

// The byte limit for Name values; check_variable_value enforces it for text and binary input
// alike.
constexpr std::size_t kMaxNameLength = 255;

// Returns nullptr for a code that has no row in the table.
const ProtoInfo* find_code(std::uint64_t code) {
  for (const auto& p : kProtocols) {
    if (static_cast<std::uint64_t>(p.proto) == code) return &p;
  }
  return nullptr;
}

// "ipfs" resolves to the p2p row. to_string always writes "p2p", because it gets the name back by
// code.
const ProtoInfo* find_name(std::string_view name) {
  if (name == "ipfs") return find_code(static_cast<std::uint64_t>(Proto::P2p));
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Every malformed-input error carries Errc::invalid_input and the "multiaddr: " prefix.
Error bad(std::string what) { return make_error(Errc::invalid_input, "multiaddr: " + std::move(what)); }

// Only ASCII digits are accepted, so signs and spaces fail. At most 10 digits means the value fits
// the 64-bit v before the range check. Leading zeros pass here ("0080" gives 80). Example: "65536"
// with max 65535 returns nothing.
std::optional<std::uint32_t> parse_decimal(std::string_view s, std::uint32_t max) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The first three octets end at a '.', and the fourth takes all that is left. So "1.2.3.4.5"
// fails: its last part "4.5" contains a non-digit.
std::optional<std::array<std::uint8_t, 4>> parse_ip4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view part = s.substr(0, dot);
    // A lone "0" passes, but "01" fails.
    if (part.size() > 1 && part[0] == '0') return std::nullopt;  // no octal-looking octets
    auto v = parse_decimal(part, 255);
    if (!v) return std::nullopt;
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*v);
    s = i < 3 ? s.substr(dot + 1) : std::string_view{};
  }
  return out;
}

// Checks a length-prefixed value read from bytes.
Result<void> check_variable_value(const ProtoInfo& info, std::span<const std::uint8_t> value) {
  if (info.kind == Kind::PeerId) {
    auto id = PeerId::from_bytes(value);
    if (!id) return unexpected(id.error());
    return {};
  }
  if (value.empty() || value.size() > kMaxNameLength) return unexpected(bad(fmt::format("invalid {} name", info.name)));
  for (std::uint8_t b : value) {
    if (b == '/' || b < 0x20 || b == 0x7f) return unexpected(bad(fmt::format("{} name with a forbidden byte", info.name)));
  }
  return {};
}

// Produces the binary form of a value given as text, using the layout its Kind calls for.
Result<std::vector<std::uint8_t>> value_from_text(const ProtoInfo& info, std::string_view text) {
  switch (info.kind) {
    case Kind::None:
      return std::vector<std::uint8_t>{};
    case Kind::Ip4: {
      auto a = parse_ip4(text);
      if (!a) return unexpected(bad(fmt::format("invalid ip4 address '{}'", text)));
      return std::vector<std::uint8_t>(a->begin(), a->end());
    }
    case Kind::Ip6: {
      // The length is bounded before the copy. The copy into a std::string gives inet_pton the
      // NUL-terminated string it needs.
      if (text.size() > 45) return unexpected(bad("invalid ip6 address"));
      std::string z(text);
      std::array<std::uint8_t, 16> a{};
      if (inet_pton(AF_INET6, z.c_str(), a.data()) != 1) {
        return unexpected(bad(fmt::format("invalid ip6 address '{}'", text)));
      }
      return std::vector<std::uint8_t>(a.begin(), a.end());
    }
    case Kind::Port: {
      auto v = parse_decimal(text, 65535);
      if (!v) return unexpected(bad(fmt::format("invalid {} port '{}'", info.name, text)));
      // Big-endian: port 4001 becomes bytes 0x0F, 0xA1.
      return std::vector<std::uint8_t>{static_cast<std::uint8_t>(*v >> 8), static_cast<std::uint8_t>(*v & 0xff)};
    }
    case Kind::Byte: {
      auto v = parse_decimal(text, 255);
      if (!v) return unexpected(bad(fmt::format("invalid {} value '{}'", info.name, text)));
      return std::vector<std::uint8_t>{static_cast<std::uint8_t>(*v)};
    }
    case Kind::Name: {
      std::vector<std::uint8_t> v(text.begin(), text.end());
      auto ok = check_variable_value(info, v);
      if (!ok) return unexpected(ok.error());
      return v;
    }
    case Kind::PeerId: {
      auto id = PeerId::parse(text);
      if (!id) return unexpected(id.error());
      return id->bytes();
    }
  }
  // Reached only if info.kind holds a value outside the listed enumerators.
  return unexpected(bad("unreachable"));
}

// Only variable-length values carry a uvarint length before their bytes in the binary form.
bool needs_length_prefix(Kind k) { return k == Kind::Name || k == Kind::PeerId; }

// Nothing for the variable-length kinds, which tells from_bytes to read a length prefix instead.
std::optional<std::size_t> fixed_size(Kind k) {
  switch (k) {
    case Kind::None: return 0;
    case Kind::Ip4: return 4;
    case Kind::Ip6: return 16;
    case Kind::Port: return 2;
    case Kind::Byte: return 1;
    default: return std::nullopt;
  }
}

}  // namespace

std::string_view proto_name(Proto p) {
  const ProtoInfo* info = find_code(static_cast<std::uint64_t>(p));
  return info ? info->name : std::string_view{};
}

// Returns an empty string, not an error, for an unknown code or a value whose size does not fit
// its Kind.
std::string component_value_text(const Component& c) {
  const ProtoInfo* info = find_code(static_cast<std::uint64_t>(c.proto));
  if (!info) return {};
  switch (info->kind) {
    case Kind::None:
      return {};
    case Kind::Ip4:
      if (c.value.size() != 4) return {};
      return fmt::format("{}.{}.{}.{}", c.value[0], c.value[1], c.value[2], c.value[3]);
    case Kind::Ip6: {
      if (c.value.size() != 16) return {};
      char buf[INET6_ADDRSTRLEN];
      if (!inet_ntop(AF_INET6, c.value.data(), buf, sizeof buf)) return {};
      return buf;
    }
    case Kind::Port:
      if (c.value.size() != 2) return {};
      // Bytes 0x0F, 0xA1 give 15 * 256 + 161 = 4001.
      return std::to_string(static_cast<unsigned>(c.value[0]) << 8 | c.value[1]);
    case Kind::Byte:
      if (c.value.size() != 1) return {};
      return std::to_string(c.value[0]);
    case Kind::Name:
      return std::string(c.value.begin(), c.value.end());
    case Kind::PeerId: {
      auto id = PeerId::from_bytes(c.value);
      return id ? id->to_string() : std::string{};
    }
  }
  return {};
}

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (text.size() > kMaxTextLength) return unexpected(bad("text too long"));
  if (text.empty() || text[0] != '/') return unexpected(bad("must begin with '/'"));
  if (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  Multiaddr out;
  std::string_view rest = text.substr(1);
  std::size_t total = 0;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    // rest now starts at the token after the name, which is the value for protocols that carry
    // one.
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    const ProtoInfo* info = find_name(name);
    if (!info) return unexpected(make_error(Errc::unsupported, fmt::format("multiaddr: unknown protocol '{}'", name)));
    Component c{info->proto, {}};
    if (info->kind != Kind::None) {
      // Kinds other than None need a following token, so "/tcp" fails here.
      if (slash == std::string_view::npos) return unexpected(bad(fmt::format("protocol '{}' needs a value", name)));
      const std::size_t next = rest.find('/');
      auto value = value_from_text(*info, rest.substr(0, next));
      if (!value) return unexpected(value.error());
      c.value = std::move(*value);
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
      // A slash followed by nothing, as in "/tcp/80//" (one slash is removed at the start, leaving
      // "80/"), is an empty component.
      if (next != std::string_view::npos && rest.empty()) return unexpected(bad("empty component"));
    } else if (slash != std::string_view::npos && rest.empty()) {
      return unexpected(bad("empty component"));
    }
    total += uvarint_length(static_cast<std::uint64_t>(c.proto)) + c.value.size() +
             (needs_length_prefix(info->kind) ? uvarint_length(c.value.size()) : 0);
    if (total > kMaxBytes) return unexpected(bad("address too long"));
    out.components_.push_back(std::move(c));
  }
  if (out.components_.empty()) return unexpected(bad("no component"));
  return out;
}

// Unlike parse, the byte limit is checked up front on the whole input.
Result<Multiaddr> Multiaddr::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxBytes) return unexpected(bad("address too long"));
  if (bytes.empty()) return unexpected(bad("no component"));
  Multiaddr out;
  while (!bytes.empty()) {
    auto code = decode_uvarint(bytes);
    if (!code) return unexpected(bad(code.error().detail));
    bytes = bytes.subspan(code->length);
    const ProtoInfo* info = find_code(code->value);
    if (!info) return unexpected(make_error(Errc::unsupported, fmt::format("multiaddr: unknown protocol code {}", code->value)));
    std::size_t len = 0;
    // Fixed kinds take their exact size, which is zero for None; other kinds read a uvarint length
    // first.
    if (auto fixed = fixed_size(info->kind)) {
      len = *fixed;
    } else {
      auto l = decode_uvarint(bytes);
      if (!l) return unexpected(bad(l.error().detail));
      bytes = bytes.subspan(l->length);
      // The 64-bit length is compared before it is narrowed to size_t, so a huge length cannot
      // wrap around into a small one.
      if (l->value > bytes.size()) return unexpected(bad(fmt::format("{} value runs past the end", info->name)));
      len = static_cast<std::size_t>(l->value);
    }
    // Catches fixed-size values that are cut short at the end of the input.
    if (len > bytes.size()) return unexpected(bad(fmt::format("{} value runs past the end", info->name)));
    auto value = bytes.subspan(0, len);
    // Fixed-size values need no further check: any bytes of the right length are accepted.
    if (needs_length_prefix(info->kind)) {
      auto ok = check_variable_value(*info, value);
      if (!ok) return unexpected(ok.error());
    }
    out.components_.push_back(Component{info->proto, std::vector<std::uint8_t>(value.begin(), value.end())});
    bytes = bytes.subspan(len);
  }
  return out;
}

// The builders do not validate; the argument types already fix each value's size.
Component Multiaddr::ip4(const std::array<std::uint8_t, 4>& addr) { return {Proto::Ip4, {addr.begin(), addr.end()}}; }
Component Multiaddr::ip6(const std::array<std::uint8_t, 16>& addr) { return {Proto::Ip6, {addr.begin(), addr.end()}}; }
Component Multiaddr::tcp(std::uint16_t port) {
  return {Proto::Tcp, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)}};
}
Component Multiaddr::udp(std::uint16_t port) {
  return {Proto::Udp, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)}};
}
Component Multiaddr::p2p(const PeerId& id) { return {Proto::P2p, id.bytes()}; }

// The inverse of from_bytes. A proto with no table row is written with no length prefix.
std::vector<std::uint8_t> Multiaddr::to_bytes() const {
  std::vector<std::uint8_t> out;
  for (const auto& c : components_) {
    append_uvarint(out, static_cast<std::uint64_t>(c.proto));
    const ProtoInfo* info = find_code(static_cast<std::uint64_t>(c.proto));
    if (info && needs_length_prefix(info->kind)) append_uvarint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    out += '/';
    out += proto_name(c.proto);
    const ProtoInfo* info = find_code(static_cast<std::uint64_t>(c.proto));
    if (info && info->kind != Kind::None) {
      out += '/';
      out += component_value_text(c);
    }
  }
  return out;
}

// Copies this address and appends c, without checking the value or kMaxBytes.
Multiaddr Multiaddr::with(Component c) const {
  Multiaddr out = *this;
  out.components_.push_back(std::move(c));
  return out;
}

// Only a trailing /p2p counts. Bytes that do not form a valid PeerId also give nothing.
std::optional<PeerId> Multiaddr::peer_id() const {
  if (components_.empty() || components_.back().proto != Proto::P2p) return std::nullopt;
  auto id = PeerId::from_bytes(components_.back().value);
  if (!id) return std::nullopt;
  return *id;
}

Multiaddr Multiaddr::without_peer_id() const {
  Multiaddr out = *this;
  if (!out.components_.empty() && out.components_.back().proto == Proto::P2p) out.components_.pop_back();
  return out;
}

}  // namespace narvo::p2p

// Hashes the binary form, so equal addresses hash equally. Each call builds a fresh byte vector.
std::size_t std::hash<narvo::p2p::Multiaddr>::operator()(const narvo::p2p::Multiaddr& addr) const noexcept {
  const auto bytes = addr.to_bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
