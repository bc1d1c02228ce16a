/*
 * Tests the multistream negotiation over an in-memory pipe. Each test runs a dialer coroutine and
 * a listener coroutine on one io_context until both finish, then checks the results gathered into
 * plain structs. Messages are framed as a varint length followed by text and a newline. The tests
 * cover that wire form, agreement and fallback between dialer and listener, the listener's answers
 * to ls and unknown ids, and its errors on hostile input. They also check that bytes sent after
 * the agreement stay in the stream, and the lazy dialer that writes data before the answer
 * arrives.
 */
#include "sync/src/p2p/multistream.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "sync/src/p2p/memory_stream.h"
#include "sync/src/p2p/stream_io.h"

namespace narvo::p2p::multistream {
namespace {

// Copies the characters of s as raw bytes, with no framing.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Joins the framed form of each text, in order, into one buffer.
std::vector<std::uint8_t> messages(std::initializer_list<std::string_view> texts) {
  std::vector<std::uint8_t> out;
  for (auto t : texts) append_message(out, t);
  return out;
}

// Reads everything until the end of the stream (or an error).
asio::awaitable<std::vector<std::uint8_t>> read_all(ByteStream& s) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[512];
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await s.read_some(buf, ec);
    // Any error, including end of stream, ends the loop. The count from the failing read is not
    // used.
    if (ec) break;
    out.insert(out.end(), buf, buf + n);
  }
  co_return out;
}

TEST(MultistreamMessage, WireForm) {
  // The length byte counts the newline: two characters plus the newline give 3.
  EXPECT_EQ(messages({"na"}), (std::vector<std::uint8_t>{0x03, 'n', 'a', '\n'}));
  EXPECT_EQ(messages({"ls"}), (std::vector<std::uint8_t>{0x03, 'l', 's', '\n'}));
  auto m = messages({kProtocolId});
  EXPECT_EQ(m[0], 19);
  auto p = parse_message(m);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, kProtocolId);
  // length is the whole message consumed, length byte included, so one message fills the buffer
  // exactly.
  EXPECT_EQ(p->length, m.size());
  // A 200-byte id needs a two-byte length.
  auto big = messages({std::string(200, 'x')});
  // 200 characters plus the newline give 201. As a varint that is (201 & 0x7f) | 0x80 = 0xc9, then
  // 201 >> 7 = 1.
  EXPECT_EQ(big[0], 0xc9);
  EXPECT_EQ(big[1], 0x01);
}

// The optionals stay empty if a coroutine never reaches its assignment.
struct Outcome {
  std::optional<Result<std::string>> dialer;
  std::optional<Result<std::string>> listener;
  std::vector<std::uint8_t> after;  // what the listener read after the negotiation
};

// On success the dialer sends "hello" and then always half-closes. The listener reads until end of
// stream after agreeing, so after shows whether the negotiation left the dialer's later bytes
// unread.
Outcome negotiate(std::vector<std::string> proposals, std::vector<std::string> supported) {
  asio::io_context io;
  auto [a, b] = make_memory_pipe(io.get_executor());
  Outcome out;
  asio::co_spawn(io, [&, a = a.get()]() -> asio::awaitable<void> {
    out.dialer = co_await select_outbound(*a, proposals);
    if (*out.dialer) {
      std::error_code ec;
      auto hello = bytes("hello");
      co_await a->write_all(hello, ec);
    }
    std::error_code ec;
    co_await a->close_write(ec);
  }, asio::detached);
  asio::co_spawn(io, [&, b = b.get()]() -> asio::awaitable<void> {
    out.listener = co_await select_inbound(*b, supported);
    if (*out.listener) out.after = co_await read_all(*b);
  }, asio::detached);
  // run returns only when both coroutines are done. That is why capturing out, proposals and the
  // raw stream pointers by reference stays valid: a and b live until this function returns.
  io.run();
  return out;
}

TEST(Multistream, AgreesOnFirstProposalAndKeepsFollowingData) {
  auto o = negotiate({"/noise"}, {"/tls/1.0.0", "/noise"});
  ASSERT_TRUE(o.dialer && *o.dialer) << o.dialer->error().message();
  ASSERT_TRUE(o.listener && *o.listener) << o.listener->error().message();
  EXPECT_EQ(**o.dialer, "/noise");
  EXPECT_EQ(**o.listener, "/noise");
  EXPECT_EQ(o.after, bytes("hello"));
}

TEST(Multistream, FallsBackToALaterProposal) {
  auto o = negotiate({"/tls/1.0.0", "/mplex/6.7.0", "/yamux/1.0.0"}, {"/yamux/1.0.0"});
  ASSERT_TRUE(o.dialer && *o.dialer);
  ASSERT_TRUE(o.listener && *o.listener);
  EXPECT_EQ(**o.dialer, "/yamux/1.0.0");
  EXPECT_EQ(**o.listener, "/yamux/1.0.0");
  EXPECT_EQ(o.after, bytes("hello"));
}

TEST(Multistream, NoCommonProtocol) {
  auto o = negotiate({"/a", "/b"}, {"/c"});
  ASSERT_TRUE(o.dialer && !*o.dialer);
  EXPECT_EQ(o.dialer->error().code, make_error_code(Errc::negotiation_failed));
  ASSERT_TRUE(o.listener && !*o.listener);
  // After failing, the dialer only half-closes, so the listener sees the stream end instead of a
  // negotiation error.
  EXPECT_EQ(o.listener->error().code, make_error_code(Errc::connection_closed));
}

// A scripted dialer: writes `input` at once, half-closes, and collects the listener's
// output; the listener supports /noise.
struct Scripted {
  // Holds an invalid_input error until the listener coroutine assigns its real result.
  Result<std::string> result = narvo::unexpected(make_error(Errc::invalid_input));
  std::vector<std::uint8_t> output;
  std::vector<std::uint8_t> rest;  // read by the listener's side after agreement
};

// The dialer writes all of input before reading anything, so the listener must parse each message
// from one burst. The listener closes its write side at the end so that the dialer's read_all can
// reach end of stream.
Scripted script(std::vector<std::uint8_t> input) {
  asio::io_context io;
  auto [a, b] = make_memory_pipe(io.get_executor());
  Scripted s;
  asio::co_spawn(io, [&, a = a.get()]() -> asio::awaitable<void> {
    std::error_code ec;
    co_await a->write_all(input, ec);
    co_await a->close_write(ec);
    s.output = co_await read_all(*a);
  }, asio::detached);
  asio::co_spawn(io, [&, b = b.get()]() -> asio::awaitable<void> {
    const std::vector<std::string> supported = {"/noise"};
    s.result = co_await select_inbound(*b, supported);
    if (s.result) s.rest = co_await read_all(*b);
    std::error_code ec;
    co_await b->close_write(ec);
  }, asio::detached);
  io.run();
  return s;
}

TEST(MultistreamListener, LazyDialerDataStaysInTheStream) {
  auto input = messages({kProtocolId, "/noise"});
  // Two raw bytes follow the proposal. They must come out of the listener's read_all untouched,
  // not be taken as another message.
  input.push_back(0x00);
  input.push_back(0x20);
  auto s = script(input);
  ASSERT_TRUE(s.result) << s.result.error().message();
  EXPECT_EQ(s.output, messages({kProtocolId, "/noise"}));
  EXPECT_EQ(s.rest, (std::vector<std::uint8_t>{0x00, 0x20}));
}

TEST(MultistreamListener, AnswersLsAndNa) {
  auto s = script(messages({kProtocolId, "ls", "/tls/1.0.0", "/noise"}));
  ASSERT_TRUE(s.result);
  std::vector<std::uint8_t> expected = messages({kProtocolId});
  // ls answer: total length, the embedded message, a final newline.
  auto list = messages({"/noise"});
  list.push_back('\n');
  expected.push_back(static_cast<std::uint8_t>(list.size()));
  expected.insert(expected.end(), list.begin(), list.end());
  // /tls/1.0.0 is not supported, so it gets "na". /noise is then echoed back as the agreement.
  auto tail = messages({"na", "/noise"});
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(s.output, expected);
}

TEST(MultistreamListener, HostileInputEndsWithAnError) {
  std::vector<std::uint8_t> too_many = messages({kProtocolId});
  // One proposal more than the limit, all unsupported, ends as negotiation_failed rather than
  // reading forever.
  for (int i = 0; i < kMaxProposals + 1; ++i) append_message(too_many, "/x");
  auto head = messages({kProtocolId});
  auto with = [&](std::vector<std::uint8_t> tail) {
    auto v = head;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    Errc errc;
  };
  // Worked lengths: the HTTP line is read as length 'G' = 71 with only 17 bytes after it, so the
  // stream ends mid-message. The bytes 0x81 0x08 give 1 + 8 * 128 = 1025. 0x10 asks for 16 bytes
  // but gets 2. A lone 0x80 ends inside the varint.
  const std::vector<Case> cases = {
      {"nothing", {}, Errc::connection_closed},
      {"wrong header", messages({"/multistream/2.0.0"}), Errc::protocol_violation},
      {"not multistream at all", bytes("GET / HTTP/1.1\r\n\r\n"), Errc::connection_closed},
      {"length over the limit", with({0x81, 0x08}), Errc::message_too_large},
      {"three-byte length", with({0x80, 0x80, 0x01}), Errc::message_too_large},
      {"zero length", with({0x00}), Errc::protocol_violation},
      {"no newline", with({0x03, 'a', 'b', 'c'}), Errc::protocol_violation},
      {"newline inside", with({0x04, 'a', '\n', 'b', '\n'}), Errc::protocol_violation},
      {"cut in the middle", with({0x10, '/', 'n'}), Errc::connection_closed},
      {"cut in the length", with({0x80}), Errc::connection_closed},
      {"endless proposals", too_many, Errc::negotiation_failed},
  };
  for (const auto& c : cases) {
    auto s = script(c.input);
    ASSERT_FALSE(s.result) << c.name;
    EXPECT_EQ(s.result.error().code, make_error_code(c.errc)) << c.name << ": " << s.result.error().message();
  }
}

// A lazy dialer against our listener: its data travels with the proposal, the answer is
// taken by its first read.
struct LazyOutcome {
  std::optional<Result<std::string>> listener;
  std::vector<std::uint8_t> listener_got;
  std::error_code dialer_read;
  std::vector<std::uint8_t> dialer_got;
};

// select_outbound_lazy takes ownership of the stream and hands back a wrapper. The request is
// written and the write side closed before any answer is read, so the proposal and the data travel
// together.
asio::awaitable<void> lazy_dialer(std::unique_ptr<ByteStream> s, std::string protocol, LazyOutcome& out) {
  auto lazy = co_await select_outbound_lazy(std::move(s), protocol);
  if (!lazy) co_return;
  std::error_code ec;
  auto data = bytes("request");
  co_await (*lazy)->write_all(data, ec);
  co_await (*lazy)->close_write(ec);
  std::uint8_t buf[64];
  for (;;) {
    // dialer_read keeps the error that ended the loop: eof after a full response, or
    // negotiation_failed when the listener refused the protocol.
    const std::size_t n = co_await (*lazy)->read_some(buf, out.dialer_read);
    if (out.dialer_read) break;
    out.dialer_got.insert(out.dialer_got.end(), buf, buf + n);
  }
}

// Supports one id only, so lazy_exchange with any other protocol is refused. Otherwise it reads
// the request to its end and then replies.
asio::awaitable<void> answering_listener(std::unique_ptr<ByteStream> s, LazyOutcome& out) {
  const std::vector<std::string> supported = {"/narvo/sync/1.0.0"};
  out.listener = co_await select_inbound(*s, supported);
  if (!*out.listener) co_return;
  out.listener_got = co_await read_all(*s);
  std::error_code ec;
  auto reply = bytes("response");
  co_await s->write_all(reply, ec);
  co_await s->close_write(ec);
}

LazyOutcome lazy_exchange(std::string protocol) {
  LazyOutcome out;
  asio::io_context io;
  auto [a, b] = make_memory_pipe(io.get_executor());
  // The coroutines own the pipe ends from here on. out outlives them because io.run returns only
  // after both finish.
  asio::co_spawn(io, lazy_dialer(std::move(a), std::move(protocol), out), asio::detached);
  asio::co_spawn(io, answering_listener(std::move(b), out), asio::detached);
  io.run();
  return out;
}

TEST(MultistreamDialer, LazyProposalCarriesDataAndReadsTheAnswerLater) {
  auto ok = lazy_exchange("/narvo/sync/1.0.0");
  ASSERT_TRUE(ok.listener && *ok.listener);
  EXPECT_EQ(ok.listener_got, bytes("request"));
  EXPECT_EQ(ok.dialer_got, bytes("response"));
  EXPECT_EQ(ok.dialer_read, asio::error::eof);

  auto refused = lazy_exchange("/other/1.0.0");
  EXPECT_TRUE(refused.dialer_got.empty());
  EXPECT_EQ(refused.dialer_read, make_error_code(Errc::negotiation_failed));
}

TEST(MultistreamDialer, RejectsAWrongAnswer) {
  asio::io_context io;
  auto [a, b] = make_memory_pipe(io.get_executor());
  std::optional<Result<std::string>> r;
  asio::co_spawn(io, [&, a = a.get()]() -> asio::awaitable<void> {
    const std::vector<std::string> p = {"/noise"};
    r = co_await select_outbound(*a, p);
  }, asio::detached);
  asio::co_spawn(io, [&, b = b.get()]() -> asio::awaitable<void> {
    std::error_code ec;
    // The listener sends the header and then a protocol the dialer never proposed, which the
    // dialer must treat as a violation rather than an agreement.
    auto reply = messages({kProtocolId, "/tls/1.0.0"});
    co_await b->write_all(reply, ec);
  }, asio::detached);
  io.run();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().code, make_error_code(Errc::protocol_violation));
}

}  // namespace
}  // namespace narvo::p2p::multistream
