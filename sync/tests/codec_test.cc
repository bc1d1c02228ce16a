/*
 * Tests the sync protocol's JSON codec by running it against an in-memory byte stream.
 * MemoryStream serves its readable bytes piece by piece and records what is written to it. `run`
 * drives one coroutine to completion on the fixture's shared io_context and then restarts that
 * context for the next call. The tests check the exact bytes of every request and response
 * variant, the looser forms a reader accepts, the error message for each malformed document, the
 * nesting and size limits, and how stream failures surface. They also check debug strings,
 * SyncError messages, and the exchange wrapper that keeps the stream's own error codes.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/error.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "sync/src/behaviour/codec.h"
#include "sync/src/behaviour/sync_exchange.h"
#include "sync/src/p2p/error.h"
#include "sync/src/p2p/yamux.h"
#include "sync/src/error.h"

namespace {

using narvo::core::ChunkData;
using narvo::core::ChunkId;
using narvo::core::ChunkRef;
using narvo::core::FileEntry;
using narvo::core::IoErrorKind;
using narvo::sync::SyncCodec;
using narvo::sync::SyncRequest;
using narvo::sync::SyncResponse;

// An in-memory stream. Its readable content is `head`, then `filler_count` copies of
// `filler`, then `tail`, produced as they are read (so a large message costs no memory
// here), at most `max_read` bytes per read; then the end of the stream, or `read_error`.
class MemoryStream final : public narvo::p2p::ByteStream {
 public:
  // The executor is captured once, so every coroutine the codec spawns through get_executor runs
  // on the test's io_context.
  explicit MemoryStream(asio::io_context& ctx) : executor_(ctx.get_executor()) {}

  std::string head;
  std::size_t filler_count = 0;
  char filler = ' ';
  std::string tail;
  std::size_t max_read = 1 << 20;
  // Reported only after every byte has been read; while it is empty, the end of the content reads
  // as asio::error::eof.
  std::error_code read_error;
  // When set, write_all appends nothing, and a caller that stops on the error never reaches
  // close_write.
  std::error_code write_error;
  std::error_code close_error;

  // Collects every successful write_all in order, so a test can compare the serialized document
  // byte for byte.
  std::string written;
  bool write_closed = false;

  std::size_t total() const { return head.size() + filler_count + tail.size(); }
  // Used by the limit tests to prove that the reader stopped before the end; for example, 1 means
  // exactly one byte was left unread.
  std::size_t unread() const { return total() - pos_; }

  asio::any_io_executor get_executor() override { return executor_; }

  // Each call hands out at most max_read bytes, so a small max_read spreads one document over many
  // reads and exercises the reader's reassembly.
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf, std::error_code& ec) override {
    if (pos_ == total()) {
      ec = read_error ? read_error : asio::error::eof;
      co_return 0;
    }
    // The smallest of the buffer size, the per-read cap and what remains. With 5 bytes left and
    // max_read 4, the call returns 4, the next returns 1, and the one after reports the end.
    const std::size_t n = std::min({buf.size(), max_read, total() - pos_});
    for (std::size_t i = 0; i < n; ++i, ++pos_) buf[i] = static_cast<std::uint8_t>(byte_at(pos_));
    // Cleared on success so that a code left over from an earlier call cannot leak through.
    ec = {};
    co_return n;
  }

  asio::awaitable<void> write_all(std::span<const std::uint8_t> data, std::error_code& ec) override {
    ec = write_error;
    if (!ec) written.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return;
  }

  asio::awaitable<void> close_write(std::error_code& ec) override {
    ec = close_error;
    if (!ec) write_closed = true;
    co_return;
  }

  // Does nothing here, because no test resets a stream.
  void reset() noexcept override {}

 private:
  // Maps a logical position onto the three parts. With a head of 3 bytes and filler_count 2,
  // positions 3 and 4 give filler, and position 5 gives tail[0].
  char byte_at(std::size_t i) const {
    if (i < head.size()) return head[i];
    i -= head.size();
    if (i < filler_count) return filler;
    return tail[i - filler_count];
  }

  asio::any_io_executor executor_;
  // Advanced only by read_some, one step for each byte copied out.
  std::size_t pos_ = 0;
};

// Spawns a wrapper that stores the awaited result. The completion handler rethrows any exception,
// so it escapes from ctx.run() and fails the test. restart() is needed because the same io_context
// is run again by the next helper call.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  ctx.restart();
  return std::move(*out);
}

class Codec : public ::testing::Test {
 protected:
  // Builds a fresh stream for each call, so earlier reads cannot affect a later case; max_read
  // defaults to 1 MiB per read.
  narvo::Expected<SyncRequest, narvo::core::IoError> read_request(const std::string& text, std::size_t max_read = 1 << 20) {
    MemoryStream s(ctx_);
    s.head = text;
    s.max_read = max_read;
    return run(ctx_, codec_.read_request(narvo::sync::kSyncProtocol, s));
  }
  narvo::Expected<SyncResponse, narvo::core::IoError> read_response(const std::string& text) {
    MemoryStream s(ctx_);
    s.head = text;
    return run(ctx_, codec_.read_response(narvo::sync::kSyncProtocol, s));
  }
  // Besides returning the bytes, checks that the write succeeded and that the codec closed the
  // write side afterwards.
  std::string written(SyncRequest r) {
    MemoryStream s(ctx_);
    auto res = run(ctx_, codec_.write_request(narvo::sync::kSyncProtocol, s, std::move(r)));
    EXPECT_TRUE(res);
    EXPECT_TRUE(s.write_closed);
    return s.written;
  }
  std::string written(SyncResponse r) {
    MemoryStream s(ctx_);
    auto res = run(ctx_, codec_.write_response(narvo::sync::kSyncProtocol, s, std::move(r)));
    EXPECT_TRUE(res);
    EXPECT_TRUE(s.write_closed);
    return s.written;
  }

  // Shared by every helper call in a test, which is why `run` restarts it after each use.
  asio::io_context ctx_;
  SyncCodec codec_;
};

// Fills the id with first, first+1, and so on, in uint8 arithmetic. Tests use 0, 1 and 200, so
// with 32 bytes the values stay below 256.
ChunkId id_counting(std::uint8_t first) {
  ChunkId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

// Writes the same counting sequence as id_counting, as a JSON array of 32 integers, which is the
// id length the codec's error messages require.
std::string json_counting(std::uint8_t first) {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(first + i);
  return s + "]";
}

// A unit variant is written as a bare string, and a struct variant as a one-key object whose
// fields follow a fixed order. Quotes and newlines inside strings are escaped.
TEST_F(Codec, EveryVariantHasItsExactBytesAndReadsBack) {
  ChunkRef ref;
  ref.hash = id_counting(0);
  ref.size = 5;
  FileEntry entry{"/a/b", 1700000000, 5, {ref}};
  ChunkData data{id_counting(200), {1, 2, 3}};

  const std::pair<SyncRequest, std::string> requests[] = {
      {SyncRequest::Handshake{"net", "node-a", "Alpha \"A\""},
       R"({"Handshake":{"network_id":"net","node_id":"node-a","node_name":"Alpha \"A\""}})"},
      {SyncRequest::GetIndex{}, R"("GetIndex")"},
      {SyncRequest::GetChunks{}, R"({"GetChunks":{"hashes":[]}})"},
      {SyncRequest::GetChunks{{id_counting(1), id_counting(0)}},
       "{\"GetChunks\":{\"hashes\":[" + json_counting(1) + "," + json_counting(0) + "]}}"},
  };
  // Each value must be written as exactly its text, and that text must read back to an equal
  // value.
  for (const auto& [request, text] : requests) {
    EXPECT_EQ(written(request), text);
    auto back = read_request(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, request);
  }

  const std::pair<SyncResponse, std::string> responses[] = {
      {SyncResponse::HandshakeOk{"node-b", "Beta"}, R"({"HandshakeOk":{"node_id":"node-b","node_name":"Beta"}})"},
      {SyncResponse::HandshakeRejected{"Network ID mismatch"},
       R"({"HandshakeRejected":{"reason":"Network ID mismatch"}})"},
      {SyncResponse::Index{}, R"({"Index":{"entries":[]}})"},
      {SyncResponse::Index{{entry}}, "{\"Index\":{\"entries\":[{\"path\":\"/a/b\",\"modified\":1700000000,\"size\":5,"
                                     "\"chunks\":[{\"hash\":" + json_counting(0) + ",\"size\":5}]}]}}"},
      {SyncResponse::Chunks{{data}},
       "{\"Chunks\":{\"chunks\":[{\"hash\":" + json_counting(200) + ",\"data\":[1,2,3]}]}}"},
      {SyncResponse::Error{"Store not available\n"}, R"({"Error":{"message":"Store not available\n"}})"},
  };
  for (const auto& [response, text] : responses) {
    EXPECT_EQ(written(response), text);
    auto back = read_response(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, response);
  }
}

// Covers the looser forms a reader accepts: a unit variant given as an object with null,
// whitespace around and between tokens, unknown fields in any order, and fields given positionally
// as arrays.
TEST_F(Codec, AcceptedReadingForms) {
  auto null_form = read_request(R"({"GetIndex":null})");
  ASSERT_TRUE(null_form) << null_form.error().message();
  EXPECT_EQ(*null_form, SyncRequest(SyncRequest::GetIndex{}));

  // A max_read of 3 splits this document across many reads, so whitespace and tokens straddle read
  // boundaries.
  auto spaced = read_request(" \r\n{ \"Handshake\" : [ \"n\" , \"a\" , \"b\" ] }\n\t ", 3);
  ASSERT_TRUE(spaced) << spaced.error().message();
  EXPECT_EQ(*spaced, SyncRequest(SyncRequest::Handshake{"n", "a", "b"}));

  auto extra = read_request(R"({"Handshake":{"x":[{}],"node_name":"b","node_id":"a","network_id":"n"}})");
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_EQ(*extra, SyncRequest(SyncRequest::Handshake{"n", "a", "b"}));

  // Each level is positional: the variant's field list, then the entries array, then one entry as
  // [path, modified, size, chunks].
  auto arrays = read_response(R"({"Index":[[["p",1,2,[]]]]})");
  ASSERT_TRUE(arrays) << arrays.error().message();
  EXPECT_EQ(std::get<SyncResponse::Index>(arrays->value).entries[0].path, "p");
}

// Every malformed request must fail as InvalidData and carry the underlying JSON error. Its
// message includes the line and column where parsing stopped; for "\"GetIndex\"x", column 11 is
// the stray x.
TEST_F(Codec, MalformedInputIsInvalidData) {
  // An array of 31 zeros, one element short of a chunk id, used to build the length errors below.
  const std::string h31 = [] {
    std::string s = "[";
    for (int i = 0; i < 31; ++i) s += i ? ",0" : "0";
    return s + "]";
  }();
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"Handshake":{"network_id":"n")", "EOF while parsing an object at line 1 column 30"},
      {"\"GetIndex\"x", "trailing characters at line 1 column 11"},
      {"\"GetIndex\"\"GetIndex\"", "trailing characters at line 1 column 11"},
      {"\"Handshake\"", "invalid type: unit variant, expected struct variant"},
      {"\"GetChunks\"", "invalid type: unit variant, expected struct variant"},
      {R"({"Handshake":5})",
       "invalid type: integer `5`, expected struct variant SyncRequest::Handshake at line 1 column 14"},
      {R"({"GetIndex":5})", "invalid type: integer `5`, expected unit at line 1 column 13"},
      {R"({"GetIndex":null,"x":1})", "expected value at line 1 column 16"},
      {R"({"GetIndex":null)", "EOF while parsing an object at line 1 column 16"},
      {"\"getindex\"", "unknown variant `getindex`, expected one of `Handshake`, `GetIndex`, `GetChunks` at line 1 column 10"},
      {R"({5:null})", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {"5", "expected value at line 1 column 1"},
      {"[\"GetIndex\"]", "expected value at line 1 column 1"},
      {R"({"Handshake":{"network_id":"n","node_id":"a"}})", "missing field `node_name` at line 1 column 45"},
      {R"({"Handshake":{"network_id":"n","network_id":"n"}})", "duplicate field `network_id` at line 1 column 43"},
      {R"({"Handshake":["n","a"]})",
       "invalid length 2, expected struct variant SyncRequest::Handshake with 3 elements at line 1 column 22"},
      {R"({"Handshake":{"network_id":1}})", "invalid type: integer `1`, expected a string at line 1 column 28"},
      {"{\"GetChunks\":{\"hashes\":[" + h31 + "]}}",
       "invalid length 31, expected an array of length 32 at line 1 column 87"},
      {"{\"GetChunks\":{\"hashes\":[" + h31.substr(0, h31.size() - 1) + ",0,0]]}}",
       "trailing characters at line 1 column 90"},
      {"{\"GetChunks\":{\"hashes\":[[256]]}}", "invalid value: integer `256`, expected u8 at line 1 column 28"},
      {"{\"GetChunks\":{\"hashes\":[[-1]]}}", "invalid value: integer `-1`, expected u8 at line 1 column 27"},
      {"{\"GetChunks\":{\"hashes\":\"ab\"}}", "invalid type: string \"ab\", expected a sequence at line 1 column 27"},
  };
  // Checks the error kind, that json_error is present, and the exact message text, printing the
  // offending input on failure.
  for (const auto& [text, message] : cases) {
    auto r = read_request(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData) << text;
    ASSERT_NE(r.error().json_error(), nullptr) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }

  const std::pair<std::string, std::string> response_cases[] = {
      {"\"Index\"", "invalid type: unit variant, expected struct variant"},
      {R"({"Index":{"entries":[{"path":"a"}]}})", "missing field `modified` at line 1 column 33"},
      {R"({"Chunks":{"chunks":[{"hash":[],"data":[]}]}})",
       "invalid length 0, expected an array of length 32 at line 1 column 31"},
      {R"({"Error":[]})", "invalid length 0, expected struct variant SyncResponse::Error with 1 elements at line 1 column 11"},
      {R"({"HandshakeRejected":null})",
       "invalid type: null, expected struct variant SyncResponse::HandshakeRejected at line 1 column 25"},
      {R"({"Nope":{}})",
       "unknown variant `Nope`, expected one of `HandshakeOk`, `HandshakeRejected`, `Index`, `Chunks`, `Error` at "
       "line 1 column 7"},
  };
  // The response cases check the kind and the message but not json_error.
  for (const auto& [text, message] : response_cases) {
    auto r = read_response(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

// The x field holds `depth` nested arrays inside the two enclosing objects. A depth of 126 gives
// 128 levels and is accepted, while 127 gives 129 and fails.
TEST_F(Codec, NestingLimit) {
  auto nested = [](int depth) {
    return "{\"Handshake\":{\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
           ",\"network_id\":\"n\",\"node_id\":\"a\",\"node_name\":\"b\"}}";
  };
  // The two enclosing objects take two levels.
  EXPECT_TRUE(read_request(nested(126)));
  auto deep = read_request(nested(127));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(deep.error().json_error()->description(), "recursion limit exceeded");
  // A megabyte of opening brackets still fails as InvalidData: the depth limit ends parsing long
  // before the input runs out.
  auto very_deep = read_request(std::string(1 << 20, '['));
  ASSERT_FALSE(very_deep);
  EXPECT_EQ(very_deep.error().kind(), IoErrorKind::InvalidData);
}

TEST_F(Codec, MessageSizeLimit) {
  // A response of exactly 64 MiB is read whole; the byte after it stays unread (were it
  // read, the document would have trailing characters; were the read cut short, it would
  // be incomplete).
  const std::string head = R"({"Error":{"message":")";
  const std::string tail = R"("}})";
  MemoryStream s(ctx_);
  s.head = head;
  s.filler = 'a';
  // Chosen so that head, filler and tail add up to exactly MAX_MESSAGE_SIZE; the "x" appended to
  // the tail is the first byte past the limit.
  s.filler_count = narvo::sync::MAX_MESSAGE_SIZE - head.size() - tail.size();
  s.tail = tail + "x";
  auto r = run(ctx_, codec_.read_response(narvo::sync::kSyncProtocol, s));
  ASSERT_TRUE(r) << r.error().message();
  // The whole filler arrives as the message, so none of it was cut short.
  EXPECT_EQ(std::get<SyncResponse::Error>(r->value).message.size(), s.filler_count);
  // Exactly the extra "x" remains, which shows the read stopped at the limit.
  EXPECT_EQ(s.unread(), 1u);
}

TEST_F(Codec, MessageCutAtTheLimitFails) {
  // Cheap form of the cut: the reading helper with a small limit behaves as the codec does
  // at 64 MiB.
  MemoryStream s(ctx_);
  s.head = "\"GetIndex\"   ";
  s.tail = "x";
  // The head is 13 bytes (10 for the quoted word plus 3 spaces) and the tail adds 1, giving 14. A
  // limit of 12 stops inside the spaces, the document still parses, and 2 bytes stay unread.
  auto cut_in_space = run(ctx_, narvo::sync::read_to_end(s, 12));
  ASSERT_TRUE(cut_in_space);
  EXPECT_EQ(cut_in_space->size(), 12u);
  EXPECT_TRUE(narvo::sync::request_from_json(*cut_in_space));
  EXPECT_EQ(s.unread(), 2u);

  MemoryStream t(ctx_);
  t.head = "\"GetIndex\"";
  // A limit of 5 keeps only the opening quote and "GetI", so the parser runs out inside the string
  // at column 5.
  auto cut_in_document = run(ctx_, narvo::sync::read_to_end(t, 5));
  ASSERT_TRUE(cut_in_document);
  auto parsed = narvo::sync::request_from_json(*cut_in_document);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "EOF while parsing a string at line 1 column 5");
}

// An end of stream in the middle of a document is a parse error, not an I/O failure. The max_read
// of 4 makes it arrive after several reads.
TEST_F(Codec, StreamErrors) {
  MemoryStream early(ctx_);
  early.head = R"({"Handshake":{"network_id":"n",)";
  early.max_read = 4;
  auto cut = run(ctx_, codec_.read_request(narvo::sync::kSyncProtocol, early));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), IoErrorKind::InvalidData);  // not an unexpected end of file
  EXPECT_EQ(cut.error().message(), "EOF while parsing a value at line 1 column 31");

  // The reset comes after partial content. The read keeps the stream's error kind and the raw
  // errno rather than reporting a parse error.
  MemoryStream reset(ctx_);
  reset.head = "\"Get";
  reset.read_error = std::make_error_code(std::errc::connection_reset);
  auto failed = run(ctx_, codec_.read_request(narvo::sync::kSyncProtocol, reset));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), IoErrorKind::ConnectionReset);
  EXPECT_EQ(failed.error().raw_os_error(), ECONNRESET);

  // A failed write is reported as BrokenPipe, and the close is never reached.
  MemoryStream no_write(ctx_);
  no_write.write_error = std::make_error_code(std::errc::broken_pipe);
  auto w = run(ctx_, codec_.write_response(narvo::sync::kSyncProtocol, no_write, SyncResponse::Error{"m"}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_FALSE(no_write.write_closed);

  // The document was written in full before the close failed, so the error comes from closing
  // alone.
  MemoryStream no_close(ctx_);
  no_close.close_error = std::make_error_code(std::errc::not_connected);
  auto c = run(ctx_, codec_.write_request(narvo::sync::kSyncProtocol, no_close, SyncRequest::GetIndex{}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), IoErrorKind::NotConnected);
  EXPECT_EQ(no_close.written, "\"GetIndex\"");
}

// Debug forms are what log lines show. The Handshake form leaves out network_id, and strings are
// escaped, so "b\n" appears with a backslash.
TEST(SyncDebug, FormsForLogLines) {
  using narvo::sync::debug_string;
  EXPECT_EQ(debug_string(SyncRequest(SyncRequest::GetIndex{})), "GetIndex");
  const std::string hs = debug_string(SyncRequest(SyncRequest::Handshake{"secret-net", "a", "b\n"}));
  EXPECT_EQ(hs, "Handshake { node_id: \"a\", node_name: \"b\\n\" }");
  EXPECT_EQ(hs.find("secret-net"), std::string::npos);
  EXPECT_EQ(debug_string(SyncRequest(SyncRequest::GetChunks{})), "GetChunks { hashes: [] }");
  EXPECT_EQ(debug_string(SyncResponse(SyncResponse::HandshakeRejected{"r"})), "HandshakeRejected { reason: \"r\" }");
  EXPECT_EQ(debug_string(SyncResponse(SyncResponse::Index{})), "Index { entries: [] }");
  EXPECT_EQ(debug_string(SyncResponse(SyncResponse::HandshakeOk{"a", "b"})),
            "HandshakeOk { node_id: \"a\", node_name: \"b\" }");
  EXPECT_EQ(debug_string(SyncResponse(SyncResponse::Error{"m"})), "Error { message: \"m\" }");
  ChunkData d;
  d.data = {7};
  // Only the prefix is compared, because the hash formatting follows it.
  EXPECT_EQ(debug_string(SyncResponse(SyncResponse::Chunks{{d}})).substr(0, 36), "Chunks { chunks: [ChunkData { hash: ");
}

// Checks each SyncError constructor's display message, its cause chain and its debug form.
TEST(SyncError, MessagesCausesAndDebug) {
  using narvo::sync::SyncError;
  EXPECT_EQ(SyncError::timeout().message(), "Request timed out");
  EXPECT_TRUE(SyncError::timeout().causes().empty());
  EXPECT_EQ(SyncError::timeout().debug(), "Timeout");
  EXPECT_EQ(SyncError::connection_failed("").message(), "Connection failed: ");
  EXPECT_EQ(SyncError::connection_failed("x").debug(), "ConnectionFailed(\"x\")");
  EXPECT_EQ(SyncError::network_id_mismatch("a", "b").message(), "Network ID mismatch: expected a, got b");
  EXPECT_EQ(SyncError::network_id_mismatch("a", "b").debug(), "NetworkIdMismatch { expected: \"a\", actual: \"b\" }");
  EXPECT_EQ(SyncError::chunk_verification_failed("x", "y").message(), "Chunk verification failed: expected x, got y");
  EXPECT_EQ(SyncError::chunk_verification_failed("x", "y").debug(),
            "ChunkVerificationFailed { expected: \"x\", got: \"y\" }");
  EXPECT_EQ(SyncError::handshake_rejected("r").message(), "Handshake rejected: r");
  EXPECT_EQ(SyncError::peer_not_found("p").message(), "Peer not found: p");
  EXPECT_EQ(SyncError::protocol("q").message(), "Protocol error: q");

  // A CoreError converts to a SyncError. The message is prefixed with "Core error: ", and the
  // inner message becomes the single cause.
  const SyncError core = narvo::core::CoreError::chunk_not_found("ab");
  EXPECT_EQ(core.message(), "Core error: Chunk not found: ab");
  EXPECT_EQ(core.causes(), std::vector<std::string>{"Chunk not found: ab"});
  EXPECT_EQ(core.debug(), "Core(ChunkNotFound(\"ab\"))");

  // A CoreError that wraps an IoError yields two causes: the CoreError's message, then the
  // IoError's own.
  const SyncError core_io = narvo::core::CoreError(narvo::core::IoError::simple(IoErrorKind::UnexpectedEof));
  EXPECT_EQ(core_io.causes(), (std::vector<std::string>{"IO error: unexpected end of file", "unexpected end of file"}));

  const SyncError io = narvo::core::IoError::simple(IoErrorKind::WriteZero);
  EXPECT_EQ(io.message(), "IO error: write zero");
  EXPECT_EQ(io.causes(), std::vector<std::string>{"write zero"});
}

}  // namespace

// The behaviour's form of the codec: a failure of the stream keeps the stream's own code
// (so a peer that went away reads as a closed connection, not a protocol violation);
// a document that does not parse is invalid input.
TEST_F(Codec, ExchangeKeepsTheStreamsOwnErrorCodes) {
  using narvo::p2p::YamuxErrc;
  // Unlike SyncCodec, the exchange reports plain std::error_code values. These tests check that
  // stream codes pass through unchanged.
  narvo::sync::SyncExchange exchange;
  // A case runs the write path when write_error is set and the read path otherwise; `expected` is
  // the code that path must return.
  struct Case {
    const char* name;
    std::string text;
    std::error_code read_error, write_error;
    std::error_code expected;
  };
  // The first case has partial content, so its error arrives only after the reader has consumed
  // real bytes. A document that fails to parse maps to invalid_input.
  const Case cases[] = {
      {"session ended while reading", "{\"Index\":", make_error_code(YamuxErrc::session_closed), {},
       make_error_code(YamuxErrc::session_closed)},
      {"stream reset while reading", "", make_error_code(YamuxErrc::stream_reset), {},
       make_error_code(YamuxErrc::stream_reset)},
      {"stream reset while writing", "", {}, make_error_code(YamuxErrc::stream_reset),
       make_error_code(YamuxErrc::stream_reset)},
      {"not a document", "{\"Nope\":null}", {}, {}, narvo::p2p::make_error_code(narvo::p2p::Errc::invalid_input)},
  };
  for (const auto& c : cases) {
    MemoryStream s(ctx_);
    s.head = c.text;
    s.read_error = c.read_error;
    s.write_error = c.write_error;
    std::error_code got;
    // A write error is only seen on the write path, so these cases write a response instead of
    // reading one.
    if (c.write_error) {
      SyncResponse response(SyncResponse::Error{"x"});
      got = run(ctx_, exchange.write_response(narvo::sync::kSyncProtocol, s, std::move(response)));
    } else {
      auto r = run(ctx_, exchange.read_response(narvo::sync::kSyncProtocol, s));
      ASSERT_FALSE(r) << c.name;
      got = r.error();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}
