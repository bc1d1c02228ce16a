/*
 * Tests the conversion of multiaddresses between text and binary form. Each valid text is parsed,
 * printed back unchanged, encoded to bytes (checked against a fixed lowercase hex string where one
 * is given) and decoded again to an equal value. It also checks that alias and long forms print in
 * one normal text, that the /p2p peer id can be read, removed and built up, and that malformed
 * text and bytes are refused. The longest binary form must also print to a text that parses back.
 */
#include "sync/src/p2p/multiaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/hex.h"

namespace narvo::p2p {
namespace {

using narvo::test::hex;

// Turns bytes into lowercase hex, high nibble first, two digits per byte, so { 0xa1, 0x05 } gives
// "a1" followed by "05", matching the case of the expected strings below.
std::string to_hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// A base58 peer id used wherever a case needs a /p2p value.
constexpr const char* kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

TEST(Multiaddr, TextAndBinaryForms) {
  struct Case {
    std::string text;
    std::string hex;  // empty: only the text round trip is checked
  };
  // Every text here is already in the form to_string prints, because the loop compares the printed
  // text with the input exactly.
  const std::vector<Case> cases = {
      {"/ip4/127.0.0.1/udp/1234", "047f000001910204d2"},
      {"/ip4/0.0.0.0/tcp/0", "04000000000600" "00"},
      {"/ip4/192.168.1.20/tcp/4001", "04c0a80114060fa1"},
      {"/ip6/::1/tcp/65535", "2900000000000000000000000000000001" "06ffff"},
      {"/ip6/fe80::883:a581:fff1:833/udp/4001/quic-v1", ""},
      {"/dns4/example.com/tcp/443/tls/ws", "360b6578616d706c652e636f6d" "0601bb" "c003" "dd03"},
      {"/dns/node.local/tcp/1", ""},
      {"/dns6/a/tcp/2", ""},
      {"/dnsaddr/bootstrap.libp2p.io", ""},
      {std::string("/ip4/10.0.0.1/tcp/80/p2p/") + kPeer, ""},
      {std::string("/p2p/") + kPeer, ""},
      {"/ip4/1.2.3.4/tcp/1/p2p-circuit/noise", ""},
  };
  // Each case goes through four steps: parse, print, encode and decode. It passes only if the
  // decoded address equals the parsed one.
  for (const auto& c : cases) {
    auto a = Multiaddr::parse(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->to_string(), c.text);
    const auto bytes = a->to_bytes();
    if (!c.hex.empty()) {
      EXPECT_EQ(to_hex(bytes), c.hex) << c.text;
    }
    auto b = Multiaddr::from_bytes(bytes);
    ASSERT_TRUE(b) << c.text << ": " << b.error().message();
    EXPECT_EQ(*b, *a);
  }
}

TEST(Multiaddr, AliasesAndNormalForms) {
  // /ipfs is accepted as input but prints as /p2p. The trailing slash and the uncompressed ip6
  // below also print in their short form.
  auto ipfs = Multiaddr::parse(std::string("/ip4/1.2.3.4/tcp/5/ipfs/") + kPeer);
  ASSERT_TRUE(ipfs);
  EXPECT_EQ(ipfs->to_string(), std::string("/ip4/1.2.3.4/tcp/5/p2p/") + kPeer);
  auto trailing = Multiaddr::parse("/ip4/1.2.3.4/tcp/5/");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->to_string(), "/ip4/1.2.3.4/tcp/5");
  auto ip6 = Multiaddr::parse("/ip6/0:0:0:0:0:0:0:1/tcp/5");
  ASSERT_TRUE(ip6);
  EXPECT_EQ(ip6->to_string(), "/ip6/::1/tcp/5");
  // A /p2p value in CID form is kept as the multihash and shown in base58.
  auto id = PeerId::parse(kPeer);
  ASSERT_TRUE(id);
  auto cid = Multiaddr::parse("/p2p/" + id->to_cid_string());
  ASSERT_TRUE(cid) << cid.error().message();
  EXPECT_EQ(cid->to_string(), std::string("/p2p/") + kPeer);
}

TEST(Multiaddr, PeerIdComponent) {
  auto a = Multiaddr::parse(std::string("/ip4/127.0.0.1/tcp/4001/p2p/") + kPeer);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->peer_id().has_value());
  EXPECT_EQ(a->peer_id()->to_string(), kPeer);
  EXPECT_EQ(a->without_peer_id().to_string(), "/ip4/127.0.0.1/tcp/4001");
  EXPECT_FALSE(a->without_peer_id().peer_id().has_value());
  // Components are added in order to an empty address, so equality with the parsed address shows
  // that the with() chain gives the same component sequence.
  const Multiaddr built = Multiaddr().with(Multiaddr::ip4({127, 0, 0, 1})).with(Multiaddr::tcp(4001)).with(Multiaddr::p2p(*a->peer_id()));
  EXPECT_EQ(built, *a);
}

TEST(Multiaddr, TextErrors) {
  // Each entry must be refused. The list covers missing slashes and values, an ip4 octet out of
  // range or with a leading zero, ports out of range or with a sign or hex prefix, an empty
  // component, bad ip6, empty, over-long and control-byte names, a bad peer id and unknown
  // protocols.
  const std::vector<std::string> bad = {
      "",
      "ip4/1.2.3.4",
      "/",
      "/ip4",
      "/ip4/",
      "/ip4/1.2.3",
      "/ip4/1.2.3.4.5",
      "/ip4/256.1.1.1",
      "/ip4/01.2.3.4",
      "/ip4/1.2.3.4/tcp",
      "/ip4/1.2.3.4/tcp/65536",
      "/ip4/1.2.3.4/tcp/-1",
      "/ip4/1.2.3.4/tcp/+1",
      "/ip4/1.2.3.4/tcp/0x10",
      "/ip4/1.2.3.4//tcp/1",
      "/ip6/::g",
      "/ip6/1.2.3.4",
      "/dns4/",
      "/dns4/" + std::string(256, 'a'),
      "/dns4/a\x01" "b/tcp/1",
      "/p2p/notapeer",
      "/nope/1",
      "/onion3/abc:1",
  };
  for (const auto& t : bad) {
    auto r = Multiaddr::parse(t);
    EXPECT_FALSE(r) << "accepted '" << t << "'";
  }
  // An unknown protocol name is reported as unsupported, not as a general parse failure.
  EXPECT_EQ(Multiaddr::parse("/nope/1").error().code, make_error_code(Errc::unsupported));
}

TEST(Multiaddr, LongestBinaryAddressHasAParsableText) {
  // 512 "/ipcidr/255" components: 1024 bytes, the longest accepted binary form, whose
  // text is 5.5 times as long. Whatever decodes must print to a text that parses back.
  std::vector<std::uint8_t> bytes;
  // Two bytes per component, so kMaxBytes / 2 components fill the limit exactly.
  for (std::size_t i = 0; i < Multiaddr::kMaxBytes / 2; ++i) {
    bytes.push_back(0x2b);
    bytes.push_back(0xff);
  }
  auto a = Multiaddr::from_bytes(bytes);
  ASSERT_TRUE(a);
  auto again = Multiaddr::parse(a->to_string());
  ASSERT_TRUE(again) << again.error().detail;
  EXPECT_EQ(*again, *a);
}

TEST(Multiaddr, BinaryErrors) {
  const std::vector<std::string> bad = {
      "",
      "04",              // ip4 without its address
      "047f0000",        // ip4 short
      "047f000001" "06", // tcp without its port
      "047f000001" "0600",
      "3605616263",      // dns4 length past the end
      "3600",            // empty name
      "36022f61",        // name with '/'
      "a503" "05" "0000000000",  // p2p: not a peer id multihash
      "ff7f",            // unknown code
      "8080808080808080808001",  // varint over 9 bytes
      "8400",            // non-minimal varint code
  };
  for (const auto& h : bad) {
    auto r = Multiaddr::from_bytes(hex(h));
    EXPECT_FALSE(r) << "accepted " << h;
  }
  // 400 groups of three bytes make 1200 bytes. That is over the 1024-byte limit, so the length
  // alone must cause the refusal.
  std::vector<std::uint8_t> huge;
  for (int i = 0; i < 400; ++i) {
    huge.push_back(0x06);
    huge.push_back(0);
    huge.push_back(1);
  }
  EXPECT_FALSE(Multiaddr::from_bytes(huge));
}

}  // namespace
}  // namespace narvo::p2p
