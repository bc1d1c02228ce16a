/*
 * Carries out the codec's four message operations and the encoded-answer path: reads gather the
 * stream through `read_to_end` and parse the JSON, and writes serialise to text and go through
 * `write_all_and_close`. `write_answer` either hands a plain response to `write_response` or
 * streams pre-encoded pieces slice by slice, giving budget back as it goes. `io_error_from` turns
 * every stream error into the codec's IoError, so all operations report errors alike.
 */
#include "sync/src/behaviour/codec.h"

#include <asio/error.hpp>

#include <algorithm>
#include <span>
#include <string>

#include "sync/src/p2p/swarm.h"

namespace narvo::sync {

namespace {

using core::IoError;
using core::IoErrorKind;

// Takes the text by value so it stays alive across the suspensions; the half-close comes only
// after every byte is written, and a write error returns before any close.
asio::awaitable<Expected<void, IoError>> write_all_and_close(p2p::ByteStream& stream, std::string text) {
  std::error_code ec;
  co_await stream.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), ec);
  if (ec) co_return unexpected(io_error_from(ec));
  co_await stream.close_write(ec);
  if (ec) co_return unexpected(io_error_from(ec));
  co_return Expected<void, IoError>{};
}

}  // namespace

IoError io_error_from(const std::error_code& ec) {
  // The end of the stream is reported as UnexpectedEof; every other code keeps its own meaning.
  if (ec == asio::error::eof) return IoError::simple(IoErrorKind::UnexpectedEof);
  return IoError::from_error_code(ec);
}

asio::awaitable<Expected<p2p::MessageBytes, IoError>> read_to_end(p2p::ByteStream& stream, std::size_t limit) {
  std::error_code ec;
  p2p::MessageBytes out = co_await p2p::read_message(stream, limit, ec);
  if (ec) co_return unexpected(io_error_from(ec));
  co_return out;
}

asio::awaitable<Expected<SyncRequest, IoError>> SyncCodec::read_request(Protocol, p2p::ByteStream& stream) const {
  auto bytes = co_await read_to_end(stream, MAX_MESSAGE_SIZE);
  if (!bytes) co_return unexpected(std::move(bytes).error());
  // An empty or cut read fails here as a JSON error, reported as InvalidData.
  auto request = request_from_json(*bytes);
  if (!request) co_return unexpected(IoError::with_json(IoErrorKind::InvalidData, std::move(request).error()));
  co_return std::move(*request);
}

asio::awaitable<Expected<SyncResponse, IoError>> SyncCodec::read_response(Protocol,
                                                                               p2p::ByteStream& stream) const {
  auto bytes = co_await read_to_end(stream, MAX_MESSAGE_SIZE);
  if (!bytes) co_return unexpected(std::move(bytes).error());
  auto response = response_from_json(*bytes);
  if (!response) co_return unexpected(IoError::with_json(IoErrorKind::InvalidData, std::move(response).error()));
  co_return std::move(*response);
}

asio::awaitable<Expected<void, IoError>> SyncCodec::write_request(Protocol, p2p::ByteStream& stream,
                                                                       SyncRequest request) const {
  co_return co_await write_all_and_close(stream, to_json(request));
}

asio::awaitable<Expected<void, IoError>> SyncCodec::write_response(Protocol, p2p::ByteStream& stream,
                                                                        SyncResponse response) const {
  co_return co_await write_all_and_close(stream, to_json(response));
}

asio::awaitable<Expected<void, IoError>> SyncCodec::write_answer(Protocol protocol, p2p::ByteStream& stream,
                                                                      SyncAnswer answer) const {
  // A plain response goes through `write_response`, which also half-closes.
  if (auto* plain = std::get_if<SyncResponse>(&answer.value))
    co_return co_await write_response(protocol, stream, std::move(*plain));
  EncodedResponse& encoded = std::get<EncodedResponse>(answer.value);
  for (p2p::LargeText& piece : encoded.pieces) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    // A piece of 614400 bytes is written as slices of 262144, 262144 and 90112 bytes.
    for (std::size_t at = 0; at < bytes.size(); at += kWriteSlice) {
      const auto slice = bytes.subspan(at, std::min(kWriteSlice, bytes.size() - at));
      std::error_code ec;
      co_await stream.write_all(slice, ec);
      if (ec) co_return unexpected(io_error_from(ec));
      // The budget is given back as each slice leaves, so the hold shrinks while the write is in
      // progress; an error returns before `reset`.
      encoded.hold.release(slice.size());
    }
    // Swapping with an empty value frees the piece's storage now rather than when the whole answer
    // ends.
    p2p::LargeText().swap(piece);
  }
  // Gives back whatever the hold still counts once every piece is written.
  encoded.hold.reset();
  std::error_code ec;
  co_await stream.close_write(ec);
  if (ec) co_return unexpected(io_error_from(ec));
  co_return Expected<void, IoError>{};
}

std::size_t EncodedResponse::size() const {
  std::size_t n = 0;
  for (const auto& p : pieces) n += p.size();
  return n;
}

// Reserves the exact total first, so joining the pieces allocates once.
std::string EncodedResponse::text() const {
  std::string out;
  out.reserve(size());
  for (const auto& p : pieces) out.append(p.data(), p.size());
  return out;
}

}  // namespace narvo::sync
