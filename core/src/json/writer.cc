#include "core/src/json/writer.h"

#include <charconv>
#include <cstring>

#include "base/src/escape.h"

namespace narvo::core::json {

void write_string(std::string& out, std::string_view text) { append_quoted(out, text, Quoting::Json); }

void write_u64(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

namespace {

// The decimal text of every byte value followed by a comma, four characters per value:
// the text, the comma, then padding; kByteTextLength[b] is the length without the comma.
struct ByteTexts {
  char text[256][4];
  std::uint8_t length[256];
  constexpr ByteTexts() : text{}, length{} {
    for (int b = 0; b < 256; ++b) {
      int n = 0;
      if (b >= 100) text[b][n++] = static_cast<char>('0' + b / 100);
      if (b >= 10) text[b][n++] = static_cast<char>('0' + b / 10 % 10);
      text[b][n++] = static_cast<char>('0' + b % 10);
      length[b] = static_cast<std::uint8_t>(n);
      text[b][n] = ',';
    }
  }
};
constexpr ByteTexts kByteTexts;

}  // namespace

std::size_t bytes_json_size(std::span<const std::uint8_t> bytes) {
  std::size_t size = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
  for (const std::uint8_t b : bytes) size += kByteTexts.length[b];
  return size;
}

void write_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  // Sized once, then every value is copied from the table with its comma (four bytes at
  // a time; the last comma is overwritten by the closing bracket).
  const std::size_t at = out.size();
  out.resize(at + bytes_json_size(bytes) + (bytes.empty() ? 0 : 3));
  char* p = out.data() + at;
  *p++ = '[';
  for (const std::uint8_t b : bytes) {
    std::memcpy(p, kByteTexts.text[b], 4);
    p += kByteTexts.length[b] + 1;
  }
  if (!bytes.empty()) --p;
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

std::size_t string_json_size(std::string_view text) { return quoted_size(text, Quoting::Json); }

std::size_t u64_json_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

void write_key(std::string& out, std::string_view name) {
  write_string(out, name);
  out += ':';
}

}  // namespace narvo::core::json
