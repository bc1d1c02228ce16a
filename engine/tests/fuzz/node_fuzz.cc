// Decodes a Node from arbitrary bytes: decoding never reads past its input, a view parses
// exactly the inputs that decode (to the same node), and a decoded value encodes, sized up
// front or in the same pass, to exactly serialized_size bytes that decode back to an equal
// value; decoding within a buffer that holds the input gives the same result. A node that
// Node::check_stored accepts takes the tree's own operations on its
// bounds and keys without a panic, and a Link decoded from the bytes after it either is
// refused by apply_stored or leaves a node that check_stored still accepts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/src/node.h"
#include "engine/src/serialization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vosk::ReadCursor in{vosk::Bytes(data, size)};
  auto value = vosk::deserialize<vosk::Node>(in);
  auto view = vosk::NodeView::parse(vosk::Bytes(data, size));
  // Decoded within a buffer that holds the input (after a few bytes of its own), the node
  // is the same, or refused the same way.
  const vosk::ArcBytes held = vosk::ArcBytes::build(size + 3, [&](std::uint8_t* b) {
    b[0] = b[1] = b[2] = 0xa5;
    if (size != 0) std::memcpy(b + 3, data, size);
  });
  auto within = vosk::deserialize_node_in(held, vosk::Bytes(held.data() + 3, size));
  if (within.has_value() != value.has_value() || (within && !(*within == *value))) std::abort();
  if (!value) {
    if (!value.error().is_corruption() || view || !within.error().is_corruption()) std::abort();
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

  if (!value->check_stored()) return 0;
  const vosk::Node& node = *value;
  (void)node.prefix_encode(node.lo.bytes());
  const auto& stored = node.data.keys();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const vosk::IVec whole = node.prefix_decode(stored[i].bytes());
    if (node.prefix_encode(whole.bytes()).size() != stored[i].size()) std::abort();
    if (node.data.is_index() && node.index_next_node(whole.bytes()).first != i) std::abort();
  }
  if (node.data.is_index()) (void)node.index_next_node(node.lo.bytes());
  auto link = vosk::deserialize<vosk::Link>(in);
  if (!link) return 0;
  vosk::Node changed = node;
  if (changed.apply_stored(*link) && !changed.check_stored()) std::abort();
  return 0;
}
