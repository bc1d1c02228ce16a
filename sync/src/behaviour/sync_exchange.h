// SyncExchange: the sync protocol's codec in the form the request-response behaviour takes.
//
// It runs SyncCodec and hands its failures to the behaviour as error codes: a failure of
// the stream itself is returned with the stream's own code (a reset stream, a session
// that ended, an operating system error), so that a peer that went away reads as a
// closed connection; a document that does not parse becomes Errc::invalid_input; of the
// other codec failures an operating system error keeps its errno (system category), a
// stream cut short becomes Errc::connection_closed, anything else
// Errc::protocol_violation. The codec's full text (the JSON error with its position) is
// logged at debug level under `narvo_sync::network` before it is reduced to a code, with
// the peer-supplied parts escaped.
//
// Stateless and cheap to copy; every operation runs on the stream's executor.
#pragma once

#include <asio/awaitable.hpp>

#include <string_view>
#include <system_error>

#include "base/src/expected.h"
#include "core/src/io_error.h"
#include "sync/src/behaviour/codec.h"
#include "sync/src/p2p/byte_stream.h"
#include "sync/src/protocol.h"

namespace narvo::sync {

// The error code that stands for a codec failure in the request-response behaviour.
std::error_code exchange_error_code(const core::IoError& error);

class SyncExchange {
 public:
  using Request = SyncRequest;
  using Response = SyncResponse;
  using Answer = SyncAnswer;

  // The most an answer may hold: a whole message for GetIndex and GetChunks; a few KiB
  // for the answers to a Handshake.
  static std::size_t answer_bound(const SyncRequest& request);

  asio::awaitable<Expected<SyncRequest, std::error_code>> read_request(std::string_view protocol,
                                                                             p2p::ByteStream& stream);
  asio::awaitable<Expected<SyncResponse, std::error_code>> read_response(std::string_view protocol,
                                                                               p2p::ByteStream& stream);
  asio::awaitable<std::error_code> write_request(std::string_view protocol, p2p::ByteStream& stream,
                                                 SyncRequest request);
  asio::awaitable<std::error_code> write_response(std::string_view protocol, p2p::ByteStream& stream,
                                                  SyncAnswer answer);

 private:
  SyncCodec codec_;
};

}  // namespace narvo::sync
