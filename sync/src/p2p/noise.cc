/*
 * Runs the Noise XX handshake (-> e; <- e, ee, s, es; -> s, se) and the encrypted session that
 * follows it, using libsodium for X25519, SHA-256, HMAC and the cipher. The free function
 * handshake drives one Handshake over a ByteStream: it frames each message with a two-byte
 * big-endian length and calls write_message or read_message as writes_next says, then split turns
 * the chaining key into the send and receive CipherStates. Handshake keeps the transcript hash h_,
 * the chaining key ck_ and a cipher that mix_key rekeys after each Diffie-Hellman. Both sides fold
 * every token into h_ in the same order, so any difference makes a later decryption fail.
 * NoiseSession then wraps the inner stream, cutting writes into length-prefixed sealed messages
 * and decrypting reads through one reused buffer.
 */
#include "sync/src/p2p/noise.h"

#include <sodium.h>

#include <asio/error.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/src/log.h"
#include "sync/src/p2p/protobuf.h"
#include "sync/src/p2p/stream_io.h"

namespace narvo::p2p::noise {
namespace {

// Debug log target of every failure logged in this file.
constexpr const char* kLog = "narvo_sync::network::noise";
// Size of an encrypted static key on the wire: the X25519 public key plus the AEAD tag, since s is
// sealed once mix_key has run.
constexpr std::size_t kEncryptedKeyLength = kDhLength + kTagLength;

using Hash = std::array<std::uint8_t, kHashLength>;

// Called before any libsodium use (HKDF, Handshake construction), because libsodium must be
// initialised before its random and scalar functions are used; failure aborts the process.
void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; a key pair made earlier has called it
  // already in the daemon, but tests may start here.
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium cannot be initialised\n");
    std::abort();
  }
}

// HMAC-SHA256 of the concatenated parts, fed one by one so callers need not build a joined buffer;
// empty parts are skipped.
Hash hmac_sha256(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  static const std::uint8_t kNoKey = 0;
  crypto_auth_hmacsha256_state st;
  // An empty key still needs a valid pointer, so a one-byte static stands in with length 0.
  crypto_auth_hmacsha256_init(&st, key.empty() ? &kNoKey : key.data(), key.size());
  for (auto p : parts) {
    if (!p.empty()) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  }
  Hash out;
  crypto_auth_hmacsha256_final(&st, out.data());
  // The HMAC state holds key material, so it is wiped before it leaves the stack.
  sodium_memzero(&st, sizeof st);
  return out;
}

// Noise's HKDF: two outputs of HASHLEN bytes, chaining key as salt, no info.
std::pair<Hash, Hash> noise_hkdf2(const Hash& ck, std::span<const std::uint8_t> ikm) {
  // temp is the HKDF pseudo-random key with ck as salt; o1 = HMAC(temp, 0x01) and o2 = HMAC(temp,
  // o1 || 0x02), the two-output form used by MixKey and Split.
  Hash temp = hmac_sha256(ck, {ikm});
  const std::uint8_t one = 1, two = 2;
  Hash o1 = hmac_sha256(temp, {std::span<const std::uint8_t>(&one, 1)});
  Hash o2 = hmac_sha256(temp, {o1, std::span<const std::uint8_t>(&two, 1)});
  sodium_memzero(temp.data(), temp.size());
  return {o1, o2};
}

// Reads the extensions message and appends fields 1 (certificate hashes) and 2 (muxer names) to
// `into`; other field numbers are skipped. Starting from `into` lets a repeated field 4 add to
// what earlier occurrences gave.
Result<Extensions> decode_extensions(std::span<const std::uint8_t> bytes, Extensions into) {
  protobuf::Reader r(bytes);
  while (!r.at_end()) {
    auto f = r.next();
    if (!f) return unexpected(f.error());
    // A known field number with a non-bytes wire type is rejected outright, not skipped.
    if (f->number == 1 || f->number == 2) {
      if (f->type != protobuf::WireType::LengthDelimited) {
        return unexpected(make_error(Errc::invalid_input, fmt::format("noise extensions: field {} of the wrong type", f->number)));
      }
      if (f->number == 1) {
        into.webtransport_certhashes.emplace_back(f->bytes.begin(), f->bytes.end());
      } else {
        into.stream_muxers.emplace_back(f->bytes.begin(), f->bytes.end());
      }
    }
  }
  return into;
}

}  // namespace

// ---- HKDF

std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info, std::size_t length) {
  // General RFC 5869 HKDF with any salt and info, unlike noise_hkdf2.
  ensure_sodium();
  // The block counter is one byte, so at most 255 blocks can be made; longer requests are cut to
  // that length.
  length = std::min<std::size_t>(length, 255 * kHashLength);
  Hash prk = hmac_sha256(salt, {ikm});
  std::vector<std::uint8_t> out;
  out.reserve(length);
  Hash t{};
  std::size_t t_len = 0;
  // T(0) is empty (t_len 0), then each T(i) = HMAC(prk, T(i-1) || info || i). With 32-byte SHA-256
  // blocks, a length of 40 takes all 32 bytes of T(1) and the first 8 of T(2).
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    t = hmac_sha256(prk, {std::span<const std::uint8_t>(t.data(), t_len), info, std::span<const std::uint8_t>(&i, 1)});
    t_len = t.size();
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(std::min(t.size(), length - out.size())));
  }
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(t.data(), t.size());
  return out;
}

// ---- payload

std::vector<std::uint8_t> HandshakePayload::encode() const {
  // Fields 1 and 2 are always written, even when empty; the extensions go in as an embedded
  // message in field 4 only when present.
  std::vector<std::uint8_t> out;
  protobuf::append_bytes_field(out, 1, identity_key);
  protobuf::append_bytes_field(out, 2, identity_sig);
  if (extensions) {
    std::vector<std::uint8_t> ext;
    for (const auto& c : extensions->webtransport_certhashes) protobuf::append_bytes_field(ext, 1, c);
    for (const auto& m : extensions->stream_muxers) protobuf::append_string_field(ext, 2, m);
    protobuf::append_bytes_field(out, 4, ext);
  }
  return out;
}

// Unknown field numbers are skipped; when field 1 or 2 occurs more than once the last occurrence
// wins.
Result<HandshakePayload> HandshakePayload::decode(std::span<const std::uint8_t> bytes) {
  HandshakePayload p;
  protobuf::Reader r(bytes);
  while (!r.at_end()) {
    auto f = r.next();
    if (!f) return unexpected(f.error());
    if (f->number != 1 && f->number != 2 && f->number != 4) continue;
    if (f->type != protobuf::WireType::LengthDelimited) {
      return unexpected(make_error(Errc::invalid_input, fmt::format("noise payload: field {} of the wrong type", f->number)));
    }
    if (f->number == 1) {
      p.identity_key.assign(f->bytes.begin(), f->bytes.end());
    } else if (f->number == 2) {
      p.identity_sig.assign(f->bytes.begin(), f->bytes.end());
    } else {
      // Repeated occurrences of an embedded message merge.
      auto ext = decode_extensions(f->bytes, p.extensions.value_or(Extensions{}));
      if (!ext) return unexpected(ext.error());
      p.extensions = std::move(*ext);
    }
  }
  return p;
}

// ---- CipherState

Result<void> CipherState::seal(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                               std::uint8_t* out) {
  // The highest nonce value is never used: once the counter reaches it every seal fails with
  // nonce_exhausted instead of wrapping around.
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return unexpected(make_error(Errc::nonce_exhausted));
  if (!aead_->seal(noise_nonce(nonce_), ad, plaintext, out)) return unexpected(make_error(Errc::handshake_failed, "the cipher failed"));
  // The nonce advances only after a successful seal, so a failed call leaves the state unchanged.
  ++nonce_;
  return {};
}

Result<void> CipherState::open(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                               std::uint8_t* out) {
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return unexpected(make_error(Errc::nonce_exhausted));
  // Checked before calling the cipher so that ciphertext.size() - kTagLength in the callers cannot
  // underflow.
  if (ciphertext.size() < kTagLength) return unexpected(make_error(Errc::decrypt_failed, "message shorter than its tag"));
  if (!aead_->open(noise_nonce(nonce_), ad, ciphertext, out)) return unexpected(make_error(Errc::decrypt_failed));
  ++nonce_;
  return {};
}

// Appends to out; with a key the output is the plaintext plus one tag, without a key a plain copy.
Result<void> CipherState::encrypt(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + plaintext.size() + (has_key() ? kTagLength : 0));
  auto r = encrypt_to(plaintext, out.data() + at);
  // On failure out is shrunk back to its length on entry, so the caller never sees a half-written
  // message.
  if (!r) out.resize(at);
  return r;
}

// Replaces the contents of out; a keyless state, as before the first mix_key, passes the bytes
// through unchanged.
Result<void> CipherState::decrypt(std::span<const std::uint8_t> ciphertext, std::vector<std::uint8_t>& out) {
  if (!has_key()) {
    out.assign(ciphertext.begin(), ciphertext.end());
    return {};
  }
  // A ciphertext shorter than the tag sizes out to 0 and then fails in open before anything is
  // written.
  out.resize(ciphertext.size() >= kTagLength ? ciphertext.size() - kTagLength : 0);
  auto r = open({}, ciphertext, out.data());
  if (!r) {
    out.clear();
    return unexpected(r.error());
  }
  return {};
}

// out may equal plaintext.data(): memmove copes with that overlap, and the sealed form is
// tag-longer, so out needs plaintext.size() + kTagLength bytes when keyed.
Result<void> CipherState::encrypt_to(std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  if (!has_key()) {
    if (!plaintext.empty() && out != plaintext.data()) std::memmove(out, plaintext.data(), plaintext.size());
    return {};
  }
  return seal({}, plaintext, out);
}

// Returns the number of plaintext bytes written: the input size without a key, the input size
// minus the tag with one. NoiseSession relies on decrypting in place at out == ciphertext.data().
Result<std::size_t> CipherState::decrypt_to(std::span<const std::uint8_t> ciphertext, std::uint8_t* out) {
  if (!has_key()) {
    if (!ciphertext.empty() && out != ciphertext.data()) std::memmove(out, ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  if (auto r = open({}, ciphertext, out); !r) return unexpected(r.error());
  return ciphertext.size() - kTagLength;
}

// Used by the handshake with h_ as associated data, binding each sealed field to the transcript so
// far.
Result<std::vector<std::uint8_t>> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext) {
  if (!has_key()) return std::vector<std::uint8_t>(plaintext.begin(), plaintext.end());
  std::vector<std::uint8_t> out(plaintext.size() + kTagLength);
  if (auto r = seal(ad, plaintext, out.data()); !r) return unexpected(r.error());
  return out;
}

Result<std::vector<std::uint8_t>> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext) {
  if (!has_key()) return std::vector<std::uint8_t>(ciphertext.begin(), ciphertext.end());
  std::vector<std::uint8_t> out(ciphertext.size() >= kTagLength ? ciphertext.size() - kTagLength : 0);
  if (auto r = open(ad, ciphertext, out.data()); !r) return unexpected(r.error());
  return out;
}

// ---- Handshake

Handshake::Handshake(Role role, const Keypair& identity, HandshakeOptions options)
    : role_(role), identity_(identity), options_(std::move(options)) {
  // ensure_sodium must run before randombytes_buf and crypto_scalarmult_base below.
  ensure_sodium();
  // The protocol name is exactly HASHLEN bytes long, so h starts as the name itself.
  static_assert(kProtocolName.size() == kHashLength);
  std::memcpy(h_.data(), kProtocolName.data(), kHashLength);
  ck_ = h_;
  // Mixing an empty prologue still hashes h once, so both sides must do the same to agree on h.
  mix_hash({});  // the empty prologue
  if (options_.static_secret) {
    s_secret_ = *options_.static_secret;
  } else {
    // Without a given static secret a fresh random one is used; the option lets a caller fix it.
    randombytes_buf(s_secret_.data(), s_secret_.size());
  }
  crypto_scalarmult_base(s_pub_.data(), s_secret_.data());
}

// Secret scalars and the chaining key are wiped when the handshake goes away; split has already
// copied what the session needs.
Handshake::~Handshake() {
  sodium_memzero(s_secret_.data(), s_secret_.size());
  sodium_memzero(e_secret_.data(), e_secret_.size());
  sodium_memzero(ck_.data(), ck_.size());
}

bool Handshake::writes_next() const {
  // Initiator writes messages 1 and 3 (steps 0 and 2), the responder message 2 (step 1).
  return (role_ == Role::Initiator) == (step_ % 2 == 0);
}

// Sets failed_, so every later write_message or read_message is refused; the log shows the message
// number, step_ + 1.
Error Handshake::fail(Errc e, std::string detail) {
  failed_ = true;
  NARVO_LOG(Debug, kLog, "handshake failed at message {}: {}{}{}", step_ + 1, make_error_code(e).message(), detail.empty() ? "" : ": ",
            detail);
  return make_error(e, std::move(detail));
}

// h = SHA-256(h || data); with empty data, h = SHA-256(h).
void Handshake::mix_hash(std::span<const std::uint8_t> data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  if (!data.empty()) crypto_hash_sha256_update(&st, data.data(), data.size());
  crypto_hash_sha256_final(&st, h_.data());
}

// ck_ takes the first HKDF output and cipher_ is rebuilt from the second, so each DH result rekeys
// the handshake cipher.
void Handshake::mix_key(std::span<const std::uint8_t> ikm) {
  auto [ck, k] = noise_hkdf2(ck_, ikm);
  ck_ = ck;
  cipher_ = CipherState(k);
  sodium_memzero(ck.data(), ck.size());
  sodium_memzero(k.data(), k.size());
}

// The ciphertext is sealed with the current h_ as associated data and only then mixed into h_; the
// reader does the same in decrypt_and_hash, so both keep the same h.
Result<std::vector<std::uint8_t>> Handshake::encrypt_and_hash(std::span<const std::uint8_t> plaintext) {
  auto ct = cipher_.encrypt_with_ad(h_, plaintext);
  if (!ct) return ct;
  mix_hash(*ct);
  return ct;
}

Result<std::vector<std::uint8_t>> Handshake::decrypt_and_hash(std::span<const std::uint8_t> ciphertext) {
  auto pt = cipher_.decrypt_with_ad(h_, ciphertext);
  if (!pt) return pt;
  mix_hash(ciphertext);
  return pt;
}

// crypto_scalarmult returns non-zero when the result would be all zero; the handshake then fails
// instead of mixing in a value the remote could force.
Result<void> Handshake::dh_and_mix(const Key& secret, const Key& pub) {
  Key shared;
  // libsodium refuses a public key of small order (an all-zero result): the remote gets
  // no contributory key from us.
  if (crypto_scalarmult(shared.data(), secret.data(), pub.data()) != 0) {
    return unexpected(fail(Errc::handshake_failed, "remote key of small order"));
  }
  mix_key(shared);
  sodium_memzero(shared.data(), shared.size());
  return {};
}

// Signs the static-key prefix followed by this side's Noise static public key with the identity
// key, tying the identity to the session key; payload_override replaces the whole payload.
std::vector<std::uint8_t> Handshake::local_payload() const {
  if (options_.payload_override) return *options_.payload_override;
  std::vector<std::uint8_t> signed_data(kStaticKeySignaturePrefix.begin(), kStaticKeySignaturePrefix.end());
  signed_data.insert(signed_data.end(), s_pub_.begin(), s_pub_.end());
  const auto sig = identity_.sign(signed_data);
  HandshakePayload p;
  p.identity_key = identity_.public_key().encode_protobuf();
  p.identity_sig.assign(sig.begin(), sig.end());
  p.extensions = options_.extensions;
  return p.encode();
}

// Needs rs_ set already: read_message calls this only after decrypting the remote static key.
Result<void> Handshake::accept_payload(std::span<const std::uint8_t> bytes) {
  auto payload = HandshakePayload::decode(bytes);
  if (!payload) return unexpected(fail(Errc::handshake_failed, payload.error().message()));
  auto key = PublicKey::decode_protobuf(payload->identity_key);
  if (!key) return unexpected(fail(Errc::handshake_failed, "identity key: " + key.error().message()));
  std::vector<std::uint8_t> signed_data(kStaticKeySignaturePrefix.begin(), kStaticKeySignaturePrefix.end());
  signed_data.insert(signed_data.end(), rs_->begin(), rs_->end());
  // The signature must cover the static key just received, so a payload taken from another session
  // does not verify.
  if (!key->verify(signed_data, payload->identity_sig)) {
    return unexpected(fail(Errc::handshake_failed, "identity signature of the static key is invalid"));
  }
  PeerId remote = PeerId::from_public_key(*key);
  // Only the dialling side knows whom it expected; a responder accepts any identity that signed
  // correctly.
  if (role_ == Role::Initiator && options_.expected_remote && !options_.expected_remote->matches(*key)) {
    return unexpected(fail(Errc::peer_id_mismatch,
                                 fmt::format("dialled {}, remote is {}", options_.expected_remote->to_string(), remote.to_string())));
  }
  remote_peer_ = std::move(remote);
  remote_extensions_ = std::move(payload->extensions);
  return {};
}

// step_ counts the messages done (0 to 3); the initiator writes at steps 0 and 2, the responder at
// step 1.
Result<std::vector<std::uint8_t>> Handshake::write_message() {
  if (failed_) return unexpected(make_error(Errc::handshake_failed, "handshake already failed"));
  if (step_ == 3 || !writes_next()) return unexpected(fail(Errc::handshake_failed, "message out of turn"));
  std::vector<std::uint8_t> msg;
  auto put = [&](std::span<const std::uint8_t> plaintext) -> Result<void> {
    auto ct = encrypt_and_hash(plaintext);
    if (!ct) return unexpected(fail(Errc::handshake_failed, ct.error().message()));
    msg.insert(msg.end(), ct->begin(), ct->end());
    return {};
  };
  // Each writer's first message starts with a fresh ephemeral key, sent in clear and mixed into h.
  auto make_ephemeral = [&] {
    if (options_.ephemeral_secret) {
      e_secret_ = *options_.ephemeral_secret;
    } else {
      randombytes_buf(e_secret_.data(), e_secret_.size());
    }
    crypto_scalarmult_base(e_pub_.data(), e_secret_.data());
    msg.insert(msg.end(), e_pub_.begin(), e_pub_.end());
    mix_hash(e_pub_);
  };
  if (step_ == 0) {  // -> e
    make_ephemeral();
    // The payload of the first message is empty and still goes through encrypt_and_hash, which
    // mixes the empty ciphertext into h.
    if (auto r = put({}); !r) return unexpected(r.error());
  } else if (step_ == 1) {  // <- e, ee, s, es
    make_ephemeral();
    // ee, then s sealed under the key from ee, then es from the responder's side (its static with
    // the initiator's ephemeral).
    if (auto r = dh_and_mix(e_secret_, *re_); !r) return unexpected(r.error());
    if (auto r = put(s_pub_); !r) return unexpected(r.error());
    if (auto r = dh_and_mix(s_secret_, *re_); !r) return unexpected(r.error());
    if (auto r = put(local_payload()); !r) return unexpected(r.error());
  } else {  // -> s, se
    if (auto r = put(s_pub_); !r) return unexpected(r.error());
    // se from the initiator's side: its static secret with the responder's ephemeral.
    if (auto r = dh_and_mix(s_secret_, *re_); !r) return unexpected(r.error());
    if (auto r = put(local_payload()); !r) return unexpected(r.error());
  }
  // The size is checked only once all tokens are mixed, but a failure marks the handshake failed,
  // so the changed state is never used.
  if (msg.size() > kMaxMessageLength) return unexpected(fail(Errc::message_too_large, "handshake message over 65535 bytes"));
  // step_ advances only on success; any failure above returns before it.
  ++step_;
  return msg;
}

Result<void> Handshake::read_message(std::span<const std::uint8_t> message) {
  if (failed_) return unexpected(make_error(Errc::handshake_failed, "handshake already failed"));
  // A message is accepted only when it is the other side's turn.
  if (step_ == 3 || writes_next()) return unexpected(fail(Errc::handshake_failed, "message out of turn"));
  if (message.size() > kMaxMessageLength) return unexpected(fail(Errc::message_too_large, "handshake message over 65535 bytes"));
  // Takes the remote ephemeral off the front of message and mixes it into h, as the writer did
  // when sending it.
  auto take_ephemeral = [&] {
    Key re;
    std::memcpy(re.data(), message.data(), kDhLength);
    re_ = re;
    mix_hash(re);
    message = message.subspan(kDhLength);
  };
  auto decrypt = [&](std::span<const std::uint8_t> ct, const char* what) -> Result<std::vector<std::uint8_t>> {
    auto pt = decrypt_and_hash(ct);
    if (!pt) return unexpected(fail(Errc::handshake_failed, fmt::format("{} does not decrypt", what)));
    return pt;
  };
  // With no key yet, decrypt_and_hash only copies and hashes; the result is ignored.
  if (step_ == 0) {  // -> e (the payload is unauthenticated and not used)
    if (message.size() < kDhLength) return unexpected(fail(Errc::handshake_failed, "first message too short"));
    take_ephemeral();
    if (auto p = decrypt(message, "first payload"); !p) return unexpected(p.error());
  } else if (step_ == 1) {  // <- e, ee, s, es
    // Shortest second message: the ephemeral, the sealed static key and an empty sealed payload
    // (its tag alone).
    if (message.size() < kDhLength + kEncryptedKeyLength + kTagLength) {
      return unexpected(fail(Errc::handshake_failed, "second message too short"));
    }
    take_ephemeral();
    // The initiator mirrors the responder's ee and es: its ephemeral with their ephemeral, then
    // its ephemeral with their now-known static.
    if (auto r = dh_and_mix(e_secret_, *re_); !r) return unexpected(r.error());
    auto rs = decrypt(message.first(kEncryptedKeyLength), "responder static key");
    if (!rs) return unexpected(rs.error());
    Key k;
    std::memcpy(k.data(), rs->data(), kDhLength);
    rs_ = k;
    if (auto r = dh_and_mix(e_secret_, *rs_); !r) return unexpected(r.error());
    auto payload = decrypt(message.subspan(kEncryptedKeyLength), "responder payload");
    if (!payload) return unexpected(payload.error());
    if (auto r = accept_payload(*payload); !r) return r;
  } else {  // -> s, se
    // Shortest third message: the sealed static key and an empty sealed payload.
    if (message.size() < kEncryptedKeyLength + kTagLength) {
      return unexpected(fail(Errc::handshake_failed, "third message too short"));
    }
    auto rs = decrypt(message.first(kEncryptedKeyLength), "initiator static key");
    if (!rs) return unexpected(rs.error());
    Key k;
    std::memcpy(k.data(), rs->data(), kDhLength);
    rs_ = k;
    // se seen from the responder: its ephemeral secret with the initiator's static key.
    if (auto r = dh_and_mix(e_secret_, *rs_); !r) return unexpected(r.error());
    auto payload = decrypt(message.subspan(kEncryptedKeyLength), "initiator payload");
    if (!payload) return unexpected(payload.error());
    if (auto r = accept_payload(*payload); !r) return r;
  }
  ++step_;
  return {};
}

// Two keys from the final chaining key with empty input; the role decides which one sends.
std::pair<CipherState, CipherState> Handshake::split() {
  auto [k1, k2] = noise_hkdf2(ck_, {});
  CipherState c1(k1), c2(k2);
  sodium_memzero(k1.data(), k1.size());
  sodium_memzero(k2.data(), k2.size());
  // c1 carries initiator-to-responder messages, c2 the other direction.
  if (role_ == Role::Initiator) return {std::move(c1), std::move(c2)};
  return {std::move(c2), std::move(c1)};
}

// ---- NoiseSession

NoiseSession::NoiseSession(std::unique_ptr<ByteStream> inner, CipherState send, CipherState recv, PeerId remote_peer,
                           std::optional<Extensions> remote_extensions)
    : inner_(std::move(inner)),
      send_(std::move(send)),
      recv_(std::move(recv)),
      remote_peer_(std::move(remote_peer)),
      remote_extensions_(std::move(remote_extensions)) {}

// Received bytes sit in rbuf_ at [rpos_, rend_); a message whose plaintext did not fit the caller
// is decrypted in place and served from [ppos_, pend_) in later calls. An error is sticky in
// read_error_, and a clean end of stream shows as eof with 0 bytes.
asio::awaitable<std::size_t> NoiseSession::read_some(std::span<std::uint8_t> buf, std::error_code& ec) {
  ec.clear();
  if (rbuf_.empty()) rbuf_.resize(kMinReadBuffer);
  std::size_t got = 0;
  for (;;) {
    // Plaintext left over from a message that did not fit the caller's buffer goes first.
    if (ppos_ < pend_) {
      const std::size_t n = std::min(buf.size() - got, pend_ - ppos_);
      std::memcpy(buf.data() + got, rbuf_.data() + ppos_, n);
      ppos_ += n;
      got += n;
    }
    if (got == buf.size()) co_return got;
    if (read_error_) {
      // Bytes already copied are returned first; the sticky read_error_ makes the following call
      // fail.
      if (got > 0) co_return got;  // the error is reported by the next read
      ec = read_error_;
      co_return 0;
    }
    // Decrypt every whole message already received while the caller has room.
    const std::size_t have = rend_ - rpos_;
    if (have >= 2) {
      const std::uint8_t* h = rbuf_.data() + rpos_;
      // A two-byte big-endian length: header bytes 0x01 0x10 give 272, a message of 272 -
      // kTagLength plaintext bytes.
      const std::size_t len = static_cast<std::size_t>(h[0]) << 8 | h[1];
      if (len < kTagLength) {
        NARVO_LOG(Debug, kLog, "session with {}: message of {} bytes is shorter than its tag", remote_peer_.to_string(), len);
        read_error_ = make_error_code(Errc::protocol_violation);
        continue;
      }
      if (have >= 2 + len) {
        const std::span<const std::uint8_t> ct(rbuf_.data() + rpos_ + 2, len);
        const std::size_t plain = len - kTagLength;
        // A plaintext that fits the caller's remaining room is decrypted straight into it;
        // otherwise it is decrypted in place over its own ciphertext and kept as pending.
        const bool direct = plain <= buf.size() - got;
        std::uint8_t* to = direct ? buf.data() + got : rbuf_.data() + rpos_ + 2;
        auto r = recv_.decrypt_to(ct, to);
        if (!r) {
          NARVO_LOG(Debug, kLog, "session with {}: {}", remote_peer_.to_string(), r.error().message());
          read_error_ = r.error().code;
          continue;
        }
        if (direct) {
          got += plain;
        } else {
          // Pending plaintext starts where the ciphertext began, just after the length bytes.
          ppos_ = rpos_ + 2;
          pend_ = ppos_ + plain;
        }
        rpos_ += 2 + len;
        // Once everything received is used and nothing is pending, the buffer is reused from its
        // start.
        if (rpos_ == rend_ && ppos_ == pend_) rpos_ = rend_ = 0;
        continue;
      }
    }
    // Nothing more to decrypt: return what there is, else read more from below.
    if (got > 0) co_return got;
    // The move is safe only with no plaintext pending, since the pending bytes lie before rpos_
    // and would be overwritten.
    if (rpos_ > 0 && ppos_ == pend_ && (have <= 4096 || rbuf_.size() - rend_ < 2 + kMaxMessageLength)) {
      // No plaintext is pending here, so the unparsed tail can move to the front (when
      // that is cheap, or when the space behind it might not hold a whole message).
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, have);
      rpos_ = 0;
      rend_ = have;
      ppos_ = pend_ = 0;
    }
    if (rpos_ == rend_ && ppos_ == pend_) {
      rpos_ = rend_ = ppos_ = pend_ = 0;
      // A quiet session waits with a small buffer: a large one is let go once a read
      // brought in only a small part of it.
      if (rbuf_.size() > kMinReadBuffer && last_read_ < rbuf_.size() / 8) std::vector<std::uint8_t>(kMinReadBuffer).swap(rbuf_);
    }
    {
      // The buffer grows to hold the message being received whole, and while reads fill
      // all the room there was.
      const std::size_t pending = rend_ - rpos_;
      // Without a whole header at least one more byte is needed; with one, the end of the message
      // being received.
      std::size_t need = rend_ + 1;
      if (pending >= 2) {
        const std::uint8_t* h = rbuf_.data() + rpos_;
        need = rpos_ + 2 + (static_cast<std::size_t>(h[0]) << 8 | h[1]);
      }
      // Grows to max(need, twice the size), capped at kReadBufferSize; the second test grows it
      // after a read that filled all the room it was given.
      if (rbuf_.size() < kReadBufferSize && (need > rbuf_.size() || last_read_ == last_room_))
        rbuf_.resize(std::min(kReadBufferSize, std::max(need, 2 * rbuf_.size())));
    }
    last_room_ = rbuf_.size() - rend_;
    const std::size_t n = co_await inner_->read_some(std::span(rbuf_).subspan(rend_), ec);
    // last_read_ and last_room_ feed the growth and shrink decisions of the next call.
    last_read_ = n;
    if (ec) {
      // Cut in the middle of a message: nothing after it can be read. An end of stream
      // between messages is the clean end of the session.
      if (ec == asio::error::eof && rend_ > rpos_) ec = make_error_code(Errc::connection_closed);
      // A clean eof is not stored, so the next call asks the inner stream again.
      if (ec != asio::error::eof) read_error_ = ec;
      co_return 0;
    }
    rend_ += n;
  }
}

// Data is cut into batches of at most kWriteBatch bytes; each batch becomes messages of at most
// kMaxPlaintextLength plaintext bytes, each framed with a two-byte length and sealed in out_, and
// one inner write_all sends the batch.
asio::awaitable<void> NoiseSession::write_all(std::span<const std::uint8_t> data, std::error_code& ec) {
  ec.clear();
  const bool small = data.size() <= kKeepWriteBuffer;
  // writing_ keeps release_buffers from freeing out_ while the inner write is suspended with out_
  // in use.
  writing_ = true;
  while (!data.empty()) {
    const std::size_t batch = std::min(data.size(), kWriteBatch);
    const std::size_t messages = (batch + kMaxPlaintextLength - 1) / kMaxPlaintextLength;
    // Each message adds its length prefix and tag: a batch of kMaxPlaintextLength + 1 bytes is two
    // messages, so bytes = batch + 2 * (2 + kTagLength).
    const std::size_t bytes = batch + messages * (2 + kTagLength);
    // A small write gets a buffer of its size, a large one a whole batch, kept for the next.
    if (out_size_ < bytes) {
      out_size_ = small ? bytes : kWriteBatchBytes;
      out_ = std::make_unique_for_overwrite<std::uint8_t[]>(out_size_);
    }
    std::uint8_t* p = out_.get();
    for (std::size_t done = 0; done < batch;) {
      const std::size_t n = std::min(batch - done, kMaxPlaintextLength);
      const std::size_t len = n + kTagLength;
      p[0] = static_cast<std::uint8_t>(len >> 8);
      p[1] = static_cast<std::uint8_t>(len & 0xff);
      auto r = send_.encrypt_to(data.subspan(done, n), p + 2);
      if (!r) {
        ec = r.error().code;
        // An encryption failure, such as nonce exhaustion, ends the write with nothing of this
        // batch sent.
        writing_ = false;
        co_return;
      }
      p += 2 + len;
      done += n;
    }
    co_await inner_->write_all(std::span<const std::uint8_t>(out_.get(), bytes), ec);
    // On an inner write error ec stays set and the rest of data is not sent.
    if (ec) break;
    data = data.subspan(batch);
  }
  writing_ = false;
  // Traffic that has turned small keeps no large send buffer.
  if (small && out_size_ > kKeepWriteBuffer) release_buffers();
}

void NoiseSession::release_buffers() noexcept {
  // Does nothing while a write is in progress; the buffer is made again on the next write.
  if (writing_) return;
  out_.reset();
  out_size_ = 0;
}

// Closing and resetting go straight to the inner stream; nothing is buffered on the write side to
// flush.
asio::awaitable<void> NoiseSession::close_write(std::error_code& ec) { co_await inner_->close_write(ec); }

void NoiseSession::reset() noexcept { inner_->reset(); }

// ---- the handshake over a stream

asio::awaitable<Result<std::unique_ptr<NoiseSession>>> handshake(std::unique_ptr<ByteStream> inner, Role role,
                                                                 const Keypair& identity, HandshakeOptions options) {
  // The Handshake lives only for this call; its destructor wipes the secrets once split has
  // produced the session ciphers.
  Handshake hs(role, identity, std::move(options));
  std::vector<std::uint8_t> buf;
  auto stream_failed = [&](std::error_code ec, const char* what) {
    // An end of stream during the handshake is reported as connection_closed, since no session
    // exists yet.
    if (ec == asio::error::eof) ec = make_error_code(Errc::connection_closed);
    NARVO_LOG(Debug, kLog, "handshake failed while {}: {}", what, ec.message());
    return make_error(ec, fmt::format("noise handshake: {}", what));
  };
  while (!hs.complete()) {
    std::error_code ec;
    if (hs.writes_next()) {
      auto msg = hs.write_message();
      if (!msg) co_return unexpected(msg.error());
      buf.clear();
      // Each handshake message goes out as a two-byte big-endian length followed by the message.
      buf.push_back(static_cast<std::uint8_t>(msg->size() >> 8));
      buf.push_back(static_cast<std::uint8_t>(msg->size() & 0xff));
      buf.insert(buf.end(), msg->begin(), msg->end());
      co_await inner->write_all(buf, ec);
      if (ec) co_return unexpected(stream_failed(ec, "sending a handshake message"));
    } else {
      std::uint8_t header[2];
      co_await read_exact(*inner, header, ec);
      if (ec) co_return unexpected(stream_failed(ec, "reading a handshake message"));
      // The header allows up to 65535 bytes; Handshake::read_message applies kMaxMessageLength to
      // the result.
      buf.resize(static_cast<std::size_t>(header[0]) << 8 | header[1]);
      co_await read_exact(*inner, buf, ec);
      if (ec) co_return unexpected(stream_failed(ec, "reading a handshake message"));
      if (auto r = hs.read_message(buf); !r) co_return unexpected(r.error());
    }
  }
  // The inner stream moves into the session, so reads after this point go through its decryption.
  auto [send, recv] = hs.split();
  // remote_peer was set by accept_payload when the peer's payload was accepted.
  co_return std::make_unique<NoiseSession>(std::move(inner), std::move(send), std::move(recv), *hs.remote_peer(),
                                           hs.remote_extensions());
}

}  // namespace narvo::p2p::noise
