// LeafPrefetch: reads back, ahead of a range scan, the leaves it is about to reach, and
// never more than a window ahead of it.
//
// A scan walks a tree's leaves from left to right, and a leaf that is paged out is read
// back from the log when the scan reaches it: read, checksum and decode, one leaf after the
// other on the scanning thread. LeafPrefetch has up to jobs() jobs on the io thread pool
// read the leaves ahead of the scan back and install them (PageCache::get, exactly as a
// reader of the page would) while the scan works on the ones before them.
//
// The leaves to read come from the index nodes of the level above the leaves, from the
// right sibling of the scan's parent on along `next` (Tree::view_for_key), in order. The
// walk has one walker at a time: a job claims the next index node under the mutex, reads
// it without the mutex, and then appends the leaves it names to the queue and sets the
// node after it. Jobs claim runs of consecutive leaves from the queue (a few times
// ReadAhead::kWindow bytes of log each, so that a job's own read-ahead window of the log,
// log_read.h, serves the leaves of its run: leaves written one after the other lie close
// together in the log) and read them without the mutex. A leaf already in memory is not
// read. The scan reads the rest of its own parent's leaves meanwhile, and then finds the
// leaves in memory; a leaf that no job has reached yet it reads itself, as without prefetch
// (if a job reads it at the same time, both read the same page and one of them installs it).
//
// The window: the leaves the jobs read back and the scan has not reached yet hold at most
// `window` bytes of log (their pages' log sizes) plus the first leaf of the last run
// claimed; a leaf found in memory costs nothing, and at most kMaxLeavesAhead leaves are
// claimed ahead of the scan in all. The scan reports each leaf it moves to (`reached`):
// that leaf and every one before it leave the window. Jobs that find the window full end;
// once the scan has brought it down to half, `reached` queues them again. So the read-ahead
// advances as the scan advances, and a scan that stops, or whose owner stops asking for
// entries, leaves at most a window of leaves read ahead of it. (A scan that ran past the
// jobs reports leaves they have not claimed, or the walk has not named yet; the jobs then
// pass over the leaves it read at the cost of a look at each.)
//
// The jobs are queued together (waking the pool's workers costs a system call each, so
// they are woken once for each stretch of the window), and end for good when the index
// level ends, when its nodes start beyond the scan's upper bound, or when the prefetch is
// destroyed. They take at most kMaxJobs of the pool's seven permanent workers, so the log's
// write-outs still find workers.
//
// Nothing a scan returns depends on it: a job only reads and installs pages as any reader
// does, its errors are dropped (the scan meets them itself when it reads that page), and a
// node that is not an index node, or a page since freed, ends the walk or is skipped and
// costs only the work.
//
// Destroying a LeafPrefetch waits for its running jobs to finish the page each is reading
// (a job never holds the mutex while it reads) and turns the queued ones into no-ops: no
// job touches the page cache afterwards, so the owner may drop its hold of the database at
// once.
//
// Threads: one owner thread (the constructor, `reached` and the destructor); the jobs run
// on io pool workers, each pinning its own epoch guard for one run of leaves or one index
// node at a time. `mu` guards the walk's state, the
// queue, the window's count and `running`/`active`; `idle` is signalled when a job stops
// running or the walker is done with its node.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/src/ids.h"
#include "engine/src/ivec.h"

namespace vosk {

struct PageCache;

class LeafPrefetch {
 public:
  // One job per processor beside the scan's own, and at most five: two of the pool's seven
  // permanent workers stay free for the log's write-outs.
  static constexpr std::size_t kMaxJobs = 5;
  static std::size_t jobs();
  // The window of a scan: a few runs per job in flight, and little read beyond a scan that
  // stops (a listing cut at its answer's limit).
  static constexpr std::uint64_t kWindow = 4 << 20;
  // Leaves claimed ahead of the scan, read back or found in memory (the queue holds a few
  // words for each).
  static constexpr std::size_t kMaxLeavesAhead = 4096;

  // Starts the jobs over the index nodes from `first` on (an index node of the level above
  // the leaves) that start at or below `hi` (none: no end), at most `window` bytes ahead of
  // the scan. `pc` must outlive this object (its owner holds the database).
  LeafPrefetch(PageCache& pc, PageId first, std::optional<IVec> hi, std::uint64_t window = kWindow);
  LeafPrefetch(const LeafPrefetch&) = delete;
  LeafPrefetch& operator=(const LeafPrefetch&) = delete;
  ~LeafPrefetch();

  // The scan has moved to leaf `pid`: it and the leaves before it leave the window, and
  // the jobs are queued again when the window has room for them. A leaf the walk has not
  // named (one of the scan's own parent, or one split off since) changes nothing.
  void reached(PageId pid);

  // For tests: whether no job is queued or running (the jobs wait for the scan or have
  // ended), whether the walk is over, the leaves the jobs read back and their log bytes,
  // and the log bytes of the leaves in the window.
  bool resting() const;
  bool walked_all() const;
  std::uint64_t pages_read() const noexcept { return shared_->pages.load(std::memory_order_relaxed); }
  std::uint64_t bytes_read() const noexcept { return shared_->bytes.load(std::memory_order_relaxed); }
  std::uint64_t ahead() const;

 private:
  // A leaf the walk named, from the scan's position on.
  struct Leaf {
    PageId pid;
    std::uint64_t size;  // its log bytes counted in the window once claimed to be read; else 0
  };
  struct Shared {
    Shared(PageCache& p, PageId first, std::optional<IVec> h, std::uint64_t w)
        : pc(&p), hi(std::move(h)), window(w), next(first) {}
    PageCache* pc;
    const std::size_t jobs = LeafPrefetch::jobs();
    const std::optional<IVec> hi;
    const std::uint64_t window;
    std::atomic<bool> cancelled{false};  // set once, by the owner

    mutable std::mutex mu;
    std::condition_variable idle;
    // Guarded by mu.
    PageId next;              // the index node to walk next; 0: the walk is over
    bool walking = false;     // a job is reading the index node it claimed
    std::deque<Leaf> leaves;  // named by the walk and not reached by the scan, in order
    std::size_t claimed = 0;  // leaves[0, claimed) were claimed by jobs
    std::uint64_t ahead = 0;  // sum of the sizes of leaves[0, claimed)
    std::size_t active = 0;   // jobs queued or running
    std::size_t running = 0;  // jobs between their start and their end

    std::atomic<std::uint64_t> pages{0};
    std::atomic<std::uint64_t> bytes{0};
  };
  // Queues jobs up to jobs() queued or running; called with `mu` held, the queuing done by
  // the caller after it lets go (returns how many to queue).
  static std::size_t want_jobs(Shared& s);
  static void queue(const std::shared_ptr<Shared>& s, std::size_t n);
  static void run(const std::shared_ptr<Shared>& s);

  std::shared_ptr<Shared> shared_;
};

}  // namespace vosk
