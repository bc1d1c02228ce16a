// Fuzzes the decoding of the sync protocol's messages as the codec does it after reading a
// stream. A message that decodes is encoded and decoded again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "sync/src/protocol.h"

namespace {

template <class Decode>
void round_trip(std::span<const std::uint8_t> bytes, Decode decode) {
  auto value = decode(bytes);
  if (!value) {
    (void)value.error().message();
    return;
  }
  const std::string text = narvo::sync::to_json(*value);
  (void)narvo::sync::debug_string(*value);
  auto again = decode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!again || !(*again == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  round_trip(bytes, narvo::sync::request_from_json);
  round_trip(bytes, narvo::sync::response_from_json);
  return 0;
}
