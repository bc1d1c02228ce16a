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
using vosk::unexpected;

// Bytes asked of the stream per read.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxReadBlock = 4 * 1024 * 1024;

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
  // The bytes are collected in blocks and joined once at the end into a buffer of exactly
  // their size: a buffer grown by doubling would hold up to twice the message, and three
  // times while it moves. A block is a quarter of what arrived so far (at least 64 KiB, at
  // most 4 MiB), so the blocks hold at most a quarter more than the message.
  std::vector<p2p::LargeBytes> blocks;
  std::size_t total = 0;
  std::size_t filled = 0;  // bytes in the last block
  while (total < limit) {
    if (blocks.empty() || filled == blocks.back().size()) {
      const std::size_t size = std::min(std::clamp(total / 4, kReadChunk, kMaxReadBlock), limit - total);
      blocks.emplace_back(size);
      filled = 0;
    }
    p2p::LargeBytes& block = blocks.back();
    std::error_code ec;
    const std::size_t n = co_await stream.read_some(std::span(block.data() + filled, block.size() - filled), ec);
    filled += n;
    total += n;
    if (ec == asio::error::eof) break;
    if (ec) co_return unexpected(io_error_from(ec));
    if (n == 0) break;  // a stream that reports neither data nor error has ended
  }
  std::vector<std::uint8_t> out;
  out.reserve(total);
  p2p::advise_large_pages(out.data(), total);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::size_t used = i + 1 == blocks.size() ? filled : blocks[i].size();
    out.insert(out.end(), blocks[i].begin(), blocks[i].begin() + static_cast<std::ptrdiff_t>(used));
    p2p::LargeBytes().swap(blocks[i]);  // released as soon as it is copied
  }
  co_return out;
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

asio::awaitable<vosk::Expected<void, IoError>> SyncCodec::write_answer(Protocol protocol, p2p::ByteStream& stream,
                                                                      SyncAnswer answer) const {
  if (auto* plain = std::get_if<SyncResponse>(&answer.value))
    co_return co_await write_response(protocol, stream, std::move(*plain));
  EncodedResponse& encoded = std::get<EncodedResponse>(answer.value);
  for (p2p::LargeText& piece : encoded.pieces) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    for (std::size_t at = 0; at < bytes.size(); at += kWriteSlice) {
      const auto slice = bytes.subspan(at, std::min(kWriteSlice, bytes.size() - at));
      std::error_code ec;
      co_await stream.write_all(slice, ec);
      if (ec) co_return unexpected(io_error_from(ec));
      encoded.hold.release(slice.size());
    }
    p2p::LargeText().swap(piece);
  }
  encoded.hold.reset();
  std::error_code ec;
  co_await stream.close_write(ec);
  if (ec) co_return unexpected(io_error_from(ec));
  co_return vosk::Expected<void, IoError>{};
}

std::size_t EncodedResponse::size() const {
  std::size_t n = 0;
  for (const auto& p : pieces) n += p.size();
  return n;
}

std::string EncodedResponse::text() const {
  std::string out;
  out.reserve(size());
  for (const auto& p : pieces) out.append(p.data(), p.size());
  return out;
}

}  // namespace narvo::sync
