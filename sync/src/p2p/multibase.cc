/*
 * Encodes bytes as base58btc or base32 text and decodes them back. Decoding goes through 256-entry
 * tables built at compile time from the alphabet strings, where -1 marks a character outside the
 * alphabet. Base58 treats the bytes as one big-endian number, converted by repeated
 * multiply-and-add with carries, while leading zero bytes and leading '1's map one to one. Base32
 * moves bits through a small shift buffer, five at a time out and eight at a time in.
 */
#include "sync/src/p2p/multibase.h"

#include <array>

namespace narvo::p2p {
namespace {

constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";

// Every byte starts at -1, then each alphabet character gets its index.
constexpr std::array<std::int8_t, 256> base58_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kBase58Alphabet.size(); ++i) t[static_cast<unsigned char>(kBase58Alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr std::array<std::int8_t, 256> base32_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kBase32Alphabet.size(); ++i) {
    const char c = kBase32Alphabet[i];
    t[static_cast<unsigned char>(c)] = static_cast<std::int8_t>(i);
    // The upper-case letters get the same index as their lower-case ones, so decoding ignores
    // case; the digits have no case.
    if (c >= 'a' && c <= 'z') t[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr auto kBase58Table = base58_table();
constexpr auto kBase32Table = base32_table();

}  // namespace

std::string base58btc_encode(std::span<const std::uint8_t> data) {
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Big-endian base-58 digits of the number, least significant last.
  std::vector<std::uint8_t> digits;
  // About 1.38 base-58 digits are needed per input byte; this only reserves space.
  digits.reserve(data.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < data.size(); ++i) {
    // Multiplies the digits so far by 256 and adds the byte, starting from the least significant
    // digit. Example: bytes {1, 0}: the first byte gives digits [1]. The second gives 256: 256 %
    // 58 = 24 with carry 4, so the digits become [4, 24], and 4 * 58 + 24 = 256.
    unsigned carry = data[i];
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
      carry += static_cast<unsigned>(*it) << 8;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.insert(digits.begin(), static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (std::uint8_t d : digits) out.push_back(kBase58Alphabet[d]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base58btc_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> bytes;  // big-endian
  bytes.reserve(text.size());
  for (std::size_t i = ones; i < text.size(); ++i) {
    const int v = kBase58Table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(v);
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
      // Multiplies the bytes so far by 58 and adds the digit, the mirror of the encoder.
      carry += static_cast<unsigned>(*it) * 58;
      *it = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.insert(bytes.begin(), static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // Each leading '1' becomes one zero byte, matching the encoder's handling of leading zeros.
  std::vector<std::uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::string base32_encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Leftover bits are padded with zeros on the right. Example: one byte gives one full character
  // plus 3 bits, shifted left by 2 into a second character.
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = kBase32Table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<unsigned>(v);
    bits += 5;
    // Each character adds only 5 bits, so at most one byte is ready per character.
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  // A valid encoding leaves fewer than 5 bits over, all zero.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace narvo::p2p
