// The integer identifiers shared by every layer of the engine.
#pragma once

#include <cstdint>
#include <limits>

namespace vosk {

// A position in the logical stream of the log. A segment's base Lsn is a multiple of the
// segment size.
using Lsn = std::int64_t;

// True when the log can go on writing from the stable lsn `lsn`: the segment it continues
// in or the next one it starts, and one further segment, have lsns that fit in an Lsn. A
// stable lsn read from disk beyond this is damage (no log ever gets near 2^63 bytes).
constexpr bool log_can_continue_from(Lsn lsn, std::uint64_t segment_size) {
  return lsn >= 0 && segment_size <= static_cast<std::uint64_t>(std::numeric_limits<Lsn>::max()) / 4 &&
         lsn <= std::numeric_limits<Lsn>::max() - 3 * static_cast<Lsn>(segment_size);
}

// A byte offset in the `db` file (a "lid" in log messages).
using LogOffset = std::uint64_t;

// The number of a page in the page table ("pid"). Where a page id is optional (a node's
// `next` and `merging_child`) 0 stands for none.
using PageId = std::uint64_t;

// The collection catalogue page (Meta).
inline constexpr PageId META_PID = 0;
// The id-generator counter page.
inline constexpr PageId COUNTER_PID = 1;
// Batch manifests in the log: 2^64 - 667, i.e. -667 as a signed 64-bit number.
inline constexpr PageId BATCH_MANIFEST_PID = std::numeric_limits<std::uint64_t>::max() - 666;
// A tree root with this value marks a tree that no longer exists.
inline constexpr PageId DELETED_TREE_ROOT = std::numeric_limits<std::uint64_t>::max();

static_assert(static_cast<std::int64_t>(BATCH_MANIFEST_PID) == -667);

}  // namespace vosk
