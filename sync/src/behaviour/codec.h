// SyncCodec: how the request-response behaviour reads and writes the sync protocol's
// messages on a stream.
//
// One exchange per stream: the asking side writes its request and half-closes; the
// answering side reads to the end of the stream, writes its response and half-closes; the
// asking side reads to the end. No length prefix, no framing beyond the end of the stream.
//
// Reading collects at most MAX_MESSAGE_SIZE (64 MiB) bytes: reaching the limit ends the
// read without error and leaves the rest of the stream unread; the collected text must then
// be one complete document (white space around it allowed). Every JSON failure, an empty
// or cut stream included, is an IoError of kind InvalidData carrying the JSON error; stream
// errors are returned as the stream reports them.
//
// Writing builds the whole compact text first (in a buffer of its exact size), writes it
// all, then half-closes the stream; an answer already encoded is written as its pieces.
// A failed write leaves the stream as it is (the codec does not close it).
//
// The codec holds no state; one value serves every stream. Each operation runs on the
// stream's executor; many may run at once on different streams.
#pragma once

// Standard headers before Asio's: Asio chooses how it allocates coroutine frames by what
// the standard library has declared before it, and every translation unit must choose alike.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/src/expected.h"
#include "core/src/io_error.h"
#include "sync/src/p2p/byte_stream.h"
#include "sync/src/p2p/large_block.h"
#include "sync/src/p2p/resource_manager.h"
#include "sync/src/p2p/stream_io.h"
#include "sync/src/protocol.h"

namespace narvo::sync {

// A stream error as the codec reports it (the end of a stream read as UnexpectedEof).
core::IoError io_error_from(const std::error_code& ec);

// Reads `stream` to its end, but at most `limit` bytes, each byte written once where it
// stays (p2p::read_message).
asio::awaitable<Expected<p2p::MessageBytes, core::IoError>> read_to_end(p2p::ByteStream& stream,
                                                                             std::size_t limit);

// The most bytes of an encoded answer handed to its stream in one write.
inline constexpr std::size_t kWriteSlice = 256 * 1024;

// A response already in its compact JSON text, in pieces, with the bytes it holds counted
// in `hold`: written in slices of at most kWriteSlice bytes, each slice given back to the
// budgets once it is written and each piece freed once it is.
struct EncodedResponse {
  std::vector<p2p::LargeText> pieces;
  p2p::BudgetHold hold;
  std::size_t size() const;
  std::string text() const;  // the pieces joined (for tests and logs)
};

// What the answering side writes: a response, or one already encoded.
struct SyncAnswer {
  std::variant<SyncResponse, EncodedResponse> value;

  template <class V>
    requires std::is_constructible_v<SyncResponse, V&&>
  SyncAnswer(V&& v) : value(std::in_place_index<0>, std::forward<V>(v)) {}  // NOLINT(implicit)
  SyncAnswer(EncodedResponse e) : value(std::in_place_index<1>, std::move(e)) {}  // NOLINT(implicit)
};

class SyncCodec {
 public:
  // The negotiated protocol name is passed through and not used.
  using Protocol = std::string_view;

  asio::awaitable<Expected<SyncRequest, core::IoError>> read_request(Protocol protocol,
                                                                           p2p::ByteStream& stream) const;
  asio::awaitable<Expected<SyncResponse, core::IoError>> read_response(Protocol protocol,
                                                                             p2p::ByteStream& stream) const;
  asio::awaitable<Expected<void, core::IoError>> write_request(Protocol protocol, p2p::ByteStream& stream,
                                                                     SyncRequest request) const;
  asio::awaitable<Expected<void, core::IoError>> write_response(Protocol protocol, p2p::ByteStream& stream,
                                                                      SyncResponse response) const;
  // A response, or the pieces of an encoded one, then the half-close.
  asio::awaitable<Expected<void, core::IoError>> write_answer(Protocol protocol, p2p::ByteStream& stream,
                                                                    SyncAnswer answer) const;
};

}  // namespace narvo::sync
