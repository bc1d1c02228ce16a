/*
 * Classifies and walks UTF-8 text one code point at a time. utf8_sequence_length is the single
 * check of one sequence: the lead byte's form, the presence and form of each continuation byte,
 * then the rejection of overlong forms, surrogates and values past U+10FFFF. is_valid_utf8 and
 * trim_unicode_whitespace both step through text with it. decode_at trusts the length it is given,
 * so it is called only after that check.
 */
#include "base/src/utf8.h"

#include <cstdint>
#include <cstring>

namespace narvo {

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  // ASCII returns early. A lone continuation byte (0x80 to 0xbf) and any byte from 0xf8 up fall to
  // the final else and give 0.
  if (b0 < 0x80) return 1;
  if ((b0 & 0xe0) == 0xc0) {
    n = 2;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Overlong forms are rejected. For example C0 AF decodes to 0x2f, which is below 0x80, so the
  // result is 0.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  if (cp >= 0xd800 && cp <= 0xdfff) return 0;
  if (cp > 0x10ffff) return 0;
  return n;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // A set high bit in any of the eight bytes sends the loop to the byte-wise path. memcpy
      // avoids an unaligned read.
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    while (i < s.size() && static_cast<std::uint8_t>(s[i]) < 0x80) ++i;
    if (i == s.size()) break;
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  std::uint32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1fu) : n == 3 ? (b0 & 0x0fu) : (b0 & 0x07u);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3fu);
  return cp;
}

// The code points of the White_Space property. U+2000 to U+200A count, but U+200B does not.
bool is_white_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) {
  // Leading: walk forward over whole characters.
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = utf8_sequence_length(s, begin);
    // Trimming also stops at a byte that starts no valid sequence.
    if (n == 0 || !is_white_space(decode_at(s, begin, n))) break;
    begin += n;
  }
  // Trailing: find the start of the last character by skipping continuation bytes.
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(s[start]) & 0xc0) == 0x80) --start;
    const std::size_t n = utf8_sequence_length(s, start);
    // If the length found from the lead byte differs from end - start, the tail is ill-formed and
    // trimming stops there.
    if (n != end - start || !is_white_space(decode_at(s, start, n))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace narvo
