#include "engine/src/prefetch.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "engine/src/concurrency_gate.h"
#include "engine/src/epoch.h"
#include "engine/src/node.h"
#include "engine/src/pagecache/log_read.h"
#include "engine/src/pagecache/mod.h"
#include "engine/src/threadpool.h"

namespace vosk {

std::size_t LeafPrefetch::jobs() {
  static const std::size_t n = [] {
    const unsigned processors = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(processors > 1 ? processors - 1 : 1, 1, kMaxJobs);
  }();
  return n;
}

LeafPrefetch::LeafPrefetch(PageCache& pc, PageId first, std::optional<IVec> hi, std::uint64_t budget)
    : shared_(std::make_shared<Shared>(pc, first, std::move(hi), budget)) {
  std::vector<std::unique_ptr<PoolJob>> jobs;
  for (std::size_t j = 0; j < shared_->jobs; ++j) jobs.push_back(make_pool_job([s = shared_] { run(s); }));
  // Not queued (the pool could not grow, which it never fails to do): no prefetch.
  if (!ThreadPool::pool().enqueue_all(std::move(jobs))) shared_->ended.store(shared_->jobs, std::memory_order_release);
}

LeafPrefetch::~LeafPrefetch() {
  shared_->cancelled.store(true, std::memory_order_relaxed);
  std::unique_lock lock(shared_->mu);
  shared_->idle.wait(lock, [&] { return shared_->running == 0; });
}

void LeafPrefetch::run(const std::shared_ptr<Shared>& s) {
  {
    std::lock_guard lock(s->mu);
    if (s->cancelled.load(std::memory_order_relaxed)) {
      s->ended.fetch_add(1, std::memory_order_acq_rel);
      return;
    }
    ++s->running;
  }
  ReadAhead ahead;
  std::vector<PageId> leaves;
  // Each round claims one index node and reads its leaves, under a guard of its own (a
  // guard held for the whole scan would keep the epoch from reclaiming anything).
  for (;;) {
    auto gate = ConcurrencyGate::get().read();
    epoch::Guard guard;
    leaves.clear();
    {
      std::lock_guard lock(s->mu);
      if (s->cancelled.load(std::memory_order_relaxed) || s->next == 0 || s->spent.load(std::memory_order_relaxed) >= s->budget) break;
      const PageId at = std::exchange(s->next, 0);
      auto got = s->pc->get(at, guard);
      if (!got || !got->has_value() || !(**got).update() || (**got).update()->kind() != Update::Kind::Node) break;
      const Node& node = (**got).update()->as_node();
      if (!node.data.is_index()) break;
      if (s->hi && !node.lo.empty() && compare_bytes(node.lo.bytes(), s->hi->bytes()) > 0) break;
      s->next = node.next;
      leaves = node.data.index().pointers;
    }
    for (PageId pid : leaves) {
      if (s->cancelled.load(std::memory_order_relaxed)) break;
      // An error is the scan's to meet when it reads the page itself.
      auto got = s->pc->get(pid, guard, &ahead);
      if (!got || !got->has_value()) continue;
      s->pages.fetch_add(1, std::memory_order_relaxed);
      s->spent.fetch_add((**got).size(), std::memory_order_relaxed);
    }
  }
  {
    std::lock_guard lock(s->mu);
    --s->running;
    s->ended.fetch_add(1, std::memory_order_acq_rel);
  }
  s->idle.notify_all();
}

}  // namespace vosk
