// The libp2p Noise secure channel: "Noise_XX_25519_ChaChaPoly_SHA256" with an empty
// prologue, each side proving its peer identity by signing its static X25519 key
// ("noise-libp2p-static-key:" followed by the key) in the handshake payload.
//
//   -> e                      initiator, empty payload
//   <- e, ee, s, es           responder, payload: identity key, signature, extensions
//   -> s, se                  initiator, payload: identity key, signature, extensions
//
// Every handshake and transport message travels as a 2-byte big-endian length and at most
// 65535 bytes. Transport messages are ChaCha20-Poly1305 ciphertexts with a 16-byte tag, the
// nonce counting up from 0 in each direction; rekeying is not used. The AEAD is OpenSSL's
// (noise_cipher.h); libsodium gives the X25519, SHA-256 and randomness of the handshake.
//
// Layers: `Handshake` is the handshake state machine without any I/O (tests and fuzzers
// drive it directly); `handshake()` runs it over a ByteStream and returns a `NoiseSession`,
// the ByteStream of the decrypted traffic. Failures are error values (Errc::handshake_failed,
// peer_id_mismatch, decrypt_failed, protocol_violation, ...) logged at debug level with
// target "narvo_sync::network::noise"; nothing that a remote sends can crash the process,
// and a session's buffers have fixed sizes (kReadBufferSize for reading, one write batch
// for writing), whatever the remote sends.
//
// Secrets (static and ephemeral X25519 keys, chaining and cipher keys) are wiped from
// memory when the objects holding them are destroyed.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/src/p2p/byte_stream.h"
#include "sync/src/p2p/error.h"
#include "sync/src/p2p/identity.h"
#include "sync/src/p2p/noise_cipher.h"

namespace narvo::p2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kStaticKeySignaturePrefix = "noise-libp2p-static-key:";
inline constexpr std::size_t kMaxMessageLength = 65535;
inline constexpr std::size_t kTagLength = 16;
inline constexpr std::size_t kMaxPlaintextLength = kMaxMessageLength - kTagLength;
inline constexpr std::size_t kDhLength = 32;
inline constexpr std::size_t kHashLength = 32;

using Key = std::array<std::uint8_t, 32>;

// HKDF with HMAC-SHA256 (RFC 5869): extract with `salt`, expand with `info` to `length`
// bytes (at most 255 * 32).
std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info, std::size_t length);

// The NoiseExtensions message.
struct Extensions {
  std::vector<std::vector<std::uint8_t>> webtransport_certhashes;  // field 1
  std::vector<std::string> stream_muxers;                          // field 2

  friend bool operator==(const Extensions&, const Extensions&) = default;
};

// The NoiseHandshakePayload message.
struct HandshakePayload {
  std::vector<std::uint8_t> identity_key;  // field 1: an encoded PublicKey
  std::vector<std::uint8_t> identity_sig;  // field 2
  std::optional<Extensions> extensions;    // field 4

  std::vector<std::uint8_t> encode() const;
  // Unknown fields are skipped; wrong wire types and malformed bytes are errors.
  static Result<HandshakePayload> decode(std::span<const std::uint8_t> bytes);
};

// One direction's cipher: a key and the nonce of the next message. The key lives only in
// the AEAD's context (noise_cipher.h), which is freed, and its key material with it, when
// the cipher goes or is moved from.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key& key) : aead_(std::make_unique<ChaChaPoly>(key)) {}
  CipherState(CipherState&& other) noexcept
      : aead_(std::move(other.aead_)), nonce_(std::exchange(other.nonce_, 0)) {}
  CipherState& operator=(CipherState&& other) noexcept {
    aead_ = std::move(other.aead_);
    nonce_ = std::exchange(other.nonce_, 0);
    return *this;
  }

  bool has_key() const { return aead_ != nullptr; }
  std::uint64_t nonce() const { return nonce_; }
  // Without a key these pass the bytes through. Errc::nonce_exhausted once 2^64-1 is
  // reached; Errc::decrypt_failed when authentication fails (the nonce is not consumed).
  Result<std::vector<std::uint8_t>> encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext);
  Result<std::vector<std::uint8_t>> decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext);
  // Forms for the transport: encrypt appends the ciphertext to `out`; decrypt replaces
  // `out` with the plaintext.
  Result<void> encrypt(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
  Result<void> decrypt(std::span<const std::uint8_t> ciphertext, std::vector<std::uint8_t>& out);
  // Without copies: encrypt_to writes plaintext.size() + 16 bytes at `out`; decrypt_to
  // writes ciphertext.size() - 16 bytes at `out` and returns that count. `out` may be
  // exactly the input's first byte (in place) or a buffer not overlapping it. A message
  // that fails authentication leaves zeros at `out` (in place: its ciphertext is lost).
  Result<void> encrypt_to(std::span<const std::uint8_t> plaintext, std::uint8_t* out);
  Result<std::size_t> decrypt_to(std::span<const std::uint8_t> ciphertext, std::uint8_t* out);

 private:
  Result<void> seal(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext, std::uint8_t* out);
  Result<void> open(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext, std::uint8_t* out);

  std::unique_ptr<ChaChaPoly> aead_;  // null: no key yet
  std::uint64_t nonce_ = 0;
};

enum class Role { Initiator, Responder };

struct HandshakeOptions {
  // Sent in this side's identity payload (message 2 for a responder, 3 for an initiator).
  std::optional<Extensions> extensions;
  // Initiator: the handshake fails with Errc::peer_id_mismatch, before this side's
  // identity is sent, unless the responder proves this peer id.
  std::optional<PeerId> expected_remote;
  // Fixed X25519 secrets instead of fresh random ones (known-answer tests only).
  std::optional<Key> static_secret;
  std::optional<Key> ephemeral_secret;
  // Bytes sent in place of this side's identity payload (tests of the remote's checks).
  std::optional<std::vector<std::uint8_t>> payload_override;
};

// The XX handshake without I/O. The initiator calls write_message, read_message,
// write_message; the responder read_message, write_message, read_message. Any error ends
// the handshake: every later call fails too.
class Handshake {
 public:
  Handshake(Role role, const Keypair& identity, HandshakeOptions options = {});
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake();

  Role role() const { return role_; }
  // The next message of this side (without the 2-byte length).
  Result<std::vector<std::uint8_t>> write_message();
  // Takes the remote's next message (without the 2-byte length).
  Result<void> read_message(std::span<const std::uint8_t> message);
  bool complete() const { return step_ == 3 && !failed_; }
  // True when the next call is write_message (else read_message).
  bool writes_next() const;

  // After completion (or, for the remote's identity, once its payload was read).
  const std::optional<PeerId>& remote_peer() const { return remote_peer_; }
  const std::optional<Extensions>& remote_extensions() const { return remote_extensions_; }
  const std::array<std::uint8_t, kHashLength>& handshake_hash() const { return h_; }
  const Key& local_static_public() const { return s_pub_; }

  // The transport ciphers (send, receive) for this side; only once, after completion.
  std::pair<CipherState, CipherState> split();

 private:
  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key(std::span<const std::uint8_t> ikm);
  Result<std::vector<std::uint8_t>> encrypt_and_hash(std::span<const std::uint8_t> plaintext);
  Result<std::vector<std::uint8_t>> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);
  Result<void> dh_and_mix(const Key& secret, const Key& pub);
  std::vector<std::uint8_t> local_payload() const;
  Result<void> accept_payload(std::span<const std::uint8_t> payload);
  Error fail(Errc e, std::string detail);

  Role role_;
  Keypair identity_;
  HandshakeOptions options_;
  int step_ = 0;  // messages processed: 0..3
  bool failed_ = false;
  std::array<std::uint8_t, kHashLength> h_{};
  std::array<std::uint8_t, kHashLength> ck_{};
  CipherState cipher_;
  Key s_secret_{}, s_pub_{};
  Key e_secret_{}, e_pub_{};
  std::optional<Key> rs_, re_;
  std::optional<PeerId> remote_peer_;
  std::optional<Extensions> remote_extensions_;
};

// The secure channel over `inner`, after a completed handshake.
//
// Reads take from `inner` as many bytes as fit in a receive buffer that grows with use,
// up to kReadBufferSize (which holds at least one whole message), so one read of the
// layer below usually brings several messages while data flows, and an idle session
// holds a few KiB; each whole message is decrypted straight into the caller's buffer when
// its plaintext fits there, else in place in the receive buffer and handed out from there.
// Memory held for reading never grows past that buffer, whatever the remote sends.
//
// Writes split data into messages of at most 65519 plaintext bytes, encrypt them one after
// another into one send buffer and hand up to kWriteBatch bytes of plaintext to `inner` in
// one write. The send buffer of a large write (one batch) is kept for the writes that
// follow it, so a stream of answers encrypts into memory already touched; a small write
// after it, or release_buffers, gives it back. A message that fails authentication ends the session for reading
// (Errc::decrypt_failed, and every later read fails too); bytes decrypted before it are
// still delivered.
class NoiseSession final : public ByteStream {
 public:
  static constexpr std::size_t kReadBufferSize = 256 * 1024;
  // The receive buffer starts at this and grows while reads fill it (and to hold a whole
  // message); once drained after a read that brought little, it goes back to this size.
  static constexpr std::size_t kMinReadBuffer = 4 * 1024;
  // A write of at most this many bytes releases a larger send buffer when it ends.
  static constexpr std::size_t kKeepWriteBuffer = 16 * 1024;
  static constexpr std::size_t kWriteBatch = 4 * kMaxPlaintextLength;
  // The send buffer's size for a whole batch: its messages with their lengths and tags.
  static constexpr std::size_t kWriteBatchBytes = kWriteBatch + 4 * (2 + kTagLength);
  static_assert(kReadBufferSize >= 2 + kMaxMessageLength);

  NoiseSession(std::unique_ptr<ByteStream> inner, CipherState send, CipherState recv, PeerId remote_peer,
               std::optional<Extensions> remote_extensions);

  const PeerId& remote_peer() const { return remote_peer_; }
  const std::optional<Extensions>& remote_extensions() const { return remote_extensions_; }
  ByteStream& inner() { return *inner_; }

  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf, std::error_code& ec) override;
  asio::awaitable<void> write_all(std::span<const std::uint8_t> data, std::error_code& ec) override;
  asio::awaitable<void> close_write(std::error_code& ec) override;
  void reset() noexcept override;
  void release_buffers() noexcept override;

 private:
  std::unique_ptr<ByteStream> inner_;
  CipherState send_;
  CipherState recv_;
  PeerId remote_peer_;
  std::optional<Extensions> remote_extensions_;
  // Receive buffer (at most kReadBufferSize bytes): [rpos_, rend_) are received bytes not yet
  // decrypted; [ppos_, pend_), which lies before rpos_, is plaintext decrypted in place and
  // not yet read.
  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
  std::size_t ppos_ = 0, pend_ = 0;
  std::size_t last_read_ = 0, last_room_ = 1;  // bytes the last read brought, of the room it had
  // Outgoing messages of one write to `inner`: out_size_ bytes, not zeroed before use.
  std::unique_ptr<std::uint8_t[]> out_;
  std::size_t out_size_ = 0;
  bool writing_ = false;  // a write_all is outstanding (its buffer stays)
  std::error_code read_error_;             // sticky: the session is dead for reading
};

// Runs the handshake over `inner` (which it takes) in `role` and returns the session.
// On failure `inner` is dropped (closed). No timeout of its own: the caller bounds it.
asio::awaitable<Result<std::unique_ptr<NoiseSession>>> handshake(std::unique_ptr<ByteStream> inner, Role role,
                                                                 const Keypair& identity, HandshakeOptions options);
// The same with the default options (a plain function: g++ 12 mishandles default
// arguments of class type in calls of coroutines).
inline asio::awaitable<Result<std::unique_ptr<NoiseSession>>> handshake(std::unique_ptr<ByteStream> inner, Role role,
                                                                        const Keypair& identity) {
  return handshake(std::move(inner), role, identity, HandshakeOptions{});
}

}  // namespace narvo::p2p::noise
