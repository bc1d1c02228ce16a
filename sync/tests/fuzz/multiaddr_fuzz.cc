// Multiaddresses from hostile bytes and text: never a crash, and whatever parses prints
// and encodes back to the same address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/src/p2p/multiaddr.h"

using narvo::p2p::Multiaddr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (auto a = Multiaddr::from_bytes(bytes)) {
    if (a->to_bytes() != std::vector<std::uint8_t>(bytes.begin(), bytes.end())) std::abort();
    auto again = Multiaddr::parse(a->to_string());
    if (!again || !(*again == *a)) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = Multiaddr::parse(text)) {
    auto b = Multiaddr::from_bytes(a->to_bytes());
    if (!b || !(*b == *a)) std::abort();
    auto c = Multiaddr::parse(a->to_string());
    if (!c || !(*c == *a)) std::abort();
  }
  return 0;
}
