/*
 * Out-of-line panic paths that the page table header calls for a pid out of range or an entry
 * filled twice.
 */
#include "engine/src/pagecache/pagetable.h"

#include "base/src/panic.h"

namespace vosk::pagetable_detail {

using narvo::panic;

void pid_too_high(std::uint64_t pid) {
  panic("trying to access key of {}, which is higher than 2 ^ {}", pid, kMaxPidBits);
}

void fill_not_empty() { panic("assertion failed: old.is_null()"); }

}  // namespace vosk::pagetable_detail
