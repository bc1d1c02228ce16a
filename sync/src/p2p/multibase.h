// The text encodings of binary identifiers: base58btc (the Bitcoin alphabet, leading zero
// bytes written as '1') and base32 (RFC 4648 alphabet in lower case, no padding), as the
// multibase forms of peer ids use them. Decoding base58 costs time quadratic in the input
// length: callers bound the input first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace narvo::p2p {

std::string base58btc_encode(std::span<const std::uint8_t> data);
// Nothing for a character outside the alphabet.
std::optional<std::vector<std::uint8_t>> base58btc_decode(std::string_view text);

std::string base32_encode(std::span<const std::uint8_t> data);
// Accepts lower or upper case, no padding; nothing for a bad character or for trailing
// bits that are not zero (so that every byte string has one text form).
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

}  // namespace narvo::p2p
