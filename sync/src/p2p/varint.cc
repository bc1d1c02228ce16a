/*
 * Writes, sizes and reads unsigned varints; `uvarint_length` counts the bytes `append_uvarint`
 * would write.
 */
#include "sync/src/p2p/varint.h"

namespace narvo::p2p {

void append_uvarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  // Example: 300 is written as 0xAC 0x02, its low group with the continuation bit set, followed by
  // 2.
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::size_t uvarint_length(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

Result<Uvarint> decode_uvarint(std::span<const std::uint8_t> in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i == kMaxUvarintLength) return unexpected(make_error(Errc::invalid_input, "varint longer than 9 bytes"));
    const std::uint8_t b = in[i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A last byte of zero after other bytes adds no bits, as in 0x80 0x00 for 0; only the
      // one-byte 0x00 is accepted.
      if (b == 0 && i > 0) return unexpected(make_error(Errc::invalid_input, "varint not minimally encoded"));
      return Uvarint{value, i + 1};
    }
  }
  return unexpected(make_error(Errc::invalid_input, "truncated varint"));
}

}  // namespace narvo::p2p
