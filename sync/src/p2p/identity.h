// Peer identities: Ed25519 key pairs, the protobuf `PublicKey` form of a public key, and
// the peer id (the multihash of that form) with its text forms.
//
// All types here are plain values, safe to copy and to use from any thread; `Keypair`
// keeps its secret key in memory that is wiped when the key pair is destroyed.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/src/p2p/error.h"

namespace narvo::p2p {

// The key types of the `PublicKey` message; only Ed25519 is spoken here.
enum class KeyType : std::uint32_t { Rsa = 0, Ed25519 = 1, Secp256k1 = 2, Ecdsa = 3 };

inline constexpr std::size_t kEd25519PublicKeyLength = 32;
inline constexpr std::size_t kEd25519SignatureLength = 64;

class PublicKey {
 public:
  static PublicKey from_ed25519(const std::array<std::uint8_t, kEd25519PublicKeyLength>& raw) { return PublicKey(raw); }
  // Decodes a protobuf `PublicKey` (Type = 1, Data = 32 bytes). Other key types are
  // reported as Errc::unsupported, malformed messages as Errc::invalid_input.
  static Result<PublicKey> decode_protobuf(std::span<const std::uint8_t> bytes);

  // The canonical protobuf form: 08 01 12 20 followed by the 32 key bytes.
  std::vector<std::uint8_t> encode_protobuf() const;
  const std::array<std::uint8_t, kEd25519PublicKeyLength>& raw() const { return raw_; }

  // True when `signature` is a valid Ed25519 signature of `message` by this key.
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  explicit PublicKey(const std::array<std::uint8_t, kEd25519PublicKeyLength>& raw) : raw_(raw) {}
  std::array<std::uint8_t, kEd25519PublicKeyLength> raw_;
};

// An Ed25519 key pair. Copies carry the secret; each copy wipes its own on destruction.
class Keypair {
 public:
  // A fresh key pair from the operating system's random source (libsodium must be
  // initialised; the first call initialises it).
  static Keypair generate();
  // The key pair whose secret seed is `seed` (deterministic; for tests and known answers).
  static Keypair from_seed(const std::array<std::uint8_t, 32>& seed);

  Keypair(const Keypair& other);
  Keypair& operator=(const Keypair& other);
  ~Keypair();

  const PublicKey& public_key() const { return public_; }
  std::array<std::uint8_t, kEd25519SignatureLength> sign(std::span<const std::uint8_t> message) const;

 private:
  Keypair(const std::array<std::uint8_t, 64>& secret, const PublicKey& pub) : secret_(secret), public_(pub) {}
  std::array<std::uint8_t, 64> secret_;  // libsodium's form: seed followed by public key
  PublicKey public_;
};

// A peer id: the multihash of a peer's encoded public key. Keys of at most 42 encoded
// bytes (Ed25519: 36) use the identity multihash, larger keys sha2-256. Compared, ordered
// and hashed by its bytes.
class PeerId {
 public:
  static constexpr std::size_t kMaxIdentityDigest = 42;
  static constexpr std::size_t kMaxTextLength = 128;

  static PeerId from_public_key(const PublicKey& key);
  // From the binary multihash: identity (code 0x00, digest of at most 42 bytes) or
  // sha2-256 (code 0x12, 32 bytes); anything else is Errc::invalid_input.
  static Result<PeerId> from_bytes(std::span<const std::uint8_t> multihash);
  // From text: a bare base58btc multihash ("12D3KooW...", "Qm..."), or a CIDv1 with the
  // libp2p-key codec (0x72) in multibase base32 ('b') or base58btc ('z').
  static Result<PeerId> parse(std::string_view text);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // The base58btc text form.
  std::string to_string() const;
  // The CIDv1 text form in base32 ("bafz...").
  std::string to_cid_string() const;
  // The public key, when the id embeds it (identity multihash of an Ed25519 key).
  std::optional<PublicKey> public_key() const;
  // True when this id is the id of `key`.
  bool matches(const PublicKey& key) const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) { return a.bytes_ <=> b.bytes_; }

 private:
  explicit PeerId(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<std::uint8_t> bytes_;
};

}  // namespace narvo::p2p

template <>
struct std::hash<narvo::p2p::PeerId> {
  std::size_t operator()(const narvo::p2p::PeerId& id) const noexcept;
};
