/*
 * Gives the page cache's records their debug forms and typed accessors and implements the
 * PageCache's construction, close and paging out. At close, the destructor makes every reserved
 * lsn durable and then writes a snapshot proving the close, unless the start's snapshot already
 * covers the stable log. Paging out replaces each listed page with a copy that has no content but
 * the same cache infos, or swaps back the paged-out form the page was read from. `page_out_all`
 * walks every id below `max.next` in batches, each under its own guard.
 */
#include "engine/src/pagecache/mod.h"

#include <algorithm>

#include "base/src/panic.h"
#include "engine/src/log.h"
#include "engine/src/pagecache/iobuf.h"
#include "engine/src/pagecache/recovery.h"

namespace vosk {

using narvo::panic;

std::string CacheInfo::debug() const {
  return fmt::format("CacheInfo {{ ts: {}, lsn: {}, pointer: {:?}, log_size: {} }}", ts, lsn,
                     pointer, log_size);
}

// An empty span gives "[]"; entries are joined with ", ".
std::string debug_cache_infos(std::span<const CacheInfo> infos) {
  std::string out = "[";
  for (std::size_t i = 0; i < infos.size(); ++i) {
    if (i != 0) out += ", ";
    out += infos[i].debug();
  }
  out += "]";
  return out;
}

// Each accessor reads the alternative with get_if and panics with the whole update's Debug form
// when another alternative is held.
const Node& Update::as_node() const {
  if (const Node* n = std::get_if<Node>(&v_)) return *n;
  panic("called as_node on non-Node: {:?}", *this);
}

Node& Update::as_node_mut() {
  if (Node* n = std::get_if<Node>(&v_)) return *n;
  panic("called as_node_mut on non-Node: {:?}", *this);
}

const Link& Update::as_link() const {
  if (const Link* l = std::get_if<Link>(&v_)) return *l;
  panic("called as_link on non-Link: {:?}", *this);
}

const Meta& Update::as_meta() const {
  if (const Meta* m = std::get_if<Meta>(&v_)) return *m;
  panic("called as_meta on {:?}", *this);
}

std::uint64_t Update::as_counter() const {
  if (const Counter* c = std::get_if<Counter>(&v_)) return c->value;
  panic("called as_counter on {:?}", *this);
}

std::string Update::debug() const {
  // std::visit needs a case for every alternative, so a new variant must be added here too.
  struct Visitor {
    std::string operator()(const Link& l) const { return fmt::format("Link({:?})", l); }
    std::string operator()(const Node& n) const { return fmt::format("Node({:?})", n); }
    std::string operator()(Free) const { return "Free"; }
    std::string operator()(Counter c) const { return fmt::format("Counter({})", c.value); }
    std::string operator()(const Meta& m) const { return fmt::format("Meta({:?})", m); }
  };
  return std::visit(Visitor{}, v_);
}

// Sums each fragment's log_size; a page without fragments weighs 0, and fragments of 40 and 24
// bytes give 64.
std::uint64_t Page::size() const {
  std::uint64_t total = 0;
  for (const CacheInfo& ci : cache_infos) total += ci.log_size;
  return total;
}

std::string Page::debug() const {
  return fmt::format("Page {{ update: {}, cache_infos: {} }}",
                     update ? fmt::format("Some({:?})", *update) : std::string("None"),
                     debug_cache_infos(cache_infos));
}

std::string PageView::debug() const {
  if (entry == nullptr) return fmt::format("PageView {{ read: {}, entry: null }}", read);
  return fmt::format("PageView {{ read: {}, entry: {} }}", read, *entry);
}

std::string FreeList::debug() const {
  // Trying the lock means a debug call made while another thread holds the list prints a
  // placeholder instead of blocking.
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock) return "Mutex { data: <locked> }";
  return fmt::format("Mutex {{ data: [{}] }}", fmt::join(heap, ", "));
}

std::string RootChange::debug() const {
  // Three states: no mismatch gives Ok, a mismatch with no root gives Err(None), and a mismatch
  // with a root id gives Err(Some(id)).
  if (!mismatch) return "Ok(())";
  if (!*mismatch) return "Err(None)";
  return fmt::format("Err(Some({}))", **mismatch);
}

PageCache::PageCache(RunningConfig running, PageId next_pid, std::unique_ptr<PageLog> page_log)
    : config(std::move(running)),
      free_list(Arc<FreeList>::make()),
      log(std::move(page_log)),
      lru(config->cache_capacity),
      idgen(Arc<std::atomic<std::uint64_t>>::make(0)),
      idgen_persisted(Arc<std::atomic<std::uint64_t>>::make(0)),
      idgen_persist_lock(Arc<std::mutex>::make()) {
  max.next = next_pid;
}

PageCache::~PageCache() {
  // No flush or snapshot happens when a snapshot close was not asked for, when there are no io
  // buffers, or when a fatal error is stored.
  if (!closes_with_snapshot || !iobufs || config.global_error()) return;
  // Nothing writes any more: every handle of the database is gone. What was reserved is
  // made durable here, then proven by the snapshot, before the io buffers close.
  auto stable = iobufs->make_stable(iobufs->max_reserved_lsn(), false);
  if (!stable) {
    VOSK_LOG(Error, "vosk::pagecache", "failed to flush the log at close: {:?}", stable.error());
    return;
  }
  // For example, with stable_at_start at 99 and the stable lsn still 99, end is 100, which is not
  // above 100, so no snapshot is written.
  const Lsn end = iobufs->stable_lsn() + 1;
  if (end <= stable_at_start + 1) return;  // the start's snapshot covers everything
  if (auto r = prove_clean_close(config, end); !r) {
    VOSK_LOG(Error, "vosk::pagecache", "the close could not write the snapshot of its log: {:?}", r.error());
  }
}

Result<void> PageCache::page_out(const std::vector<PageId>& pids, const epoch::Guard& guard) {
  for (PageId pid : pids) {
    if (pid == META_PID || pid == COUNTER_PID || pid == BATCH_MANIFEST_PID) continue;
    PageTable::Entry& entry = table.entry(pid);
    epoch::Shared<Page> current = table.load(pid, guard);
    // Each lost swap means another thread installed a new page meanwhile; retrying against it
    // pages out whatever content it has, so the loop ends once the page holds still.
    for (;;) {
      if (current.is_null()) {
        VOSK_LOG(Debug, "vosk::pagecache", "page_out of pid {} found an empty entry; skipped",
                 pid);
        break;
      }
      const Page& page = *current;
      // Free pages, pages without fragments and pages already paged out have nothing to drop.
      if (page.is_free() || page.cache_infos.empty() || !page.update.has_value()) break;
      // A page read back from the log carries its paged-out form; swapping that in again avoids a
      // new copy, after the check that it has no update and the same cache infos.
      if (const Page* back = page.paged_out.get(); back != nullptr) {
        if (back->update.has_value() || back->cache_infos != page.cache_infos) {
          panic("pid {} was read back from a page that is not its paged-out form: {:?}", pid, *back);
        }
        epoch::CasResult<Page> r =
            table.cas(entry, current, epoch::Shared<Page>::from_raw(const_cast<Page*>(back)), guard);
        if (r.ok) {
          // The entry owns it again; `page` goes once no guard pinned before the swap
          // remains, and must not take it along.
          page.paged_out.give_up();
          break;
        }
        current = r.current;
        continue;
      }
      // The copy keeps the cache infos, so the ts and LRU weight stay the same; a copy that lost
      // the swap was never published and is deleted at once.
      auto* stripped = new Page{std::nullopt, page.cache_infos};
      epoch::CasResult<Page> r =
          table.cas(entry, current, epoch::Shared<Page>::from_raw(stripped), guard);
      if (r.ok) break;
      delete stripped;
      current = r.current;
    }
  }
  return {};
}

Result<void> PageCache::page_out_all() {
  PageId end;
  {
    std::lock_guard lock(max.mu);
    end = max.next;
  }
  constexpr PageId kBatch = 4096;
  std::vector<PageId> pids;
  pids.reserve(kBatch);
  // With end 10000, the batches are 0–4095, 4096–8191 and 8192–9999.
  for (PageId first = 0; first < end; first += kBatch) {
    pids.clear();
    for (PageId pid = first; pid < std::min(end, first + kBatch); ++pid) pids.push_back(pid);
    {
      auto guard = epoch::pin();
      if (auto r = page_out(pids, guard); !r) return r;
    }
    // What the batch replaced is freed before the next batch allocates: a release holds
    // the old contents of one batch at a time, and the next batch's copies can reuse
    // their memory.
    if (!epoch::is_pinned()) epoch::reclaim_now();
  }
  return {};
}

std::string PageCache::debug() const {
  PageId next;
  {
    std::lock_guard lock(max.mu);
    next = max.next;
  }
  // The free list may print as locked when another thread holds it.
  return fmt::format("PageCache {{ max: {} free: {} }}\n", next, free_list->debug());
}

}  // namespace vosk
