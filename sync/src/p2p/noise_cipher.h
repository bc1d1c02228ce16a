// ChaChaPoly: the AEAD of the Noise channel, ChaCha20-Poly1305 as RFC 8439 defines it
// (32-byte key, 12-byte nonce, 16-byte tag after the ciphertext), on OpenSSL 3's EVP.
//
// Why OpenSSL: its ChaCha20 and Poly1305 are written for each vector unit of the
// processor (AVX2, AVX-512 where present) and pick the widest one at run time, where
// libsodium's ChaCha20-Poly1305 runs its portable code; sealing and opening are most of
// what a large transfer costs each side's core. The transfer benchmark measures both
// libraries in the same run (docs/benchmarks.md).
//
// One object holds one key and one EVP context set up with it: each message only sets the
// nonce, so no key schedule is rebuilt per message. The context is freed (and with it the
// key material OpenSSL copied) when the object goes; the caller wipes its own copy.
//
// Threading: an object is used by one thread at a time (it is one direction of one
// session); different objects are independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

struct evp_cipher_ctx_st;

namespace narvo::p2p::noise {

inline constexpr std::size_t kAeadKeyLength = 32;
inline constexpr std::size_t kAeadNonceLength = 12;
inline constexpr std::size_t kAeadTagLength = 16;

class ChaChaPoly {
 public:
  using Key = std::array<std::uint8_t, kAeadKeyLength>;
  using Nonce = std::array<std::uint8_t, kAeadNonceLength>;

  explicit ChaChaPoly(const Key& key);
  ~ChaChaPoly();
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  // Writes the ciphertext of `plaintext` (its size) and then the tag at `out`. `out` is
  // either plaintext.data() (in place) or does not overlap the plaintext. False only if the
  // library fails, which it does not for valid sizes.
  bool seal(const Nonce& nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
            std::uint8_t* out);

  // Writes the plaintext of `ciphertext` (which ends with its tag) at `out` and returns
  // true when the tag proves it. `out` is ciphertext.data() (in place) or does not overlap
  // it. On a forged message it returns false and the ciphertext.size() - 16 bytes at `out`
  // hold zeros, never unproven plaintext.
  bool open(const Nonce& nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
            std::uint8_t* out);

 private:
  evp_cipher_ctx_st* ctx_;  // an EVP_CIPHER_CTX holding the key
};

// The Noise nonce of message `n` of a direction: four zero bytes, then n little-endian.
inline ChaChaPoly::Nonce noise_nonce(std::uint64_t n) noexcept {
  ChaChaPoly::Nonce out{};
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

}  // namespace narvo::p2p::noise
