#include "engine/src/prefetch.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "engine/src/epoch.h"
#include "engine/src/node.h"
#include "engine/src/pagecache/log_read.h"
#include "engine/src/pagecache/page_cache.h"
#include "engine/src/threadpool.h"

namespace vosk {
namespace {

// The walk reads the next index node once fewer leaves than this are left to claim, so
// that the jobs seldom wait for it.
constexpr std::size_t kWalkBelow = 64;
// A run's log bytes: a few of the job's read-ahead windows of the log. Its first leaf and
// the window read past its last one are read apart from the others, so a run of one
// window would read about twice what it holds.
constexpr std::uint64_t kRunBytes = 4 * ReadAhead::kWindow;

}  // namespace

std::size_t LeafPrefetch::jobs() {
  static const std::size_t n = [] {
    const unsigned processors = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(processors > 1 ? processors - 1 : 1, 1, kMaxJobs);
  }();
  return n;
}

LeafPrefetch::LeafPrefetch(PageCache& pc, PageId first, std::optional<IVec> hi, std::uint64_t window)
    : shared_(std::make_shared<Shared>(pc, first, std::move(hi), std::max<std::uint64_t>(window, 1))) {
  std::size_t n;
  {
    std::lock_guard lock(shared_->mu);
    n = want_jobs(*shared_);
  }
  queue(shared_, n);
}

LeafPrefetch::~LeafPrefetch() {
  std::unique_lock lock(shared_->mu);
  // Set under the mutex: a job that is about to wait for the walker sees it first, or is
  // woken below.
  shared_->cancelled.store(true, std::memory_order_relaxed);
  shared_->idle.notify_all();
  shared_->idle.wait(lock, [&] { return shared_->running == 0; });
}

std::size_t LeafPrefetch::want_jobs(Shared& s) {
  const bool more = s.next != 0 || s.walking || s.claimed < s.leaves.size();
  if (!more || s.cancelled.load(std::memory_order_relaxed) || s.active >= s.jobs) return 0;
  const std::size_t n = s.jobs - s.active;
  s.active = s.jobs;
  return n;
}

void LeafPrefetch::queue(const std::shared_ptr<Shared>& s, std::size_t n) {
  if (n == 0) return;
  std::vector<std::unique_ptr<PoolJob>> jobs;
  for (std::size_t j = 0; j < n; ++j) jobs.push_back(make_pool_job([s] { run(s); }));
  // Not queued (the pool could not grow, which it never fails to do): the scan reads alone.
  if (!ThreadPool::pool().enqueue_all(std::move(jobs))) {
    std::lock_guard lock(s->mu);
    s->active -= n;
  }
}

void LeafPrefetch::reached(PageId pid) {
  Shared& s = *shared_;
  std::size_t n = 0;
  {
    std::lock_guard lock(s.mu);
    // The scan's leaf is most often the first one, or close to it.
    auto at = std::find_if(s.leaves.begin(), s.leaves.end(), [&](const Leaf& l) { return l.pid == pid; });
    if (at == s.leaves.end()) return;
    const std::size_t passed = static_cast<std::size_t>(at - s.leaves.begin()) + 1;
    for (std::size_t i = 0; i < passed; ++i) s.ahead -= s.leaves[i].size;
    s.leaves.erase(s.leaves.begin(), s.leaves.begin() + static_cast<std::ptrdiff_t>(passed));
    s.claimed -= std::min(s.claimed, passed);
    // Jobs rest on a full window or on the cap of leaves claimed; either must have come
    // down by half before they are queued again, or each leaf would wake them for one more.
    if (s.ahead <= s.window / 2 && s.claimed <= kMaxLeavesAhead / 2) n = want_jobs(s);
  }
  queue(shared_, n);
}

bool LeafPrefetch::resting() const {
  std::lock_guard lock(shared_->mu);
  return shared_->active == 0;
}

bool LeafPrefetch::walked_all() const {
  std::lock_guard lock(shared_->mu);
  return shared_->next == 0 && !shared_->walking;
}

std::uint64_t LeafPrefetch::ahead() const {
  std::lock_guard lock(shared_->mu);
  return shared_->ahead;
}

void LeafPrefetch::run(const std::shared_ptr<Shared>& s) {
  std::unique_lock lock(s->mu);
  // A queued job of a prefetch destroyed meanwhile touches nothing but `s`.
  if (s->cancelled.load(std::memory_order_relaxed)) {
    --s->active;
    return;
  }
  ++s->running;
  ReadAhead ahead;
  std::vector<PageId> run;
  // Each turn, with the mutex held, walks one index node, or claims one run of leaves and
  // reads it, or waits for the walker, or ends: at the end of the walk, at a full window,
  // or when the owner stops the prefetch. Pages are read only with the mutex let go, each
  // turn under a guard of its own (a guard held for the whole scan would keep the epoch
  // from reclaiming anything).
  while (!s->cancelled.load(std::memory_order_relaxed)) {
    const std::size_t unclaimed = s->leaves.size() - s->claimed;
    if (!s->walking && s->next != 0 && unclaimed < kWalkBelow) {
      const PageId at = std::exchange(s->next, 0);
      s->walking = true;
      lock.unlock();
      PageId after = 0;
      std::vector<PageId> named;
      {
        epoch::Guard guard;
        auto got = s->pc->get(at, guard);
        if (got && got->has_value() && (**got).update() && (**got).update()->kind() == Update::Kind::Node) {
          const Node& node = (**got).update()->as_node();
          const bool beyond = s->hi && !node.lo.empty() && compare_bytes(node.lo.bytes(), s->hi->bytes()) > 0;
          if (node.data.is_index() && !beyond) {
            named = node.data.index().pointers;
            after = node.next;
          }
        }
      }
      lock.lock();
      s->walking = false;
      s->next = after;
      for (PageId pid : named) s->leaves.push_back(Leaf{pid, 0});
      s->idle.notify_all();
      continue;
    }
    if (unclaimed == 0) {
      if (!s->walking) break;  // the walk is over and every leaf it named is claimed
      s->idle.wait(lock);
      continue;
    }
    // The scan has to catch up first.
    if (s->ahead >= s->window || s->claimed >= kMaxLeavesAhead) break;
    // A run: consecutive leaves up to kRunBytes read back, within the window but for its
    // first leaf. A leaf in memory costs nothing and is not read.
    run.clear();
    {
      epoch::Guard guard;
      std::uint64_t run_bytes = 0;
      for (bool first = true; s->claimed < s->leaves.size() && s->claimed < kMaxLeavesAhead; first = false) {
        Leaf& leaf = s->leaves[s->claimed];
        const epoch::Shared<Page> page = s->pc->table.load(leaf.pid, guard);
        const bool paged_out = !page.is_null() && !page->update && !page->cache_infos.empty();
        const std::uint64_t size = paged_out ? page->size() : 0;
        if (!first && (run_bytes + size > kRunBytes || s->ahead + size > s->window)) break;
        leaf.size = size;
        s->ahead += size;
        run_bytes += size;
        ++s->claimed;
        if (paged_out) run.push_back(leaf.pid);
      }
    }
    if (run.empty()) continue;
    lock.unlock();
    {
      epoch::Guard guard;
      for (PageId pid : run) {
        if (s->cancelled.load(std::memory_order_relaxed)) break;
        // An error is the scan's to meet when it reads the page itself.
        auto got = s->pc->get(pid, guard, &ahead);
        if (!got || !got->has_value()) continue;
        s->pages.fetch_add(1, std::memory_order_relaxed);
        s->bytes.fetch_add((**got).size(), std::memory_order_relaxed);
      }
    }
    lock.lock();
  }
  --s->running;
  --s->active;
  lock.unlock();
  s->idle.notify_all();
}

}  // namespace vosk
