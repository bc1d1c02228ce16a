// Peer ids from hostile text and bytes: never a crash; what parses round-trips through
// both text forms.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/src/p2p/identity.h"

using narvo::p2p::PeerId;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = PeerId::parse(text)) {
    auto b58 = PeerId::parse(id->to_string());
    auto cid = PeerId::parse(id->to_cid_string());
    if (!b58 || !(*b58 == *id) || !cid || !(*cid == *id)) std::abort();
    (void)id->public_key();
  }
  if (auto id = PeerId::from_bytes(std::span<const std::uint8_t>(data, size))) {
    auto back = PeerId::parse(id->to_string());
    if (!back || !(*back == *id)) std::abort();
  }
  (void)narvo::p2p::PublicKey::decode_protobuf(std::span<const std::uint8_t>(data, size));
  return 0;
}
