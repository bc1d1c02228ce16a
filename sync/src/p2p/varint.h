// Unsigned varints of the multiformats family (multiaddr codes, multihash and CID headers,
// multistream-select length prefixes): 7 bits per byte, least significant group first, the
// high bit set on every byte but the last. Values are at most 63 bits (9 bytes), and a
// decoder accepts only the minimal encoding, so every value has exactly one form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sync/src/p2p/error.h"

namespace narvo::p2p {

inline constexpr std::size_t kMaxUvarintLength = 9;

struct Uvarint {
  std::uint64_t value;
  std::size_t length;  // bytes consumed
};

void append_uvarint(std::vector<std::uint8_t>& out, std::uint64_t value);
std::size_t uvarint_length(std::uint64_t value);

// Decodes the varint at the front of `in`. Errors: truncated input, more than 9 bytes,
// a non-minimal encoding (a trailing zero group).
Result<Uvarint> decode_uvarint(std::span<const std::uint8_t> in);

}  // namespace narvo::p2p
