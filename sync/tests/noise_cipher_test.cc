/*
 * Checks the ChaChaPoly AEAD wrapper against a worked example and against libsodium's
 * ChaCha20-Poly1305 IETF sealing, which serves as the reference throughout. One long-lived context
 * seals and opens messages of many sizes, with and without associated data, and with output either
 * written over the input or kept apart. Forged messages must be rejected with their output zeroed,
 * and the same context must still open a genuine message afterwards.
 */
#include "sync/src/p2p/noise_cipher.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "tests/support/hex.h"

namespace narvo::p2p::noise {
namespace {

using narvo::test::hex;
using Bytes = std::vector<std::uint8_t>;

// Builds a key whose bytes count up from first, wrapping modulo 256 through the uint8_t cast. For
// example, key_from(0x80) gives 0x80, 0x81 and so on across the key.
ChaChaPoly::Key key_from(std::uint8_t first) {
  ChaChaPoly::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

// libsodium's sealing of the same message, an implementation of its own.
Bytes sodium_seal(const ChaChaPoly::Key& key, const ChaChaPoly::Nonce& nonce, const Bytes& ad, const Bytes& plaintext) {
  // The result is the ciphertext followed by the tag, so the buffer is the plaintext size plus
  // kAeadTagLength.
  Bytes out(plaintext.size() + kAeadTagLength);
  unsigned long long len = 0;
  // The null argument is libsodium's unused secret-nonce parameter.
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                            nullptr, nonce.data(), key.data());
  return out;
}

TEST(ChaChaPoly, SealsTheAeadExampleOfItsDefinition) {
  // The worked AEAD example of RFC 8439 (section 2.8.2).
  const std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  const Bytes plaintext(text.begin(), text.end());
  const Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  const ChaChaPoly::Key key = key_from(0x80);
  const ChaChaPoly::Nonce nonce = {0x07, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const Bytes expected = hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
      "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");

  ChaChaPoly aead(key);
  Bytes sealed(expected.size());
  // seal writes the ciphertext and then the tag into sealed, which must already hold the plaintext
  // size plus the tag.
  ASSERT_TRUE(aead.seal(nonce, ad, plaintext, sealed.data()));
  EXPECT_EQ(sealed, expected);
  // Both the wrapper and libsodium must reproduce the example, so a mismatch shows which of the
  // two disagrees with it.
  EXPECT_EQ(sodium_seal(key, nonce, ad, plaintext), expected);

  Bytes opened(plaintext.size());
  // open takes the whole sealed message, tag included, and writes only plaintext-size bytes.
  ASSERT_TRUE(aead.open(nonce, ad, sealed, opened.data()));
  EXPECT_EQ(opened, plaintext);
}

TEST(ChaChaPoly, AgreesWithLibsodiumAtEverySizeBoundaryInPlaceOrNot) {
  // Sizes around the cipher's 64-byte blocks and Poly1305's 16-byte ones, the widths of
  // the vector code paths, and a whole Noise message.
  const std::vector<std::size_t> sizes = {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 255, 256, 257,
                                          511, 512, 513, 1023, 4096, 16383, 65519};
  const ChaChaPoly::Key key = key_from(3);
  ChaChaPoly aead(key);  // one context for every message, as a session uses it
  std::uint64_t n = 0;
  for (std::size_t size : sizes) {
    for (const Bytes& ad : {Bytes{}, hex("0001020304")}) {
      for (bool in_place : {false, true}) {
        SCOPED_TRACE(testing::Message() << "size " << size << ", ad " << ad.size() << ", in place " << in_place);
        Bytes plaintext(size);
        for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 31 + size);
        // The counter runs from 0 to 83 over 21 sizes, two associated-data choices and two modes,
        // so no nonce repeats under the shared key. The multiplier makes successive counters
        // differ in several bytes, not only the lowest.
        const ChaChaPoly::Nonce nonce = noise_nonce(n++ * 0x0102030405ull);
        const Bytes expected = sodium_seal(key, nonce, ad, plaintext);

        Bytes buf(plaintext);
        // The plaintext copy is grown to leave room for the tag that seal appends.
        buf.resize(size + kAeadTagLength);
        // In place, the input span is the first size bytes of buf itself, so seal reads and writes
        // the same memory. Otherwise it reads the separate plaintext vector.
        const std::span<const std::uint8_t> in = in_place ? std::span<const std::uint8_t>(buf.data(), size) : plaintext;
        ASSERT_TRUE(aead.seal(nonce, ad, in, buf.data()));
        ASSERT_EQ(buf, expected);

        Bytes opened(size);
        // In place, open decrypts over the ciphertext in buf.
        std::uint8_t* out = in_place ? buf.data() : opened.data();
        ASSERT_TRUE(aead.open(nonce, ad, buf, out));
        EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), out));
      }
    }
  }
}

TEST(ChaChaPoly, ForgedMessagesFailAndLeaveNoPlaintext) {
  const ChaChaPoly::Key key = key_from(9);
  const ChaChaPoly::Nonce nonce = noise_nonce(5);
  const Bytes ad = hex("aabb");
  const Bytes plaintext(300, 0x61);
  const Bytes sealed = sodium_seal(key, nonce, ad, plaintext);
  ChaChaPoly aead(key);

  struct Case {
    const char* what;
    std::size_t flip;  // byte of the sealed message flipped; npos: none
    ChaChaPoly::Nonce nonce;
    Bytes ad;
  };
  const std::vector<Case> cases = {
      {"first ciphertext byte", 0, nonce, ad},
      {"last ciphertext byte", plaintext.size() - 1, nonce, ad},
      {"tag byte", plaintext.size() + 7, nonce, ad},
      {"another nonce", std::string::npos, noise_nonce(6), ad},
      {"other associated data", std::string::npos, nonce, hex("aabc")},
      {"no associated data", std::string::npos, nonce, {}},
  };
  for (const auto& c : cases) {
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << ", in place " << in_place);
      Bytes msg = sealed;
      if (c.flip != std::string::npos) msg[c.flip] ^= 0x01;
      // Filling with 0xee lets the check below show that open cleared the output, not merely left
      // it untouched.
      Bytes out(plaintext.size(), 0xee);
      // In place, the rejected ciphertext itself is the output and must end up wiped.
      std::uint8_t* to = in_place ? msg.data() : out.data();
      EXPECT_FALSE(aead.open(c.nonce, c.ad, msg, to));
      EXPECT_TRUE(std::all_of(to, to + plaintext.size(), [](std::uint8_t b) { return b == 0; }));
    }
  }
  // The context is still good for the next, genuine message.
  Bytes out(plaintext.size());
  ASSERT_TRUE(aead.open(nonce, ad, sealed, out.data()));
  EXPECT_EQ(out, plaintext);
  // A message one byte shorter than a tag cannot carry a tag at all and must be refused.
  EXPECT_FALSE(aead.open(nonce, ad, Bytes(kAeadTagLength - 1), out.data()));
}

}  // namespace
}  // namespace narvo::p2p::noise
