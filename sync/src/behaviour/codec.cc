#include "sync/src/behaviour/codec.h"

#include <asio/error.hpp>

#include <algorithm>
#include <span>
#include <string>

namespace narvo::sync {

namespace {

using core::IoError;
using core::IoErrorKind;
using vosk::unexpected;

// Bytes asked of the stream per read.
constexpr std::size_t kReadChunk = 64 * 1024;

asio::awaitable<vosk::Expected<void, IoError>> write_all_and_close(p2p::ByteStream& stream, std::string text) {
  std::error_code ec;
  co_await stream.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), ec);
  if (ec) co_return unexpected(io_error_from(ec));
  co_await stream.close_write(ec);
  if (ec) co_return unexpected(io_error_from(ec));
  co_return vosk::Expected<void, IoError>{};
}

}  // namespace

IoError io_error_from(const std::error_code& ec) {
  if (ec == asio::error::eof) return IoError::simple(IoErrorKind::UnexpectedEof);
  return IoError::from_error_code(ec);
}

asio::awaitable<vosk::Expected<std::vector<std::uint8_t>, IoError>> read_to_end(p2p::ByteStream& stream,
                                                                               std::size_t limit) {
  std::vector<std::uint8_t> buf;
  while (buf.size() < limit) {
    const std::size_t want = std::min(kReadChunk, limit - buf.size());
    const std::size_t have = buf.size();
    buf.resize(have + want);
    std::error_code ec;
    const std::size_t n = co_await stream.read_some(std::span(buf.data() + have, want), ec);
    buf.resize(have + n);
    if (ec == asio::error::eof) break;
    if (ec) co_return unexpected(io_error_from(ec));
    if (n == 0) break;  // a stream that reports neither data nor error has ended
  }
  co_return buf;
}

asio::awaitable<vosk::Expected<SyncRequest, IoError>> SyncCodec::read_request(Protocol, p2p::ByteStream& stream) const {
  auto bytes = co_await read_to_end(stream, MAX_MESSAGE_SIZE);
  if (!bytes) co_return unexpected(std::move(bytes).error());
  auto request = request_from_json(*bytes);
  if (!request) co_return unexpected(IoError::with_json(IoErrorKind::InvalidData, std::move(request).error()));
  co_return std::move(*request);
}

asio::awaitable<vosk::Expected<SyncResponse, IoError>> SyncCodec::read_response(Protocol,
                                                                               p2p::ByteStream& stream) const {
  auto bytes = co_await read_to_end(stream, MAX_MESSAGE_SIZE);
  if (!bytes) co_return unexpected(std::move(bytes).error());
  auto response = response_from_json(*bytes);
  if (!response) co_return unexpected(IoError::with_json(IoErrorKind::InvalidData, std::move(response).error()));
  co_return std::move(*response);
}

asio::awaitable<vosk::Expected<void, IoError>> SyncCodec::write_request(Protocol, p2p::ByteStream& stream,
                                                                       SyncRequest request) const {
  co_return co_await write_all_and_close(stream, to_json(request));
}

asio::awaitable<vosk::Expected<void, IoError>> SyncCodec::write_response(Protocol, p2p::ByteStream& stream,
                                                                        SyncResponse response) const {
  co_return co_await write_all_and_close(stream, to_json(response));
}

}  // namespace narvo::sync
