// The allocator's compiled-in settings (see allocator.h). Part of the executable itself:
// jemalloc looks the symbol up when it sets itself up, so it must be defined in the program
// it runs in, not in a library that nothing refers to.
#include "node/src/allocator.h"

#include "core/src/sanitizers.h"
#include "sync/src/p2p/tcp.h"

#ifndef NARVO_SANITIZER_HEAP
#include <jemalloc/jemalloc.h>

extern "C" {
// Read once by jemalloc at its start; never changed.
extern const char* malloc_conf;
const char* malloc_conf = narvo::node::kAllocatorSettings;
}

namespace {

// The arena of the sockets' records, made once at the start.
unsigned g_socket_arena = 0;
// The arena the accepting thread used before the accept, while it accepts.
thread_local unsigned t_before = 0;
thread_local bool t_switched = false;

void enter_socket_arena() {
  std::size_t size = sizeof t_before;
  t_switched = mallctl("thread.arena", &t_before, &size, &g_socket_arena, sizeof g_socket_arena) == 0;
}

void leave_socket_arena() {
  if (t_switched) mallctl("thread.arena", nullptr, nullptr, &t_before, sizeof t_before);
  t_switched = false;
}

}  // namespace

namespace narvo::node {

void install_allocator_hooks() {
  std::size_t size = sizeof g_socket_arena;
  if (mallctl("arenas.create", &g_socket_arena, &size, nullptr, 0) != 0) return;  // the main heap, then
  p2p::set_accept_scope({enter_socket_arena, leave_socket_arena});
}

}  // namespace narvo::node
#else
namespace narvo::node {

void install_allocator_hooks() {}

}  // namespace narvo::node
#endif
