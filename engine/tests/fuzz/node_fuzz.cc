// Decodes a Node from arbitrary bytes: decoding never reads past its input, a view parses
// exactly the inputs that decode (to the same node), and a decoded value encodes, sized up
// front or in the same pass, to exactly serialized_size bytes that decode back to an equal
// value.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/src/serialization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vosk::ReadCursor in{vosk::Bytes(data, size)};
  auto value = vosk::deserialize<vosk::Node>(in);
  auto view = vosk::NodeView::parse(vosk::Bytes(data, size));
  if (!value) {
    if (!value.error().is_corruption() || view) std::abort();
    return 0;
  }
  if (!view || view->encoded().size() != size - in.remaining() || !(view->to_node() == *value)) {
    std::abort();
  }
  std::size_t keys = 0;
  for (vosk::Bytes k : view->keys()) keys += k.size() <= size ? 1 : 0;
  if (keys != view->len()) std::abort();
  auto bytes = vosk::serialize(*value);
  if (bytes.size() != vosk::serialized_size(*value)) std::abort();
  std::vector<std::uint8_t> sized(bytes.size());
  vosk::WriteCursor out(sized.data(), sized.size());
  vosk::serialize_into(*value, out);
  if (out.remaining() != 0 || sized != bytes) std::abort();
  vosk::ReadCursor again{vosk::Bytes(bytes)};
  auto back = vosk::deserialize<vosk::Node>(again);
  if (!back || !(*back == *value) || !again.empty()) std::abort();
  return 0;
}
