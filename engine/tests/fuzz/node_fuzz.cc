// Decodes a Node from arbitrary bytes: decoding never reads past its input, and a decoded
// value encodes to exactly serialized_size bytes that decode back to an equal value.
#include <cstdint>
#include <cstdlib>

#include "engine/src/serialization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vosk::ReadCursor in{vosk::Bytes(data, size)};
  auto value = vosk::deserialize<vosk::Node>(in);
  if (!value) {
    if (!value.error().is_corruption()) std::abort();
    return 0;
  }
  auto bytes = vosk::serialize(*value);
  if (bytes.size() != vosk::serialized_size(*value)) std::abort();
  vosk::ReadCursor again{vosk::Bytes(bytes)};
  auto back = vosk::deserialize<vosk::Node>(again);
  if (!back || !(*back == *value) || !again.empty()) std::abort();
  return 0;
}
