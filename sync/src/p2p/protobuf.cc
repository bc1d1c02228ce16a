/*
 * Reads and writes protobuf fields. Reader::next decodes one field key as a varint, splits it into
 * number and wire type, and returns a view into the input for fixed and length-delimited values.
 * The append functions write the key varint and then the value onto the end of `out`.
 */
#include "sync/src/p2p/protobuf.h"

#include <fmt/format.h>

namespace narvo::p2p::protobuf {
namespace {

// Seven value bits per byte, low bits first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02.
void append_raw_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

Error malformed(std::string what) { return make_error(Errc::invalid_input, "protobuf: " + std::move(what)); }

}  // namespace

Result<std::uint64_t> Reader::read_varint() {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ == data_.size()) return unexpected(malformed("truncated varint"));
    const std::uint8_t b = data_[pos_++];
    // A tenth byte supplies only bit 63, so a value above 1 there would set bits past 64.
    if (i == 9 && b > 1) return unexpected(malformed("varint overflows 64 bits"));
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return unexpected(malformed("varint longer than 10 bytes"));
}

Result<Field> Reader::next() {
  auto key = read_varint();
  if (!key) return unexpected(key.error());
  // The key is the field number shifted left by 3, with the wire type in its low 3 bits;
  // 0x1fffffff is the largest number that fits in 29 bits.
  const std::uint64_t number = *key >> 3;
  if (number == 0 || number > 0x1fffffff) return unexpected(malformed(fmt::format("bad field number {}", number)));
  Field f;
  f.number = static_cast<std::uint32_t>(number);
  switch (*key & 7) {
    case 0: {
      f.type = WireType::Varint;
      auto v = read_varint();
      if (!v) return unexpected(v.error());
      f.varint = *v;
      return f;
    }
    case 1:
    case 5: {
      const std::size_t n = (*key & 7) == 1 ? 8 : 4;
      // pos_ never exceeds data_.size(), so this subtraction cannot wrap.
      if (data_.size() - pos_ < n) return unexpected(malformed("truncated fixed field"));
      f.type = n == 8 ? WireType::Fixed64 : WireType::Fixed32;
      f.bytes = data_.subspan(pos_, n);
      pos_ += n;
      return f;
    }
    case 2: {
      auto len = read_varint();
      if (!len) return unexpected(len.error());
      // Comparing the length with the bytes left, not pos_ + len, means a huge declared length
      // cannot overflow the sum.
      if (*len > data_.size() - pos_) return unexpected(malformed("length-delimited field runs past the end"));
      f.type = WireType::LengthDelimited;
      f.bytes = data_.subspan(pos_, static_cast<std::size_t>(*len));
      pos_ += static_cast<std::size_t>(*len);
      return f;
    }
    default:
      return unexpected(malformed(fmt::format("unsupported wire type {}", *key & 7)));
  }
}

void append_varint_field(std::vector<std::uint8_t>& out, std::uint32_t number, std::uint64_t value) {
  append_raw_varint(out, static_cast<std::uint64_t>(number) << 3 | 0);
  append_raw_varint(out, value);
}

void append_bytes_field(std::vector<std::uint8_t>& out, std::uint32_t number, std::span<const std::uint8_t> value) {
  append_raw_varint(out, static_cast<std::uint64_t>(number) << 3 | 2);
  append_raw_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

void append_string_field(std::vector<std::uint8_t>& out, std::uint32_t number, std::string_view value) {
  append_bytes_field(out, number,
                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

}  // namespace narvo::p2p::protobuf
