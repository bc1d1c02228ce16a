// The process's start-up, before anything else runs in main: SIGPIPE is ignored (writing
// to a closed pipe then fails with an error instead of ending the process), any of the
// standard descriptors 0, 1 and 2 that is closed is opened on /dev/null (so no file the
// program opens later can take its place), the allocator keeps at most two arenas (so
// the memory of large answers freed on any thread can go back to the system) and
// std::terminate reports like a panic. (The
// main thread's panics name it "main" by the panic facility's own rule; the process keeps
// its own name for ps and /proc.)
#pragma once

namespace narvo::node {

void prepare_process();

}  // namespace narvo::node
