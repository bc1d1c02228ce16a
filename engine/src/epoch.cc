#include "engine/src/epoch.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

#include "base/src/panic.h"

namespace vosk::epoch {

using narvo::panic;

namespace {

constexpr std::size_t kBagCapacity = 64;
// Every this many outermost pins a thread tries to advance the epoch and runs expired bags.
constexpr std::uint64_t kCollectEvery = 128;
// Bags run per automatic collection: bounds the pause a single pin can take. When deferrals
// outpace that, each collection takes a quarter of the waiting bags instead, so the queue
// cannot grow without bound while the epoch advances.
constexpr std::size_t kBagsPerCollect = 8;

// One per thread that has pinned; reused after its thread exits, never freed.
struct alignas(128) Participant {
  // epoch << 1 | pinned. Written only by the owning thread; read by every advance.
  std::atomic<std::uint64_t> state{0};
  std::atomic<bool> in_use{true};
  // Set before the record is published and never changed afterwards.
  Participant* next = nullptr;
};

struct SealedBag {
  std::uint64_t epoch;
  std::vector<Deferred> items;
};

struct Global {
  std::atomic<std::uint64_t> epoch{0};
  // Push-only list of participants (compare-and-swap on the head).
  std::atomic<Participant*> participants{nullptr};
  std::mutex mu;                // guards `queue` and `queued`
  std::deque<SealedBag> queue;  // sealed bags, roughly in sealing order
  std::size_t queued = 0;       // deferred functions in `queue`
  // Sealed bags waiting; read without the mutex so that pins skip the collection (and the
  // epoch stays put, its cache line shared) while there is nothing to reclaim.
  std::atomic<std::size_t> bags{0};
  std::atomic<bool> poison{false};
};

// Never destroyed: threads that exit during process teardown still flush into it.
Global& global() {
  static Global* g = new Global;
  return *g;
}

Participant* acquire_participant() {
  Global& g = global();
  for (Participant* p = g.participants.load(); p != nullptr; p = p->next) {
    bool expected = false;
    if (!p->in_use.load(std::memory_order_relaxed) &&
        p->in_use.compare_exchange_strong(expected, true)) {
      return p;
    }
  }
  auto* p = new Participant;
  // Retries only while other threads publish their own records; each retry sees a longer list.
  Participant* head = g.participants.load();
  do {
    p->next = head;
  } while (!g.participants.compare_exchange_weak(head, p));
  return p;
}

// Advances the epoch by one if every pinned participant is pinned in the current epoch.
bool try_advance() {
  Global& g = global();
  std::uint64_t e = g.epoch.load();
  for (Participant* p = g.participants.load(); p != nullptr; p = p->next) {
    std::uint64_t s = p->state.load();
    if ((s & 1) != 0 && (s >> 1) != e) return false;
  }
  return g.epoch.compare_exchange_strong(e, e + 1);
}

}  // namespace

namespace detail {

struct Handle {
  Participant* participant = nullptr;
  std::uint64_t guards = 0;  // nesting depth of this thread's guards
  std::uint64_t pins = 0;    // outermost pins so far
  bool collecting = false;   // a collection runs on this thread (deferred fns may pin)
  std::vector<Deferred> bag;

  ~Handle() {
    if (guards != 0) {
      panic("thread exits holding {} epoch guard(s)", guards);
    }
    seal();
    if (participant != nullptr) participant->in_use.store(false);
  }

  void seal() {
    if (bag.empty()) return;
    Global& g = global();
    std::vector<Deferred> items;
    items.reserve(kBagCapacity);
    items.swap(bag);
    // The epoch is read after every unlink whose object is in the bag.
    std::uint64_t e = g.epoch.load();
    std::lock_guard lock(g.mu);
    g.queued += items.size();
    g.queue.push_back(SealedBag{e, std::move(items)});
    g.bags.fetch_add(1, std::memory_order_relaxed);
  }

  // Runs up to `max_bags` expired bags. With `wait`, blocks for the queue's mutex.
  // Returns the number of deferred functions run.
  std::size_t collect(std::size_t max_bags, bool wait) {
    if (collecting) return 0;
    collecting = true;
    Global& g = global();
    try_advance();
    std::vector<SealedBag> ready;
    {
      std::unique_lock lock(g.mu, std::defer_lock);
      if (wait) {
        lock.lock();
      } else if (!lock.try_lock()) {
        collecting = false;
        return 0;
      }
      // Acquire of the advanced epoch: every guard that could see a bag's objects was
      // released before the advances that this value records.
      std::uint64_t e = g.epoch.load();
      while (!g.queue.empty() && ready.size() < max_bags && g.queue.front().epoch + 2 <= e) {
        g.queued -= g.queue.front().items.size();
        ready.push_back(std::move(g.queue.front()));
        g.queue.pop_front();
      }
      if (!ready.empty()) g.bags.fetch_sub(ready.size(), std::memory_order_relaxed);
    }
    std::size_t ran = 0;
    for (SealedBag& b : ready) {
      for (Deferred& d : b.items) d.run();
      ran += b.items.size();
    }
    collecting = false;
    return ran;
  }
};

Handle& handle() {
  thread_local Handle h;
  return h;
}

void defer(Handle& h, Deferred d) {
  if (h.bag.capacity() == 0) h.bag.reserve(kBagCapacity);
  h.bag.push_back(std::move(d));
  if (h.bag.size() >= kBagCapacity) h.seal();
}

}  // namespace detail

void set_poison(bool on) { global().poison.store(on, std::memory_order_relaxed); }
bool poison() { return global().poison.load(std::memory_order_relaxed); }

Guard::Guard() : handle_(&detail::handle()) {
  detail::Handle& h = *handle_;
  if (h.guards++ != 0) return;
  if (h.participant == nullptr) h.participant = acquire_participant();
  std::uint64_t e = global().epoch.load();
  // Sequentially consistent: ordered before every pointer load made under this guard.
  h.participant->state.store(e << 1 | 1);
  if (++h.pins % kCollectEvery == 0) {
    std::size_t waiting = global().bags.load(std::memory_order_relaxed);
    if (waiting != 0) h.collect(std::max(kBagsPerCollect, waiting / 4), false);
  }
}

Guard::~Guard() {
  detail::Handle& h = *handle_;
  if (&h != &detail::handle()) panic("epoch guard released on a thread that did not pin it");
  if (--h.guards != 0) return;
  std::uint64_t s = h.participant->state.load(std::memory_order_relaxed);
  // Release: every access made under the guard happens before an advance that reads this.
  h.participant->state.store(s & ~std::uint64_t{1}, std::memory_order_release);
}

void Guard::flush() const { handle_->seal(); }

bool is_pinned() { return detail::handle().guards != 0; }

void reclaim_now() {
  detail::Handle& h = detail::handle();
  // Deferred functions may defer further work; a few rounds let that run too.
  for (int round = 0; round < 4; ++round) {
    h.seal();
    for (int i = 0; i < 3; ++i) try_advance();
    if (h.collect(std::numeric_limits<std::size_t>::max(), true) == 0 && h.bag.empty()) break;
  }
}

std::size_t pending() {
  Global& g = global();
  std::lock_guard lock(g.mu);
  return g.queued + detail::handle().bag.size();
}

}  // namespace vosk::epoch
