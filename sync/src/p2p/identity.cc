/*
 * Ed25519 key pairs and signatures through libsodium, with every entry point that makes a key pair
 * or verifies calling ensure_sodium first. A public key is encoded as its protobuf PublicKey form,
 * and that form is wrapped in an identity multihash to make a PeerId. Going the other way, parse
 * strips the text form (a bare base58btc multihash or a multibase CIDv1) down to multihash bytes,
 * and from_bytes checks and stores them. matches and public_key read the stored multihash back, by
 * hashing the key for sha2-256 ids and by decoding the embedded key for identity ids.
 */
#include "sync/src/p2p/identity.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "sync/src/p2p/multibase.h"
#include "sync/src/p2p/protobuf.h"
#include "sync/src/p2p/varint.h"

namespace narvo::p2p {
namespace {

constexpr std::uint64_t kMultihashIdentity = 0x00;
constexpr std::uint64_t kMultihashSha256 = 0x12;
constexpr std::uint64_t kCodecLibp2pKey = 0x72;

// std::call_once runs sodium_init exactly once even when threads race on the first call; on
// failure the process aborts, since no key operation can work without it.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      std::fprintf(stderr, "libsodium cannot be initialised\n");
      std::abort();
    }
  });
}

// Every peer id error is Errc::invalid_input with a "peer id: " prefix on the detail.
Error bad_peer_id(std::string what) { return make_error(Errc::invalid_input, "peer id: " + std::move(what)); }

}  // namespace

// ---- PublicKey

Result<PublicKey> PublicKey::decode_protobuf(std::span<const std::uint8_t> bytes) {
  protobuf::Reader reader(bytes);
  std::optional<std::uint64_t> type;
  std::optional<std::span<const std::uint8_t>> data;
  // An unknown field number or wire type rejects the whole message rather than being skipped; a
  // repeated Type or Data field keeps its last value.
  while (!reader.at_end()) {
    auto field = reader.next();
    if (!field) return unexpected(field.error());
    if (field->number == 1 && field->type == protobuf::WireType::Varint) {
      type = field->varint;
    } else if (field->number == 2 && field->type == protobuf::WireType::LengthDelimited) {
      data = field->bytes;
    } else {
      return unexpected(make_error(Errc::invalid_input, fmt::format("public key: unexpected field {}", field->number)));
    }
  }
  // Both fields are required, and they may arrive in either order.
  if (!type || !data) return unexpected(make_error(Errc::invalid_input, "public key: missing Type or Data"));
  if (*type != static_cast<std::uint64_t>(KeyType::Ed25519)) {
    return unexpected(make_error(Errc::unsupported, fmt::format("public key type {}", *type)));
  }
  if (data->size() != kEd25519PublicKeyLength) {
    return unexpected(make_error(Errc::invalid_input, fmt::format("Ed25519 public key of {} bytes", data->size())));
  }
  std::array<std::uint8_t, kEd25519PublicKeyLength> raw;
  std::memcpy(raw.data(), data->data(), raw.size());
  return PublicKey(raw);
}

std::vector<std::uint8_t> PublicKey::encode_protobuf() const {
  std::vector<std::uint8_t> out;
  // The 4 extra bytes are the header 08 01 12 20: two field tags, the type value and the 32-byte
  // length.
  out.reserve(4 + raw_.size());
  protobuf::append_varint_field(out, 1, static_cast<std::uint64_t>(KeyType::Ed25519));
  protobuf::append_bytes_field(out, 2, raw_);
  return out;
}

bool PublicKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  // A signature of the wrong length is refused before libsodium is called, because libsodium reads
  // a fixed 64 bytes from the pointer.
  if (signature.size() != kEd25519SignatureLength) return false;
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), raw_.data()) == 0;
}

// ---- Keypair

Keypair Keypair::generate() {
  ensure_sodium();
  std::array<std::uint8_t, 32> seed;
  // The seed is wiped once the pair is derived, so the secret survives only inside the returned
  // Keypair.
  randombytes_buf(seed.data(), seed.size());
  Keypair kp = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return kp;
}

Keypair Keypair::from_seed(const std::array<std::uint8_t, 32>& seed) {
  ensure_sodium();
  std::array<std::uint8_t, 64> secret;
  std::array<std::uint8_t, kEd25519PublicKeyLength> pub;
  // The 64-byte secret comes out as the seed followed by the public key.
  crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data());
  Keypair kp(secret, PublicKey::from_ed25519(pub));
  sodium_memzero(secret.data(), secret.size());
  return kp;
}

Keypair::Keypair(const Keypair& other) : secret_(other.secret_), public_(other.public_) {}

Keypair& Keypair::operator=(const Keypair& other) {
  secret_ = other.secret_;
  public_ = other.public_;
  return *this;
}

// Each copy wipes its own secret bytes when it is destroyed.
Keypair::~Keypair() { sodium_memzero(secret_.data(), secret_.size()); }

std::array<std::uint8_t, kEd25519SignatureLength> Keypair::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, kEd25519SignatureLength> sig;
  // Only generate and from_seed build a Keypair, and both call ensure_sodium, so libsodium is
  // already initialised whenever sign can run.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

// ---- PeerId

PeerId PeerId::from_public_key(const PublicKey& key) {
  const std::vector<std::uint8_t> encoded = key.encode_protobuf();
  std::vector<std::uint8_t> mh;
  mh.reserve(2 + encoded.size());
  // For an Ed25519 key the result is 38 bytes: 00 24 (the code, then length 36 as a one-byte
  // varint) followed by the 36 encoded bytes.
  append_uvarint(mh, kMultihashIdentity);
  append_uvarint(mh, encoded.size());
  mh.insert(mh.end(), encoded.begin(), encoded.end());
  return PeerId(std::move(mh));
}

Result<PeerId> PeerId::from_bytes(std::span<const std::uint8_t> multihash) {
  auto code = decode_uvarint(multihash);
  if (!code) return unexpected(bad_peer_id(code.error().detail));
  auto rest = multihash.subspan(code->length);
  auto len = decode_uvarint(rest);
  if (!len) return unexpected(bad_peer_id(len.error().detail));
  rest = rest.subspan(len->length);
  // The declared digest length must equal exactly the bytes that remain, so both trailing and
  // missing bytes are rejected.
  if (len->value != rest.size()) {
    return unexpected(bad_peer_id(fmt::format("digest length {} but {} bytes follow", len->value, rest.size())));
  }
  if (code->value == kMultihashIdentity) {
    if (rest.size() > kMaxIdentityDigest) return unexpected(bad_peer_id("identity digest longer than 42 bytes"));
  } else if (code->value == kMultihashSha256) {
    if (rest.size() != 32) return unexpected(bad_peer_id("sha2-256 digest not 32 bytes"));
  } else {
    return unexpected(bad_peer_id(fmt::format("multihash code {:#x} is neither identity nor sha2-256", code->value)));
  }
  // The stored bytes are the whole multihash, including its code and length prefix.
  return PeerId(std::vector<std::uint8_t>(multihash.begin(), multihash.end()));
}

Result<PeerId> PeerId::parse(std::string_view text) {
  if (text.empty()) return unexpected(bad_peer_id("empty text"));
  // The length is bounded before any decoding, which caps the work done on peer-supplied text.
  if (text.size() > kMaxTextLength) return unexpected(bad_peer_id("text too long"));
  // A bare multihash has no multibase prefix and is decoded in full: '1' starts identity ids and
  // "Qm" starts sha2-256 ids.
  if (text[0] == '1' || text.substr(0, 2) == "Qm") {
    auto bytes = base58btc_decode(text);
    if (!bytes) return unexpected(bad_peer_id("not base58btc"));
    return from_bytes(*bytes);
  }
  std::optional<std::vector<std::uint8_t>> cid;
  // The multibase prefix character is dropped before the rest is decoded.
  if (text[0] == 'b') {
    cid = base32_decode(text.substr(1));
  } else if (text[0] == 'z') {
    cid = base58btc_decode(text.substr(1));
  } else {
    return unexpected(bad_peer_id("neither a base58btc multihash nor a CID"));
  }
  if (!cid) return unexpected(bad_peer_id("bad multibase text"));
  std::span<const std::uint8_t> rest(*cid);
  auto version = decode_uvarint(rest);
  if (!version) return unexpected(bad_peer_id(version.error().detail));
  // A CID is read as version varint 1, then codec varint 0x72, then the multihash.
  if (version->value != 1) return unexpected(bad_peer_id("CID version is not 1"));
  rest = rest.subspan(version->length);
  auto codec = decode_uvarint(rest);
  if (!codec) return unexpected(bad_peer_id(codec.error().detail));
  if (codec->value != kCodecLibp2pKey) return unexpected(bad_peer_id("CID codec is not libp2p-key"));
  return from_bytes(rest.subspan(codec->length));
}

std::string PeerId::to_string() const { return base58btc_encode(bytes_); }

std::string PeerId::to_cid_string() const {
  std::vector<std::uint8_t> cid;
  // This writes the same layout that parse reads: 01 72 followed by the multihash, in base32 with
  // a 'b' prefix.
  append_uvarint(cid, 1);
  append_uvarint(cid, kCodecLibp2pKey);
  cid.insert(cid.end(), bytes_.begin(), bytes_.end());
  return "b" + base32_encode(cid);
}

std::optional<PublicKey> PeerId::public_key() const {
  // Identity multihash: 0x00, the length, then the encoded key itself.
  if (bytes_.size() < 2 || bytes_[0] != kMultihashIdentity) return std::nullopt;
  // Skipping exactly two bytes works because from_bytes caps identity digests at 42 bytes, so the
  // length always fits in a one-byte varint; a key that is not Ed25519 fails to decode and gives
  // nullopt.
  auto key = PublicKey::decode_protobuf(std::span<const std::uint8_t>(bytes_).subspan(2));
  if (!key) return std::nullopt;
  return *key;
}

bool PeerId::matches(const PublicKey& key) const {
  // A sha2-256 id is 0x12 0x20 followed by 32 digest bytes; the digest of the key's encoded form
  // is compared with the bytes after those two.
  if (!bytes_.empty() && bytes_[0] == kMultihashSha256) {
    const std::vector<std::uint8_t> encoded = key.encode_protobuf();
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256(digest.data(), encoded.data(), encoded.size());
    return bytes_.size() == 2 + digest.size() && std::memcmp(bytes_.data() + 2, digest.data(), digest.size()) == 0;
  }
  // Any other id is compared byte for byte with the identity id rebuilt from the key.
  return *this == from_public_key(key);
}

}  // namespace narvo::p2p

std::size_t std::hash<narvo::p2p::PeerId>::operator()(const narvo::p2p::PeerId& id) const noexcept {
  const auto& b = id.bytes();
  // The hash covers the raw multihash bytes, the same bytes that operator== compares, so equal ids
  // hash equally.
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
