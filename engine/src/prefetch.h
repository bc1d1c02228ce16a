// LeafPrefetch: reads back, ahead of a range scan, the leaves it is about to reach.
//
// A scan walks a tree's leaves from left to right, and a leaf that is paged out is read
// back from the log when the scan reaches it: read, checksum and decode, one leaf after the
// other on the scanning thread. LeafPrefetch has jobs() jobs on the io thread pool read the
// leaves ahead of the scan back and install them (PageCache::get, exactly as a reader of the
// page would) while the scan works on the ones before them.
//
// The jobs share out the index nodes of the level above the leaves, from the right sibling
// of the scan's parent on along `next` (Tree::view_for_key): a job claims the next such
// node, reads every leaf it names, in order and with a read-ahead window of its own
// (log_read.h; leaves written one after the other lie close together in the log), then
// claims the next. The scan reads the rest of its own parent's leaves meanwhile, and then
// finds the leaves in memory; a leaf that no job has reached yet it reads itself, as without
// prefetch (if a job reads it at the same time, both read the same page and one of them
// installs it).
//
// The jobs are queued once, together (waking the pool's workers costs a system call each,
// so they are woken once for the whole scan), and end when the index level ends, when its
// nodes start beyond the scan's upper bound, or once `budget` bytes of pages (their log
// sizes) have been read. They take at most kMaxJobs of the pool's seven permanent workers,
// so the log's write-outs still find workers.
//
// Nothing a scan returns depends on it: a job only reads and installs pages as any reader
// does, its errors are dropped (the scan meets them itself when it reads that page), and a
// node that is not an index node, or a page since freed, ends the walk or is skipped and
// costs only the work.
//
// Destroying a LeafPrefetch waits for its running jobs to reach their next page and turns
// the queued ones into no-ops: no job touches the page cache afterwards, so the owner may
// drop its hold of the database at once.
//
// Threads: one owner thread; the jobs run on io pool workers, each pinning its own epoch
// guard and entering the concurrency gate for one index node at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

  // Starts the jobs over the index nodes from `first` on (an index node of the level above
  // the leaves) that start at or below `hi` (none: no end). `pc` must outlive this object
  // (its owner holds the database).
  LeafPrefetch(PageCache& pc, PageId first, std::optional<IVec> hi, std::uint64_t budget);
  LeafPrefetch(const LeafPrefetch&) = delete;
  LeafPrefetch& operator=(const LeafPrefetch&) = delete;
  ~LeafPrefetch();

  // For tests: whether every job has ended (none queued or running), and the leaves the
  // jobs got so far, whether or not the scan had read them first.
  bool finished() const noexcept { return shared_->ended.load(std::memory_order_acquire) == shared_->jobs; }
  std::uint64_t pages_read() const noexcept { return shared_->pages.load(std::memory_order_relaxed); }

 private:
  struct Shared {
    Shared(PageCache& p, PageId first, std::optional<IVec> h, std::uint64_t b)
        : pc(&p), next(first), hi(std::move(h)), budget(b) {}
    PageCache* pc;
    const std::size_t jobs = LeafPrefetch::jobs();
    std::mutex mu;
    std::condition_variable idle;
    std::atomic<bool> cancelled{false};  // set once, by the owner
    std::size_t running = 0;  // guarded by mu: jobs between their start and their end
    PageId next;              // guarded by mu: the index node to claim next; 0: none
    const std::optional<IVec> hi;
    const std::uint64_t budget;
    std::atomic<std::uint64_t> spent{0};  // log bytes of the pages read
    std::atomic<std::uint64_t> pages{0};
    std::atomic<std::size_t> ended{0};  // jobs that have ended, or were not queued
  };
  static void run(const std::shared_ptr<Shared>& s);

  std::shared_ptr<Shared> shared_;
};

}  // namespace vosk
