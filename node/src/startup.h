// The process's start-up, before anything else runs in main: SIGPIPE is ignored (writing to
// a closed pipe then fails with an error instead of ending the process), any of the
// standard descriptors 0, 1 and 2 that is closed is opened on /dev/null (so no file the
// program opens later can take its place), and std::terminate reports like a panic.
// Nothing here starts the program again: every command runs in the one process it was
// started as, whatever its privileges, capabilities and environment. (The allocator's
// settings are compiled into the executable: node/src/allocator.h.)
// (The main thread's panics name it "main" by the panic facility's own rule; the process
// keeps its own name for ps and /proc.)
#pragma once

namespace narvo::node {

void prepare_process();

}  // namespace narvo::node
