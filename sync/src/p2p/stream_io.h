// Helpers over a ByteStream shared by the protocols that frame their own messages
// (multistream-select, Noise). Same threading rules as the stream itself.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "sync/src/p2p/byte_stream.h"

namespace narvo::p2p {

// Fills `buf` completely. An end of stream before the last byte sets `ec` to
// asio::error::eof when no byte at all was read, else to Errc::connection_closed (the
// remote stopped in the middle of a message).
asio::awaitable<void> read_exact(ByteStream& stream, std::span<std::uint8_t> buf, std::error_code& ec);

}  // namespace narvo::p2p
