/*
 * Checks peer identities against fixed values. An Ed25519 key made from a known seed must encode,
 * turn into a peer id and print exactly as the published vectors give, and signatures must fail on
 * any change. Malformed keys, peer-id texts and multihashes must be refused with the right error.
 * The base58btc and base32 codecs under the text forms are checked last, and no test depends on
 * another.
 */
#include "sync/src/p2p/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "sync/src/p2p/multibase.h"
#include "tests/support/hex.h"

namespace narvo::p2p {
namespace {

using narvo::test::hex;

// Turns hex text into the fixed-size array that APIs such as from_seed take; any bytes past the
// decoded input stay zero.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
  auto v = hex(h);
  std::array<std::uint8_t, N> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// The published Ed25519 key test vector: the private key's seed and the encoded public key.
constexpr std::string_view kSeed = "7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d";
constexpr std::string_view kEncodedPublic = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

// Checks the round trip both ways: the key from the seed encodes to the published bytes, and
// decoding those bytes gives back an equal key.
TEST(Identity, KnownKeyEncodesAsPublished) {
  const Keypair kp = Keypair::from_seed(arr<32>(kSeed));
  EXPECT_EQ(kp.public_key().encode_protobuf(), hex(kEncodedPublic));
  auto decoded = PublicKey::decode_protobuf(hex(kEncodedPublic));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, kp.public_key());
}

TEST(Identity, PeerIdOfEd25519KeyIsIdentityMultihash) {
  const Keypair kp = Keypair::from_seed(arr<32>(kSeed));
  const PeerId id = PeerId::from_public_key(kp.public_key());
  // This is an identity multihash: code 0x00, then the digest length, then the digest. Here the
  // length is 36, the byte count of the encoded key (72 hex digits), so the id holds the whole
  // key.
  std::vector<std::uint8_t> expected = {0x00, 36};
  auto enc = hex(kEncodedPublic);
  expected.insert(expected.end(), enc.begin(), enc.end());
  EXPECT_EQ(id.bytes(), expected);
  EXPECT_EQ(id.to_string(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  EXPECT_EQ(id.to_cid_string(), "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6");
  // Because the key sits inside the id, it can be read back out, and that is what lets matches
  // tell this key from a fresh one.
  ASSERT_TRUE(id.public_key().has_value());
  EXPECT_EQ(*id.public_key(), kp.public_key());
  EXPECT_TRUE(id.matches(kp.public_key()));
  EXPECT_FALSE(id.matches(Keypair::generate().public_key()));
}

TEST(Identity, SignAndVerify) {
  const Keypair kp = Keypair::generate();
  const std::string msg = "noise-libp2p-static-key:0123456789abcdef0123456789abcdef";
  const std::span<const std::uint8_t> m(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size());
  auto sig = kp.sign(m);
  EXPECT_TRUE(kp.public_key().verify(m, sig));
  // A signature must fail in three ways: with one bit flipped at byte 10, under another signer's
  // key, and when cut to 63 of Ed25519's 64 bytes.
  auto bad = sig;
  bad[10] ^= 1;
  EXPECT_FALSE(kp.public_key().verify(m, bad));
  EXPECT_FALSE(Keypair::generate().public_key().verify(m, sig));
  EXPECT_FALSE(kp.public_key().verify(m, std::span<const std::uint8_t>(sig).first(63)));
}

// Relies on generate drawing fresh randomness; equal ids would mean two calls gave the same key.
TEST(Identity, FreshKeypairsDiffer) {
  EXPECT_NE(PeerId::from_public_key(Keypair::generate().public_key()),
            PeerId::from_public_key(Keypair::generate().public_key()));
}

TEST(Identity, PublicKeyDecodeRejects) {
  struct Case {
    const char* name;
    std::string hex;
    Errc errc;
  };
  // Malformed encodings give invalid_input. Well-formed keys of a type the code does not handle,
  // here RSA and secp256k1, give unsupported instead, so callers can tell the two apart.
  const std::vector<Case> cases = {
      {"empty", "", Errc::invalid_input},
      {"no data", "0801", Errc::invalid_input},
      {"no type", "12201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e", Errc::invalid_input},
      {"rsa", "080012201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e", Errc::unsupported},
      {"secp256k1", "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99", Errc::unsupported},
      {"short key", "0801121f1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce2", Errc::invalid_input},
      {"truncated", "080112201ed1e8", Errc::invalid_input},
      {"extra field", "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e1801", Errc::invalid_input},
      {"group wire type", "0b", Errc::invalid_input},
      {"endless varint", "08ffffffffffffffffffff01", Errc::invalid_input},
  };
  for (const auto& c : cases) {
    auto r = PublicKey::decode_protobuf(hex(c.hex));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, make_error_code(c.errc)) << c.name << ": " << r.error().message();
  }
}

TEST(PeerIdText, ParsesAndPrintsPublishedForms) {
  for (const char* text : {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
                           "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"}) {
    auto id = PeerId::parse(text);
    ASSERT_TRUE(id) << text << ": " << id.error().message();
    EXPECT_EQ(id->to_string(), text);
    // The CID form names the same peer.
    auto again = PeerId::parse(id->to_cid_string());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *id);
  }
  auto ed = PeerId::parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(ed);
  // The 12D3KooW form embeds the key, so the key comes back; the Qm form holds only a digest, so
  // no key can be recovered from it.
  EXPECT_TRUE(ed->public_key().has_value());
  auto rsa = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(rsa);
  EXPECT_FALSE(rsa->public_key().has_value());

  auto cid = PeerId::parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(cid) << cid.error().message();
  EXPECT_EQ(cid->to_cid_string(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  EXPECT_EQ(cid->to_string().rfind("Qm", 0), 0u);
}

TEST(PeerIdText, RejectsMalformed) {
  const std::vector<std::string> bad = {
      "",
      "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S",    // truncated digest
      "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SAA",  // digest too long for its length
      "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU50A",   // '0' is not base58
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",          // short sha2-256
      "xyz",
      "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqx1",  // '1' not base32
      "bafybeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",  // dag-pb codec, not libp2p-key
      "1",
      std::string(200, '1'),
  };
  for (const auto& t : bad) {
    auto r = PeerId::parse(t);
    EXPECT_FALSE(r) << "accepted '" << t << "'";
  }
  // An identity multihash may hold at most 42 bytes.
  std::vector<std::uint8_t> big = {0x00, 43};
  // The length stays consistent (2 header bytes plus 43), so the only reason to refuse it is the
  // 42-byte cap on identity digests.
  big.resize(45, 7);
  EXPECT_FALSE(PeerId::from_bytes(big));
  // Here the length byte 0x20 matches the 32 digest bytes, so only the unknown hash code can cause
  // the refusal.
  std::vector<std::uint8_t> unknown_hash = {0x13, 0x20};
  unknown_hash.resize(34, 1);
  EXPECT_FALSE(PeerId::from_bytes(unknown_hash));
}

TEST(PeerIdValue, ComparesAndHashesByBytes) {
  auto a = PeerId::parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  auto b = PeerId::parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  auto c = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  std::unordered_set<PeerId> set{*a, *b, *c};
  // a and b parse from the same text, so the set keeps one of them and holds two entries.
  EXPECT_EQ(set.size(), 2u);
}

TEST(Multibase, Base58AndBase32RoundTrip) {
  EXPECT_EQ(base58btc_encode(std::vector<std::uint8_t>{}), "");
  // Each leading zero byte becomes one '1', so {0,0,1} is "11" followed by the digit for 1, and
  // ten zero bytes give ten '1's.
  EXPECT_EQ(base58btc_encode(std::vector<std::uint8_t>{0, 0, 1}), "112");
  EXPECT_EQ(base58btc_encode(hex("00000000000000000000")), "1111111111");
  // "Hello World!" in base58btc and base32 as the multibase test vectors give them.
  const std::string hello = "Hello World!";
  const std::vector<std::uint8_t> hb(hello.begin(), hello.end());
  EXPECT_EQ(base58btc_encode(hb), "2NEpo7TZRRrLZSi2U");
  EXPECT_EQ(base32_encode(hb), "jbswy3dpeblw64tmmqqq");
  EXPECT_EQ(base58btc_decode("2NEpo7TZRRrLZSi2U"), hb);
  EXPECT_EQ(base32_decode("jbswy3dpeblw64tmmqqq"), hb);
  // Base32 decoding ignores case. Changing the last character leaves bits set past the final whole
  // byte, and that must be refused.
  EXPECT_EQ(base32_decode("JBSWY3DPEBLW64TMMQQQ"), hb);
  EXPECT_FALSE(base32_decode("jbswy3dpeblw64tmmqqr"));  // non-zero trailing bits
  EXPECT_FALSE(base58btc_decode("0OIl"));
}

}  // namespace
}  // namespace narvo::p2p
