// The small part of the protobuf wire format that the peer stack needs: the `PublicKey`
// message of peer identities and the Noise handshake payload. Only two wire types occur
// (varint and length-delimited); a reader skips fields it does not know, of the fixed
// 32/64-bit types too, and rejects groups and anything malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sync/src/p2p/error.h"

namespace narvo::p2p::protobuf {

enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

struct Field {
  std::uint32_t number = 0;
  WireType type = WireType::Varint;
  std::uint64_t varint = 0;              // WireType::Varint
  std::span<const std::uint8_t> bytes;   // WireType::LengthDelimited (a view into the input)
};

// Walks the fields of one message in order. The views it returns point into `data`,
// which must outlive them.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  bool at_end() const { return pos_ == data_.size(); }
  // The next field; an error for truncation, over-long varints, field number 0, or the
  // group wire types.
  Result<Field> next();

 private:
  Result<std::uint64_t> read_varint();

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

void append_varint_field(std::vector<std::uint8_t>& out, std::uint32_t number, std::uint64_t value);
void append_bytes_field(std::vector<std::uint8_t>& out, std::uint32_t number, std::span<const std::uint8_t> value);
void append_string_field(std::vector<std::uint8_t>& out, std::uint32_t number, std::string_view value);

}  // namespace narvo::p2p::protobuf
