// The allocator's compiled-in settings (see allocator.h). Part of the executable itself:
// jemalloc looks the symbol up when it sets itself up, so it must be defined in the program
// it runs in, not in a library that nothing refers to.
#include "node/src/allocator.h"

#include "core/src/sanitizers.h"

#ifndef NARVO_SANITIZER_HEAP
extern "C" {
// Read once by jemalloc at its start; never changed.
extern const char* malloc_conf;
const char* malloc_conf = narvo::node::kAllocatorSettings;
}
#endif
