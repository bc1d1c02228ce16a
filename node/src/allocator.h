// The daemon's heap: jemalloc (linked into the executable of every build but the sanitizer
// builds, whose heap is the sanitizer's own), with its settings compiled in through its
// `malloc_conf` symbol, defined in allocator.cc. jemalloc reads that symbol when it sets
// itself up, before main; the MALLOC_CONF variable, read after it, still changes any of
// them for a run (except in a process with file capabilities or set-id bits, where the
// environment is not trusted and the compiled-in settings are the ones in force).
//
// Why this allocator: answers of tens of MiB are built and freed on many threads, and
// bursts of connections leave their buffers spread over the heap. jemalloc returns pages
// that stay unused for a while to the system on its own, in every arena and from the
// middle of the heap too, so a node that went quiet comes back to about what it held at
// its start, with nothing to tune or trim from inside the program.
//
// The settings, and why each has its value:
//   background_thread:true  unused pages are purged by jemalloc's own thread, on time;
//                           without it purging happens only as a side effect of later
//                           allocations, and a node gone quiet after a load would keep
//                           what the load left until its next request.
//   dirty_decay_ms:1000     freed pages go back to the system about a second after they
//                           fell unused (the library's default is ten seconds): long
//                           enough that the turnover of a running exchange reuses them,
//                           short enough that the memory of a finished answer is gone
//                           before the node is asked again.
//   muzzy_decay_ms:0        pages are given back with MADV_DONTNEED at once instead of
//                           first lingering as MADV_FREE pages, which still count as the
//                           process's resident memory until the kernel needs them: what
//                           the node holds is what it shows.
//   tcache:false            no per-thread caches of freed blocks. A thread's cache is
//                           only tidied when that thread allocates again, so after a burst
//                           of connections each network thread that then went idle kept
//                           its cache full, and the pages under it resident (2,000 idle
//                           connections left the daemon 14 MiB above where it started,
//                           47 %; without the caches 3.5 MiB, 15 %). The arenas' own bins
//                           serve small blocks instead, at the cost of a lock per call
//                           on one of the arenas.
//   narenas:4               four arenas rather than four per processor. Every arena keeps
//                           its own free extents and the records that describe them, and
//                           those records (jemalloc's metadata) are never given back: spread
//                           over 32 arenas, one answer of 63 MiB left 4.4 MiB of them behind,
//                           and the blocks that outlive a burst pinned partly used pages in
//                           each arena. With four, a GetIndex of the 100k-entry index takes
//                           as long as with 32 (462 against 464 ms), and the daemon ends the
//                           answers benchmark's whole sequence 6 MiB lower.
//   slab_sizes:3585-4096:8  blocks of 3.5 to 4 KiB come eight to a run of eight pages
//                           instead of one to a page. A page run is an extent with a record
//                           of its own: a GetIndex of the 160k-entry index holds 18,000
//                           such blocks at once, and their records stayed as metadata
//                           after the cache gave the blocks back (the warm-up then left the
//                           daemon 9 % above its cold start, not 30 %).

#pragma once

namespace narvo::node {

// The settings above, as compiled into the executable.
inline constexpr const char* kAllocatorSettings =
    "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,tcache:false,narenas:4,slab_sizes:3585-4096:8";

}  // namespace narvo::node
