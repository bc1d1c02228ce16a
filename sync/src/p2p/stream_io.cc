#include "sync/src/p2p/stream_io.h"

#include <asio/error.hpp>

#include <algorithm>
#include <cstring>

#include "sync/src/p2p/error.h"

namespace narvo::p2p {

asio::awaitable<void> read_exact(ByteStream& stream, std::span<std::uint8_t> buf, std::error_code& ec) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const std::size_t n = co_await stream.read_some(buf.subspan(got), ec);
    if (ec) {
      if (ec == asio::error::eof && got > 0) ec = make_error_code(Errc::connection_closed);
      co_return;
    }
    got += n;
  }
}

namespace {
constexpr std::size_t kCommitShare = 8;  // the writable part runs an eighth ahead of the bytes
constexpr std::size_t kMinCommit = 64 * 1024;
constexpr std::size_t kMaxCommit = 4 * 1024 * 1024;
}  // namespace

asio::awaitable<MessageBytes> read_message(ByteStream& stream, std::size_t limit, std::error_code& ec) {
  ec.clear();
  MessageBytes m;
  std::uint8_t* at = nullptr;  // where the bytes go
  std::size_t room = std::min(limit, MessageBytes::kFirstBlock);
  if (room > 0) {
    m.first_ = std::make_unique_for_overwrite<std::uint8_t[]>(room);
    at = m.first_.get();
  }
  while (m.size_ < limit) {
    if (m.size_ == room) {
      // Full: the message continues in a block of the whole limit, which grows in place.
      if (!m.grown_.data()) {
        m.grown_ = GrowingBlock(limit);
        if (!m.grown_.commit(m.size_)) {
          ec = std::make_error_code(std::errc::not_enough_memory);
          co_return MessageBytes();
        }
        std::memcpy(m.grown_.data(), m.first_.get(), m.size_);
        m.first_.reset();
        at = m.grown_.data();
      }
      const std::size_t step = std::clamp(m.size_ / kCommitShare, kMinCommit, kMaxCommit);
      if (!m.grown_.commit(m.size_ + step)) {
        ec = std::make_error_code(std::errc::not_enough_memory);
        co_return MessageBytes();
      }
      room = std::min(limit, m.grown_.committed());
    }
    std::error_code rec;
    const std::size_t n = co_await stream.read_some(std::span(at + m.size_, room - m.size_), rec);
    m.size_ += n;
    if (rec == asio::error::eof) break;
    if (rec) {
      ec = rec;
      co_return MessageBytes();
    }
    if (n == 0) break;  // a stream that reports neither data nor error has ended
  }
  co_return m;
}

}  // namespace narvo::p2p
