// ByteStream: a reliable, ordered, bidirectional byte stream. The layers of the peer stack
// stack on it: a TCP socket is one, a Noise session over a ByteStream is one, and each Yamux
// stream over a Noise session is one. multistream-select negotiates over any of them.
//
// Threading: every operation of one stream runs on that stream's executor (a strand of the
// runtime); at most one read_some and at most one write_all may be outstanding at a time.
// The owner of a ByteStream owns the layer below it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace narvo::p2p {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  virtual asio::any_io_executor get_executor() = 0;

  // Reads at least one byte into `buf` (which is not empty) and returns how many. At the end
  // of the stream (the remote closed its side) returns 0 with `ec` set to asio::error::eof;
  // on failure returns 0 with `ec` set.
  virtual asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf, std::error_code& ec) = 0;

  // Writes all of `data`, or fails with `ec` set.
  virtual asio::awaitable<void> write_all(std::span<const std::uint8_t> data, std::error_code& ec) = 0;

  // Half-close: this side writes nothing more; reading goes on until the remote closes.
  virtual asio::awaitable<void> close_write(std::error_code& ec) = 0;

  // Aborts both directions at once; outstanding operations end with an error. Never throws.
  virtual void reset() noexcept = 0;

  // Gives back memory that the stream keeps for the traffic to come (a send buffer that
  // back-to-back writes reuse); the stream stays usable. For the layer above, once its own
  // traffic has gone quiet; never while a write_all is outstanding. Keeps nothing by default.
  virtual void release_buffers() noexcept {}
};

}  // namespace narvo::p2p
