// Prefix compression of the keys inside a tree node.
//
// A node stores each key without the first `prefix_len` bytes that all of its keys share
// with its bounds (the prefix is `lo`'s first `prefix_len` bytes). These helpers turn
// stored keys back into whole keys and move them between prefix lengths. All results are
// built by the IVec from-bytes rule (inline up to 22 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/src/ivec.h"

namespace vosk {

// The whole key: prefix followed by suffix.
IVec prefix_decode(Bytes prefix, Bytes suffix);

// Re-encodes a stored key for a node with a new prefix length: old_prefix followed by
// stored_key, without its first new_prefix_len bytes. new_prefix_len may be larger or
// smaller than old_prefix's length; it must not exceed the whole key's length (a broken
// invariant that panics).
IVec prefix_reencode(Bytes old_prefix, Bytes stored_key, std::size_t new_prefix_len);

// The prefix length of a node with bounds lo and hi: the length of their common prefix,
// at most 255; 0 when either bound is empty.
std::uint8_t prefix_len_for_bounds(Bytes lo, Bytes hi) noexcept;

}  // namespace vosk
