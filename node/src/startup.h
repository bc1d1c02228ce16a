// The process's start-up, before anything else runs in main: the allocator is set up so
// that memory freed after a load goes back to the system (at most two arenas, fixed
// thresholds for mapping and trimming, and small per-thread caches, for which the program
// is started again once with `argv`, the arguments of main, and the setting in
// GLIBC_TUNABLES (never with a null `argv`); none of it under a sanitizer, whose heap is
// its own), SIGPIPE is ignored
// (writing to a closed pipe then fails with an error instead of ending the process), any
// of the standard descriptors 0, 1 and 2 that is closed is opened on /dev/null (so no file
// the program opens later can take its place), and std::terminate reports like a panic.
// (The main thread's panics name it "main" by the panic facility's own rule; the process
// keeps its own name for ps and /proc.)
#pragma once

namespace narvo::node {

void prepare_process(char** argv);

}  // namespace narvo::node
