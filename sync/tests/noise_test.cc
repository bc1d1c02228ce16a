/*
 * Tests the Noise layer from its primitives up. It covers HKDF-SHA256 against known vectors,
 * CipherState's nonce layout and in-order decryption, the HandshakePayload protobuf codec, the
 * three-message handshake state machine, and NoiseSession over an in-memory pipe. The run helper
 * alternates writer and reader between initiator and responder, and a callback may alter each
 * message in transit, which the tamper tests use on every byte. Stream tests spawn two coroutines
 * on one io_context, each calling handshake on its end of make_memory_pipe before writing or
 * reading. io.run returns once both have finished.
 */
#include "sync/src/p2p/noise.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "sync/src/p2p/memory_stream.h"
#include "sync/src/p2p/protobuf.h"
#include "tests/support/hex.h"

namespace narvo::p2p::noise {
namespace {

using narvo::test::hex;

// Gives the bytes from up to to - 1, since to is exclusive. For example, range(0xb0, 0x100) yields
// 0xb0 through 0xff, 80 bytes.
std::vector<std::uint8_t> range(int from, int to) {
  std::vector<std::uint8_t> v;
  for (int i = from; i < to; ++i) v.push_back(static_cast<std::uint8_t>(i));
  return v;
}

TEST(Hkdf, Rfc5869Sha256TestCases) {
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    std::size_t length;
    std::string okm;
  };
  const std::vector<Case> cases = {
      {std::vector<std::uint8_t>(22, 0x0b), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::vector<std::uint8_t>(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // hkdf_sha256 takes the salt before the input key, the reverse of Case's field order. The third
  // case checks an empty salt and empty info.
  for (const auto& c : cases) EXPECT_EQ(hkdf_sha256(c.salt, c.ikm, c.info, c.length), hex(c.okm));
}

TEST(CipherState, NonceIsFourZeroBytesThenLittleEndianCounter) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  CipherState c(key);
  const std::vector<std::uint8_t> msg = {'h', 'e', 'l', 'l', 'o'};
  std::vector<std::uint8_t> first, second;
  ASSERT_TRUE(c.encrypt(msg, first));
  // Two encryptions advance the counter to 2, so second was sealed under nonce 1.
  ASSERT_TRUE(c.encrypt(msg, second));
  EXPECT_EQ(c.nonce(), 2u);
  // The same with libsodium directly and the nonce laid out by hand: n = 1.
  std::uint8_t nonce[12] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  // The expected result is the 5-byte message followed by its 16-byte tag.
  std::vector<std::uint8_t> expected(msg.size() + 16);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(expected.data(), &len, msg.data(), msg.size(), nullptr, 0, nullptr, nonce, key.data());
  EXPECT_EQ(second, expected);
  EXPECT_NE(first, second);

  CipherState r(key);
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(r.decrypt(second, out));  // out of order: nonce 0 expected
  EXPECT_EQ(r.nonce(), 0u);              // a failed decryption does not use the nonce
  ASSERT_TRUE(r.decrypt(first, out));
  EXPECT_EQ(out, msg);
  ASSERT_TRUE(r.decrypt(second, out));
  EXPECT_EQ(out, msg);
  // Fifteen bytes is below the 16-byte tag length, so decrypt must fail before any decryption is
  // tried.
  std::vector<std::uint8_t> short_msg(15);
  EXPECT_FALSE(r.decrypt(short_msg, out));
}

TEST(HandshakePayloadCodec, RoundTripAndSkipsUnknownFields) {
  HandshakePayload p;
  p.identity_key = {1, 2, 3};
  p.identity_sig = std::vector<std::uint8_t>(64, 9);
  // Extensions is built from a list of byte strings and a list of strings, both checked after the
  // round trip.
  p.extensions = Extensions{{{0xaa}}, {"/yamux/1.0.0"}};
  auto bytes = p.encode();
  // These fields are appended after the encoded ones, so decode must walk past them to reach the
  // end.
  protobuf::append_varint_field(bytes, 3, 77);      // unknown varint field
  protobuf::append_bytes_field(bytes, 9, p.identity_key);  // unknown bytes field
  auto d = HandshakePayload::decode(bytes);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->identity_key, p.identity_key);
  EXPECT_EQ(d->identity_sig, p.identity_sig);
  EXPECT_EQ(d->extensions, p.extensions);
  // Without extensions there is no field 4 at all.
  HandshakePayload q;
  EXPECT_FALSE(HandshakePayload::decode(q.encode())->extensions.has_value());
  // Each of these short encodings must be refused rather than decoded.
  for (const char* bad : {"08", "0801", "0a05aa", "2001", "0f", "22020801ff"}) {
    EXPECT_FALSE(HandshakePayload::decode(hex(bad))) << bad;
  }
}

// Drives two state machines against each other. `tamper(i, msg)` may change message i
// (0, 1, 2) in transit.
struct Exchange {
  // Holds the first failure from either side. The run stops at that point.
  std::optional<Error> error;
  bool initiator_done = false, responder_done = false;
  // Records each message after tampering, so the sizes seen are those actually sent.
  std::vector<std::vector<std::uint8_t>> messages;
};

template <class Tamper>
Exchange run(Handshake& init, Handshake& resp, Tamper tamper) {
  Exchange ex;
  Handshake* sides[2] = {&init, &resp};
  // Message 0 goes from the initiator, 1 from the responder and 2 from the initiator again.
  for (int i = 0; i < 3; ++i) {
    Handshake& writer = *sides[i % 2];
    Handshake& reader = *sides[1 - i % 2];
    auto msg = writer.write_message();
    // A write failure ends the run before tamper is called or anything is recorded.
    if (!msg) {
      ex.error = msg.error();
      break;
    }
    // Tampering happens after the write and before the read, so only the reader sees the altered
    // bytes.
    tamper(i, *msg);
    ex.messages.push_back(*msg);
    if (auto r = reader.read_message(*msg); !r) {
      ex.error = r.error();
      break;
    }
  }
  // Completion is read even after an early break, so tests can check that neither side, or only
  // one, finished.
  ex.initiator_done = init.complete();
  ex.responder_done = resp.complete();
  return ex;
}

Exchange run(Handshake& init, Handshake& resp) {
  // Uses a tamper callback that leaves every message unchanged.
  return run(init, resp, [](int, std::vector<std::uint8_t>&) {});
}

TEST(NoiseHandshake, CompletesAndAuthenticatesBothSides) {
  const Keypair a = Keypair::generate(), b = Keypair::generate();
  HandshakeOptions ao, bo;
  ao.extensions = Extensions{{}, {"/yamux/1.0.0"}};
  // The initiator dials b's peer id and checks that the responder proves exactly that identity.
  ao.expected_remote = PeerId::from_public_key(b.public_key());
  bo.extensions = Extensions{{{1, 2, 3}}, {"/yamux/1.0.0", "/mplex/6.7.0"}};
  Handshake init(Role::Initiator, a, ao), resp(Role::Responder, b, bo);
  auto ex = run(init, resp);
  ASSERT_FALSE(ex.error) << ex.error->message();
  ASSERT_TRUE(ex.initiator_done && ex.responder_done);
  EXPECT_EQ(ex.messages[0].size(), 32u);  // e, empty payload
  EXPECT_EQ(*init.remote_peer(), PeerId::from_public_key(b.public_key()));
  EXPECT_EQ(*resp.remote_peer(), PeerId::from_public_key(a.public_key()));
  EXPECT_EQ(init.remote_extensions(), bo.extensions);
  EXPECT_EQ(resp.remote_extensions(), ao.extensions);
  // Both sides must derive the same transcript hash from the same three messages.
  EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());

  // split yields a send and a receive CipherState per side; a_send pairs with b_recv, and b_send
  // with a_recv.
  auto [a_send, a_recv] = init.split();
  auto [b_send, b_recv] = resp.split();
  std::vector<std::uint8_t> ct, pt;
  const std::vector<std::uint8_t> msg = {1, 2, 3, 4};
  ASSERT_TRUE(a_send.encrypt(msg, ct));
  ASSERT_TRUE(b_recv.decrypt(ct, pt));
  EXPECT_EQ(pt, msg);
  ct.clear();
  ASSERT_TRUE(b_send.encrypt(msg, ct));
  EXPECT_FALSE(b_recv.decrypt(ct, pt));  // each direction has its own key
  ASSERT_TRUE(a_recv.decrypt(ct, pt));
  EXPECT_EQ(pt, msg);
}

TEST(NoiseHandshake, FixedKeysGiveTheSameTranscript) {
  // Key{1} sets the first byte to 1 and the rest to zero, giving fixed identities.
  const Keypair a = Keypair::from_seed(Key{1}), b = Keypair::from_seed(Key{2});
  auto transcript = [&] {
    HandshakeOptions ao, bo;
    // Fixing the static and ephemeral secrets removes all randomness, so two runs must produce
    // byte-identical messages.
    ao.static_secret = Key{3};
    ao.ephemeral_secret = Key{4};
    bo.static_secret = Key{5};
    bo.ephemeral_secret = Key{6};
    Handshake init(Role::Initiator, a, ao), resp(Role::Responder, b, bo);
    auto ex = run(init, resp);
    EXPECT_FALSE(ex.error);
    return ex.messages;
  };
  const auto t1 = transcript(), t2 = transcript();
  ASSERT_EQ(t1.size(), 3u);
  EXPECT_EQ(t1, t2);
  // The first message is the initiator's ephemeral public key in clear.
  Key e_pub;
  Key e_secret{4};
  // Computes the X25519 public key of the ephemeral secret the initiator was given above.
  crypto_scalarmult_base(e_pub.data(), e_secret.data());
  EXPECT_EQ(t1[0], std::vector<std::uint8_t>(e_pub.begin(), e_pub.end()));
}

TEST(NoiseHandshake, EveryTamperedByteFailsCleanly) {
  const Keypair a = Keypair::generate(), b = Keypair::generate();
  // Sizes come from one untampered run and bound the byte-by-byte loop below.
  std::vector<std::size_t> sizes;
  {
    Handshake init(Role::Initiator, a), resp(Role::Responder, b);
    for (const auto& m : run(init, resp).messages) sizes.push_back(m.size());
  }
  ASSERT_EQ(sizes.size(), 3u);
  for (int which = 0; which < 3; ++which) {
    for (std::size_t pos = 0; pos < sizes[static_cast<std::size_t>(which)]; ++pos) {
      // Each flipped byte gets a new pair of handshakes.
      Handshake init(Role::Initiator, a), resp(Role::Responder, b);
      auto ex = run(init, resp, [&](int i, std::vector<std::uint8_t>& m) {
        if (i == which) m[pos] ^= 0x01;
      });
      ASSERT_TRUE(ex.error.has_value()) << "message " << which << " byte " << pos;
      EXPECT_EQ(ex.error->code, make_error_code(Errc::handshake_failed)) << ex.error->message();
      // At least one side must remain incomplete.
      EXPECT_FALSE(ex.initiator_done && ex.responder_done);
    }
    // Truncated by one byte, or one byte longer.
    for (int delta : {-1, +1}) {
      Handshake init(Role::Initiator, a), resp(Role::Responder, b);
      auto ex = run(init, resp, [&](int i, std::vector<std::uint8_t>& m) {
        if (i != which) return;
        if (delta < 0) m.pop_back(); else m.push_back(0);
      });
      ASSERT_TRUE(ex.error.has_value()) << "message " << which << " delta " << delta;
      EXPECT_FALSE(ex.initiator_done && ex.responder_done);
    }
  }
}

TEST(NoiseHandshake, RejectsBadIdentities) {
  const Keypair a = Keypair::generate(), b = Keypair::generate(), c = Keypair::generate();
  // The responder sends p's encoding in place of its own payload, which the initiator checks when
  // it reads message 1.
  auto with_payload = [&](HandshakePayload p) {
    HandshakeOptions bo;
    bo.payload_override = p.encode();
    Handshake init(Role::Initiator, a), resp(Role::Responder, b, bo);
    return run(init, resp);
  };
  // sig_other is b's valid signature over the prefix and a different static key. It must fail
  // because the signed key is not the responder's actual Noise static key.
  std::vector<std::uint8_t> other_static(32, 7);
  std::vector<std::uint8_t> signed_other(kStaticKeySignaturePrefix.begin(), kStaticKeySignaturePrefix.end());
  signed_other.insert(signed_other.end(), other_static.begin(), other_static.end());
  auto sig_other = b.sign(signed_other);

  struct Case {
    const char* name;
    HandshakePayload payload;
  };
  const std::vector<Case> cases = {
      {"empty payload", HandshakePayload{}},
      {"signature of another static key", HandshakePayload{b.public_key().encode_protobuf(), {sig_other.begin(), sig_other.end()}, {}}},
      {"no signature", HandshakePayload{b.public_key().encode_protobuf(), {}, {}}},
      {"rsa identity key", HandshakePayload{hex("080012201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"),
                                            std::vector<std::uint8_t>(64, 1), {}}},
      {"garbage identity key", HandshakePayload{{0xff, 0xff}, std::vector<std::uint8_t>(64, 1), {}}},
  };
  for (const auto& c2 : cases) {
    auto ex = with_payload(c2.payload);
    ASSERT_TRUE(ex.error.has_value()) << c2.name;
    EXPECT_EQ(ex.error->code, make_error_code(Errc::handshake_failed)) << c2.name;
    EXPECT_FALSE(ex.initiator_done) << c2.name;
  }
  {
    HandshakeOptions bo;
    // Bytes that do not parse as a payload must also end the handshake.
    bo.payload_override = std::vector<std::uint8_t>{0x0f, 0x0f};
    Handshake init(Role::Initiator, a), resp(Role::Responder, b, bo);
    EXPECT_TRUE(run(init, resp).error.has_value());
  }
  // A responder that proves another identity than the one dialled: the initiator stops
  // before it sends its own identity.
  HandshakeOptions ao;
  ao.expected_remote = PeerId::from_public_key(c.public_key());
  Handshake init(Role::Initiator, a, ao), resp(Role::Responder, b);
  auto ex = run(init, resp);
  ASSERT_TRUE(ex.error.has_value());
  EXPECT_EQ(ex.error->code, make_error_code(Errc::peer_id_mismatch));
  // Only two messages exist because the initiator fails while reading message 1.
  EXPECT_EQ(ex.messages.size(), 2u);
  // Once failed, the initiator refuses to write the third message.
  EXPECT_FALSE(init.write_message());
}

TEST(NoiseHandshake, MessagesOutOfTurnFail) {
  const Keypair a = Keypair::generate();
  Handshake init(Role::Initiator, a);
  // An initiator must write first, so an incoming message is out of turn.
  EXPECT_FALSE(init.read_message(std::vector<std::uint8_t>(32)));
  Handshake resp(Role::Responder, a);
  // A responder must read first, so it has nothing to write.
  EXPECT_FALSE(resp.write_message());
  Handshake short_first(Role::Responder, a);
  // Thirty-one bytes cannot hold a 32-byte ephemeral key.
  EXPECT_FALSE(short_first.read_message(std::vector<std::uint8_t>(31)));
  // A low-order remote key: libsodium's X25519 gives all zeros and the handshake fails.
  Handshake init2(Role::Initiator, a);
  ASSERT_TRUE(init2.write_message());
  // Sized as the responder's message: a 32-byte key, a 48-byte sealed static key and a 16-byte tag
  // for an empty payload.
  std::vector<std::uint8_t> msg2(32 + 48 + 16, 0);
  auto r = init2.read_message(msg2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, make_error_code(Errc::handshake_failed));
}

// ---- over a stream

struct Sessions {
  // Both start as errors, so a side that never assigns a session still reads as failed.
  Result<std::unique_ptr<NoiseSession>> init = narvo::unexpected(make_error(Errc::invalid_input));
  Result<std::unique_ptr<NoiseSession>> resp = narvo::unexpected(make_error(Errc::invalid_input));
};

// Appends everything read until read_some reports an error. End of stream arrives as
// asio::error::eof in ec, which callers check.
asio::awaitable<void> read_all(ByteStream& s, std::vector<std::uint8_t>& out, std::error_code& ec) {
  std::uint8_t buf[3000];
  for (;;) {
    const std::size_t n = co_await s.read_some(buf, ec);
    if (ec) break;
    out.insert(out.end(), buf, buf + n);
  }
}

// Errors are ignored here. close_write half-closes, so the peer's read_all ends with eof once all
// data has arrived.
asio::awaitable<void> write_and_close(ByteStream& s, const std::vector<std::uint8_t>& data) {
  std::error_code ec;
  co_await s.write_all(data, ec);
  co_await s.close_write(ec);
}

struct Side {
  // The remote peer id reported after the handshake. It stays empty if the handshake failed.
  std::optional<PeerId> saw;
  std::vector<std::uint8_t> got;
  // The error that ended reading, expected to be eof.
  std::error_code end;
};

// Handshakes, then writes `data` and half-closes while reading everything the other side
// sends (both at once: the pipe holds less than is written).
asio::awaitable<void> exchange(std::unique_ptr<ByteStream> s, Role role, const Keypair& id,
                               const std::vector<std::uint8_t>& data, Side& side) {
  using namespace asio::experimental::awaitable_operators;
  auto session = co_await handshake(std::move(s), role, id);
  if (!session) co_return;
  side.saw = (*session)->remote_peer();
  // The && operator runs both coroutines concurrently and waits for both to finish.
  co_await (write_and_close(**session, data) && read_all(**session, side.got, side.end));
}

TEST(NoiseSessionStream, CarriesLargeDataBothWaysWithHalfClose) {
  const Keypair a = Keypair::generate(), b = Keypair::generate();
  std::vector<std::uint8_t> big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::vector<std::uint8_t> small = {'h', 'i'};
  Side sa, sb;
  {
    asio::io_context io;
    // The pipe buffers 10000 bytes, far less than the 200000 the initiator writes.
    auto [x, y] = make_memory_pipe(io.get_executor(), 10000);
    asio::co_spawn(io, exchange(std::move(x), Role::Initiator, a, big, sa), asio::detached);
    asio::co_spawn(io, exchange(std::move(y), Role::Responder, b, small, sb), asio::detached);
    io.run();
  }
  EXPECT_EQ(sa.saw, PeerId::from_public_key(b.public_key()));
  EXPECT_EQ(sb.saw, PeerId::from_public_key(a.public_key()));
  EXPECT_EQ(sb.got, big);
  EXPECT_EQ(sa.got, small);
  EXPECT_EQ(sa.end, asio::error::eof);
  EXPECT_EQ(sb.end, asio::error::eof);
}

TEST(NoiseSessionStream, ManyMessagesArrivingAtOnceReadWithAnyBufferSize) {
  // The pipe holds the whole transfer, so the reader finds many messages per read of the
  // layer below; buffers smaller than, equal to and larger than one message all see the
  // same bytes.
  const Keypair a = Keypair::generate(), b = Keypair::generate();
  // Five full-size messages and a 1234-byte remainder.
  std::vector<std::uint8_t> data(5 * kMaxPlaintextLength + 1234);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  for (const std::size_t read_size : {std::size_t{1}, std::size_t{4097}, kMaxPlaintextLength, kMaxPlaintextLength + 1,
                                      std::size_t{1} << 20}) {
    SCOPED_TRACE(read_size);
    std::vector<std::uint8_t> got;
    std::error_code end;
    asio::io_context io;
    auto [x, y] = make_memory_pipe(io.get_executor(), 1 << 20);
    // keep moves the initiator's session out of the coroutine, so it lives until the loop
    // iteration ends.
    std::unique_ptr<NoiseSession> keep;
    asio::co_spawn(io, [&, x = std::move(x)]() mutable -> asio::awaitable<void> {
      auto s = co_await handshake(std::move(x), Role::Initiator, a);
      if (!s) co_return;
      std::error_code ec;
      // Two writes: the second starts in the middle of the receiver's buffer.
      co_await (*s)->write_all(std::span(data).first(1000), ec);
      co_await (*s)->write_all(std::span(data).subspan(1000), ec);
      co_await (*s)->close_write(ec);
      keep = std::move(*s);
    }, asio::detached);
    asio::co_spawn(io, [&, y = std::move(y)]() mutable -> asio::awaitable<void> {
      auto s = co_await handshake(std::move(y), Role::Responder, b);
      if (!s) co_return;
      std::vector<std::uint8_t> buf(read_size);
      for (;;) {
        const std::size_t n = co_await (*s)->read_some(buf, end);
        if (end) break;
        // A successful read_some must always deliver at least one byte.
        EXPECT_GT(n, 0u);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }, asio::detached);
    io.run();
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
  }
}

TEST(NoiseSessionStream, KeptOrReleasedSendBuffersCarryTheSameBytes) {
  // Writes of these sizes one after another; 0 stands for release_buffers between two
  // writes. A large write keeps its buffer for the next ones, a small one or a release
  // gives it back: whichever buffer a write finds, the reader sees exactly what was written.
  constexpr std::size_t kRelease = 0;
  // Sizes around kWriteBatch decide whether a write keeps its send buffer.
  const std::size_t batch = NoiseSession::kWriteBatch;
  const std::vector<std::vector<std::size_t>> cases = {
      {batch, 10, batch + 1},                 // kept, given back by the small write, grown again
      {3 * batch + 7, 30000, 65519, 1},       // kept and reused for shorter batches
      {100, 200000, kRelease, 5, 16384, 16385, kRelease, kRelease, 70000},
      {1, kRelease, 2 * batch, kRelease, 1},
  };
  const Keypair a = Keypair::generate(), b = Keypair::generate();
  for (const auto& sizes : cases) {
    std::size_t total = 0;
    for (std::size_t n : sizes) total += n;
    SCOPED_TRACE(total);
    std::vector<std::uint8_t> data(total);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 509);
    std::vector<std::uint8_t> got;
    std::error_code end;
    asio::io_context io;
    auto [x, y] = make_memory_pipe(io.get_executor(), 50000);
    std::unique_ptr<NoiseSession> keep;
    asio::co_spawn(io, [&, x = std::move(x)]() mutable -> asio::awaitable<void> {
      auto s = co_await handshake(std::move(x), Role::Initiator, a);
      if (!s) co_return;
      std::error_code ec;
      std::size_t at = 0;
      for (std::size_t n : sizes) {
        if (n == kRelease) {
          (*s)->release_buffers();
          continue;
        }
        // Each write takes the next n bytes of data, so the concatenation of all writes equals
        // data.
        co_await (*s)->write_all(std::span(data).subspan(at, n), ec);
        EXPECT_FALSE(ec) << ec.message();
        at += n;
      }
      co_await (*s)->close_write(ec);
      keep = std::move(*s);
    }, asio::detached);
    asio::co_spawn(io, [&, y = std::move(y)]() mutable -> asio::awaitable<void> {
      auto s = co_await handshake(std::move(y), Role::Responder, b);
      if (!s) co_return;
      co_await read_all(**s, got, end);
    }, asio::detached);
    io.run();
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
  }
}

// After the handshake the initiator's side writes `raw` straight onto the transport, then
// half-closes it.
std::error_code responder_error_after(std::vector<std::uint8_t> raw) {
  const Keypair a = Keypair::generate(), b = Keypair::generate();
  std::error_code result;
  asio::io_context io;
  auto [x, y] = make_memory_pipe(io.get_executor());
  std::unique_ptr<NoiseSession> keep;
  asio::co_spawn(io, [&, x = std::move(x)]() mutable -> asio::awaitable<void> {
    auto s = co_await handshake(std::move(x), Role::Initiator, a);
    if (!s) co_return;
    std::error_code ec;
    const std::vector<std::uint8_t> fine = {'o', 'k'};
    co_await (*s)->write_all(fine, ec);
    // inner() bypasses the session, so raw reaches the responder with no encryption or framing.
    co_await (*s)->inner().write_all(raw, ec);
    co_await (*s)->inner().close_write(ec);
    keep = std::move(*s);
  }, asio::detached);
  asio::co_spawn(io, [&, y = std::move(y)]() mutable -> asio::awaitable<void> {
    auto s = co_await handshake(std::move(y), Role::Responder, b);
    if (!s) co_return;
    std::uint8_t buf[16];
    std::error_code ec;
    const std::size_t n = co_await (*s)->read_some(buf, ec);
    // If the genuine message did not arrive intact, result stays empty and the caller's comparison
    // fails.
    if (ec || n != 2) co_return;
    co_await (*s)->read_some(buf, result);
    // A failed session stays failed.
    std::error_code again;
    co_await (*s)->read_some(buf, again);
    EXPECT_EQ(again, result);
  }, asio::detached);
  io.run();
  return result;
}

TEST(NoiseSessionStream, BadTransportMessagesEndTheSession) {
  std::vector<std::uint8_t> forged = {0x00, 0x20};
  // A two-byte length prefix of 32 followed by 32 filler bytes: well framed, but it cannot
  // authenticate.
  forged.resize(2 + 0x20, 0x5a);
  EXPECT_EQ(responder_error_after(forged), make_error_code(Errc::decrypt_failed));
  // A length of 15 is below the 16-byte tag, so the frame is refused without any decryption
  // attempt.
  EXPECT_EQ(responder_error_after({0x00, 0x0f}), make_error_code(Errc::protocol_violation));
  // The frame declares 32 bytes, but only 3 follow before the half-close.
  EXPECT_EQ(responder_error_after({0x00, 0x20, 1, 2, 3}), make_error_code(Errc::connection_closed));
  // Only one byte of the two-byte length arrives.
  EXPECT_EQ(responder_error_after({0xff}), make_error_code(Errc::connection_closed));
  // A message of the largest length, cut short far into it.
  std::vector<std::uint8_t> long_cut = {0xff, 0xff};
  // The prefix 0xffff declares 65535 bytes, but only 60000 follow before the close.
  long_cut.resize(2 + 60000, 0x11);
  EXPECT_EQ(responder_error_after(long_cut), make_error_code(Errc::connection_closed));
}

}  // namespace
}  // namespace narvo::p2p::noise
