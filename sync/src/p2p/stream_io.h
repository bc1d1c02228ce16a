// Helpers over a ByteStream shared by the protocols that frame their own messages
// (multistream-select, Noise) and by the codecs that read a message to the end of its
// stream. Same threading rules as the stream itself.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "sync/src/p2p/byte_stream.h"
#include "sync/src/p2p/large_block.h"

namespace narvo::p2p {

// Fills `buf` completely. An end of stream before the last byte sets `ec` to
// asio::error::eof when no byte at all was read, else to Errc::connection_closed (the
// remote stopped in the middle of a message).
asio::awaitable<void> read_exact(ByteStream& stream, std::span<std::uint8_t> buf, std::error_code& ec);

// The bytes of one message read to the end of its stream, each written once where it
// stays: a message of at most kFirstBlock bytes in a heap block of that size (not zeroed),
// a longer one in a GrowingBlock of the read's limit (large_block.h), into which the first
// block's bytes move once and the rest is read in place. Move-only.
class MessageBytes {
 public:
  static constexpr std::size_t kFirstBlock = 64 * 1024;

  MessageBytes() = default;
  MessageBytes(MessageBytes&&) noexcept = default;
  MessageBytes& operator=(MessageBytes&&) noexcept = default;

  const std::uint8_t* data() const noexcept { return grown_.data() ? grown_.data() : first_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data(), size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return bytes(); }  // NOLINT(implicit)
  const std::uint8_t* begin() const noexcept { return data(); }
  const std::uint8_t* end() const noexcept { return data() + size_; }

 private:
  friend asio::awaitable<MessageBytes> read_message(ByteStream&, std::size_t, std::error_code&);

  std::unique_ptr<std::uint8_t[]> first_;
  GrowingBlock grown_;
  std::size_t size_ = 0;
};

// Reads `stream` to its end, but at most `limit` bytes (reaching the limit ends the read
// without error and leaves the rest unread). A stream error other than its end goes to
// `ec`, and what was read is dropped.
//
// What a read holds is what arrived and little more, since a remote decides how much of it
// there is: a long message's block is made writable in steps of an eighth of what arrived
// so far (at least 64 KiB, at most 4 MiB) ahead of the bytes, so it holds at most an eighth
// more than the bytes read (and, past 16 MiB, one large page).
asio::awaitable<MessageBytes> read_message(ByteStream& stream, std::size_t limit, std::error_code& ec);

}  // namespace narvo::p2p
