/*
 * Rebuilds node-stored keys across prefix lengths and derives a node's prefix length from its
 * bounds.
 */
#include "engine/src/prefix.h"

#include <algorithm>

#include "base/src/panic.h"

namespace vosk {

using narvo::panic;

IVec prefix_decode(Bytes prefix, Bytes suffix) { return IVec::concat(prefix, suffix); }

IVec prefix_reencode(Bytes old_prefix, Bytes stored_key, std::size_t new_prefix_len) {
  std::size_t whole = old_prefix.size() + stored_key.size();
  if (new_prefix_len > whole) {
    panic("prefix_reencode: new prefix length {} exceeds the key length {}", new_prefix_len,
          whole);
  }
  // The new prefix swallows the old one: skip the rest inside stored_key, e.g. old prefix 3 and
  // new 5 keep stored_key from byte 2.
  if (new_prefix_len >= old_prefix.size()) {
    return IVec(stored_key.subspan(new_prefix_len - old_prefix.size()));
  }
  // A shorter prefix: old_prefix's bytes past new_prefix_len return in front of the stored key.
  return IVec::concat(old_prefix.subspan(new_prefix_len), stored_key);
}

std::uint8_t prefix_len_for_bounds(Bytes lo, Bytes hi) noexcept {
  // Capped at 255 so the count fits in the returned byte.
  std::size_t limit = std::min<std::size_t>({lo.size(), hi.size(), 255});
  std::size_t i = 0;
  while (i < limit && lo[i] == hi[i]) ++i;
  return static_cast<std::uint8_t>(i);
}

}  // namespace vosk
