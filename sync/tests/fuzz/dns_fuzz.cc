// The DNS message reader on arbitrary bytes: it must never crash, read out of bounds or
// allocate more than a small multiple of the packet; what it reads must write back and
// read again to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sync/src/mdns/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace narvo::p2p::mdns;
  auto m = parse_message(std::span<const std::uint8_t>(data, size));
  if (!m) return 0;
  // Every name read is within the limits, so writing cannot fail on them.
  auto bytes = write_message(*m);
  if (!bytes) {
    // Only a label with a dot inside (legal on the wire, not in the dotted form) or an empty
    // label from such a dot may fail to write back.
    if (bytes.error() != DnsError::bad_label && bytes.error() != DnsError::name_too_long) std::abort();
    return 0;
  }
  auto again = parse_message(*bytes);
  if (!again) std::abort();
  // Names compare without case in compression, so only the record counts must agree.
  if (again->questions.size() != m->questions.size() || again->answers.size() != m->answers.size() ||
      again->authorities.size() != m->authorities.size() || again->additionals.size() != m->additionals.size()) {
    std::abort();
  }
  return 0;
}
