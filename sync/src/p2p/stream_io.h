// Helpers over a ByteStream shared by the protocols that frame their own messages
// (multistream-select, Noise) and by the codecs that read a message to the end of its
// stream. Same threading rules as the stream itself.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "sync/src/p2p/byte_stream.h"

namespace narvo::p2p {

// Fills `buf` completely. An end of stream before the last byte sets `ec` to
// asio::error::eof when no byte at all was read, else to Errc::connection_closed (the
// remote stopped in the middle of a message).
asio::awaitable<void> read_exact(ByteStream& stream, std::span<std::uint8_t> buf, std::error_code& ec);

// Reads `stream` to its end, but at most `limit` bytes (reaching the limit ends the read
// without error and leaves the rest unread). A stream error other than its end goes to
// `ec`, and what was read is dropped.
//
// What a read holds is what arrived and little more, since a remote decides how much of
// it there is: the bytes are collected in blocks that grow with the message (an eighth of
// what arrived so far, at least 64 KiB and at most 4 MiB; the large ones are mapped with
// large pages, see large_block.h) and joined once at the end into a buffer of exactly
// their size, each block freed as soon as it is copied. So the blocks hold at most an
// eighth more than the bytes read, and the join at most one block more than the message.
// (A buffer grown by doubling would hold up to twice the message, and three times while
// it moves.)
asio::awaitable<std::vector<std::uint8_t>> read_message(ByteStream& stream, std::size_t limit, std::error_code& ec);

}  // namespace narvo::p2p
