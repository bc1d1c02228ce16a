// The page cache: its records, its construction and close, paging out, and the changes of
// pages: installing whole updates, linking, replacing, relocating, allocating, freeing and
// changing tree roots. Starting (page_cache_start.cc) and reading (page_read.cc) have files
// of their own. See page_cache.h for the contract.
#include "engine/src/pagecache/page_cache.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/src/panic.h"
#include "engine/src/log.h"
#include "engine/src/pagecache/fragment.h"
#include "engine/src/pagecache/iobuf.h"
#include "engine/src/pagecache/recovery.h"
#include "engine/src/serialization.h"

namespace vosk {

using narvo::panic;

namespace {

constexpr std::string_view kTarget = "vosk::pagecache";
// A page holds at most this many fragments: a link that would add one more replaces the
// page whole instead.
constexpr std::size_t kMaxFragments = 10;

std::string pid_list(const std::vector<PageId>& pids) {
  return fmt::format("[{}]", fmt::join(pids, ", "));
}

}  // namespace

std::string CacheInfo::debug() const {
  return fmt::format("CacheInfo {{ ts: {}, lsn: {}, pointer: {:?}, log_size: {} }}", ts, lsn,
                     pointer, log_size);
}

std::string debug_cache_infos(std::span<const CacheInfo> infos) {
  std::string out = "[";
  for (std::size_t i = 0; i < infos.size(); ++i) {
    if (i != 0) out += ", ";
    out += infos[i].debug();
  }
  out += "]";
  return out;
}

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
  struct Visitor {
    std::string operator()(const Link& l) const { return fmt::format("Link({:?})", l); }
    std::string operator()(const Node& n) const { return fmt::format("Node({:?})", n); }
    std::string operator()(Free) const { return "Free"; }
    std::string operator()(Counter c) const { return fmt::format("Counter({})", c.value); }
    std::string operator()(const Meta& m) const { return fmt::format("Meta({:?})", m); }
  };
  return std::visit(Visitor{}, v_);
}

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
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock) return "Mutex { data: <locked> }";
  return fmt::format("Mutex {{ data: [{}] }}", fmt::join(heap, ", "));
}

std::string RootChange::debug() const {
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
  if (!closes_with_snapshot || !iobufs || config.global_error()) return;
  // Nothing writes any more: every handle of the database is gone. What was reserved is
  // made durable here, then proven by the snapshot, before the io buffers close.
  auto stable = iobufs->make_stable(iobufs->max_reserved_lsn(), false);
  if (!stable) {
    VOSK_LOG(Error, "vosk::pagecache", "failed to flush the log at close: {:?}", stable.error());
    return;
  }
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
      if (page.is_free() || page.cache_infos.empty() || !page.update.has_value()) break;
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
  return fmt::format("PageCache {{ max: {} free: {} }}\n", next, free_list->debug());
}

// A fragment written into a claimed message that is not yet completed.
struct PageCache::Logged {
  std::unique_ptr<LogClaim> claim;
  CacheInfo info;
};

template <class T>
Result<PageCache::Logged> PageCache::log_fragment(PageId pid, LogKind role, const T& payload,
                                                  std::uint64_t ts, const epoch::Guard& guard) {
  const std::uint64_t len = serialized_size(payload);
  const bool over = over_blob_threshold(len, config->segment_size);
  const MessageKind kind = message_kind_for(pid, role, over);
  auto claimed = over ? log->claim_blob(pid, kind, std::nullopt, guard)
                      : log->claim(pid, kind, len, guard);
  if (!claimed) return unexpected(std::move(claimed).error());
  std::unique_ptr<LogClaim> claim = std::move(*claimed);
  if (!over) {
    WriteCursor body(claim->body());
    serialize_into(payload, body);
  } else {
    // The blob is written before its pointer message can become durable; a blob that cannot
    // be written takes its message with it.
    std::vector<std::uint8_t> data = serialize(payload);
    if (auto w = claim->write_blob(kind, data); !w) {
      (void)claim->abort();
      return unexpected(std::move(w).error());
    }
  }
  CacheInfo info{ts, claim->lsn(), claim->pointer(), claim->bytes().size()};
  return Logged{std::move(claim), info};
}

Result<void> PageCache::settle(PageId pid, PageTable::Entry& entry, epoch::Shared<Page> old,
                               Page* installed, LogClaim& claim, bool replaces,
                               const epoch::Guard& guard) {
  const CacheInfo& info = installed->cache_infos.back();
  Result<void> r;
  if (replaces) {
    r = log->mark_replace(pid, info.lsn, old->cache_infos, info, guard);
    if (!r) (void)claim.abort();
  } else {
    log->defer_mark_link(pid, info, guard);
  }
  if (r) r = claim.complete();
  if (r) {
    guard.defer_destroy(old);
    return {};
  }
  Error error = std::move(r).error();
  // The new page names a message that is not part of the log: put the old page back. Until
  // then other threads may only have paged the new page out or read it back in (same cache
  // infos); the swap retries against those copies. A page built on the new one (a link or a
  // replace that expected it) cannot be taken back, and then nothing may become durable.
  epoch::Shared<Page> expected = epoch::Shared<Page>::from_raw(installed);
  for (;;) {
    epoch::CasResult<Page> back = entry.compare_exchange(expected, old, guard);
    if (back.ok) {
      guard.defer_destroy(expected);
      VOSK_LOG(Debug, kTarget, "put pid {} back to its previous page after {:?}", pid, error);
      return unexpected(std::move(error));
    }
    epoch::Shared<Page> current = back.current.with_tag(0);
    if (current.is_null() || current->cache_infos != installed->cache_infos) {
      VOSK_LOG(Error, kTarget,
               "pid {} was changed on top of an update that failed with {:?}; stopping writes",
               pid, error);
      config.set_global_error(error.clone());
      guard.defer_destroy(old);
      return unexpected(std::move(error));
    }
    expected = current;
  }
}

Result<void> PageCache::note_access(PageId pid, std::uint64_t size, const epoch::Guard& guard) {
  std::vector<PageId> victims = lru.accessed(pid, size, guard);
  VOSK_LOG(Trace, kTarget, "accessed pid {} -> paging out pids {}", pid, pid_list(victims));
  if (victims.empty()) return {};
  return page_out(victims, guard);
}

Result<Swap<Update>> PageCache::cas_page(PageId pid, PageView old, Update update, bool is_rewrite,
                                         const epoch::Guard& guard) {
  VOSK_LOG(Trace, kTarget, "cas_page called on pid {} to {:?} with old ts {}", pid, update,
           old.ts());
  const LogKind role = log_role(update);
  VOSK_LOG(Trace, kTarget, "cas_page on pid {} has log kind: {:?}", pid, role);
  auto fresh = std::make_unique<Page>(Page{std::move(update), {}});
  // Each round either returns or follows a swap lost to a change that kept the ts (page-out,
  // read fix-up, relocation); such changes do not repeat without end while the ts holds.
  for (;;) {
    if (fresh->update->kind() == Update::Kind::Link) {
      panic("non-replacement used in cas_page: {:?}", *fresh->update);
    }
    const std::uint64_t ts = is_rewrite ? old.ts() : old.ts() + 1;
    auto logged = log_fragment(pid, role, *fresh->update, ts, guard);
    if (!logged) return unexpected(std::move(logged).error());
    fresh->cache_infos.assign(1, logged->info);
    Page* installed = fresh.get();
    epoch::CasResult<Page> r =
        old.entry->compare_exchange(old.read, epoch::Shared<Page>::from_raw(installed), guard);
    if (r.ok) {
      fresh.release();  // the entry owns it now
      VOSK_LOG(Trace, kTarget, "cas_page succeeded on pid {}", pid);
      if (auto s = settle(pid, *old.entry, old.read, installed, *logged->claim, true, guard); !s) {
        return unexpected(std::move(s).error());
      }
      if (auto a = note_access(pid, installed->size(), guard); !a) {
        return unexpected(std::move(a).error());
      }
      return Swap<Update>::installed(PageView{epoch::Shared<Page>::from_raw(installed), old.entry});
    }
    VOSK_LOG(Trace, kTarget, "cas_page failed on pid {}", pid);
    if (auto a = logged->claim->abort(); !a) return unexpected(std::move(a).error());
    epoch::Shared<Page> current = r.current.with_tag(0);
    if (current.is_null()) panic("cas_page on pid {} found its page gone", pid);
    PageView now{current, old.entry};
    if (!is_rewrite && now.ts() == old.ts()) {
      VOSK_LOG(Trace, kTarget, "retrying CAS on pid {} with same ts of {}", pid, old.ts());
      old = now;
      continue;
    }
    return Swap<Update>::lost(now, std::move(*fresh->update));
  }
}

Result<Swap<Link>> PageCache::link(PageId pid, PageView view, Link link, const epoch::Guard& guard) {
  VOSK_LOG(Trace, kTarget, "linking pid {} with {:?}", pid, link);
  if (!view.update()) panic("called as_node on non-Node: None");
  // The merged node is computed once: a retry only follows changes that keep the content.
  auto merged = std::make_unique<Page>(Page{Update(view.update()->as_node()), {}});
  merged->update->as_node_mut().apply(link);

  if (view.cache_infos().size() >= kMaxFragments) {
    auto r = replace(pid, view, std::move(merged->update->as_node_mut()), guard);
    if (!r) return unexpected(std::move(r).error());
    if (r->is_installed()) return Swap<Link>::installed(r->view());
    return Swap<Link>::lost(r->view(), std::move(link));
  }

  for (;;) {
    auto logged = log_fragment(pid, LogKind::Link, link, view.ts() + 1, guard);
    if (!logged) return unexpected(std::move(logged).error());
    merged->cache_infos = view.cache_infos();
    merged->cache_infos.push_back(logged->info);
    Page* installed = merged.get();
    epoch::CasResult<Page> r =
        view.entry->compare_exchange(view.read, epoch::Shared<Page>::from_raw(installed), guard);
    if (r.ok) {
      merged.release();
      VOSK_LOG(Trace, kTarget, "link of pid {} succeeded", pid);
      const CacheInfos& before = view.cache_infos();
      if (before.empty() || before.back().lsn == 0) {
        panic("assertion failed: a linked page has a logged base fragment (pid {}: {:?})", pid,
              view.page());
      }
      if (auto s = settle(pid, *view.entry, view.read, installed, *logged->claim, false, guard); !s) {
        return unexpected(std::move(s).error());
      }
      if (auto a = note_access(pid, installed->size(), guard); !a) {
        return unexpected(std::move(a).error());
      }
      return Swap<Link>::installed(PageView{epoch::Shared<Page>::from_raw(installed), view.entry});
    }
    if (auto a = logged->claim->abort(); !a) return unexpected(std::move(a).error());
    epoch::Shared<Page> current = r.current.with_tag(0);
    if (current.is_null()) panic("link on pid {} found its page gone", pid);
    PageView now{current, view.entry};
    if (now.ts() == view.ts()) {
      VOSK_LOG(Trace, kTarget, "link of pid {} failed due to movement, retrying", pid);
      view = now;
      continue;
    }
    VOSK_LOG(Trace, kTarget, "link of pid {} failed due to new update", pid);
    return Swap<Link>::lost(now, std::move(link));
  }
}

Result<Swap<Node>> PageCache::replace(PageId pid, PageView view, Node node, const epoch::Guard& guard) {
  VOSK_LOG(Trace, kTarget, "replacing pid {} with {:?}", pid, node);
  auto r = cas_page(pid, view, Update(std::move(node)), false, guard);
  if (!r) return unexpected(std::move(r).error());
  // One cleaning step per replace, won or lost. Its failure belongs to the page it tried to
  // relocate, not to this replace, whose result stands.
  if (auto job = log->pop_clean()) {
    if (auto rw = rewrite_page(job->first, job->second, guard); !rw) {
      VOSK_LOG(Error, kTarget, "relocating pid {} out of segment {} failed: {:?}", job->first,
               job->second, rw.error());
    }
  }
  if (r->is_installed()) return Swap<Node>::installed(r->view());
  return Swap<Node>::lost(r->view(), std::move(r->given_back().as_node_mut()));
}

Result<void> PageCache::rewrite_blob_pointer(PageId pid, PageView view, bool& done,
                                             const epoch::Guard& guard) {
  VOSK_LOG(Trace, kTarget, "rewriting blob with pid {}", pid);
  const CacheInfo& only = view.cache_infos().front();
  const MessageKind kind = pid == META_PID ? MessageKind::BlobMeta : MessageKind::BlobNode;
  auto claimed = log->claim_blob(pid, kind, only.pointer.blob_lsn(), guard);
  if (!claimed) return unexpected(std::move(claimed).error());
  std::unique_ptr<LogClaim> claim = std::move(*claimed);

  auto moved = std::make_unique<Page>(
      Page{view.update(),
           {CacheInfo{view.ts(), claim->lsn(), claim->pointer(), claim->bytes().size()}}});
  Page* installed = moved.get();
  epoch::CasResult<Page> r =
      view.entry->compare_exchange(view.read, epoch::Shared<Page>::from_raw(installed), guard);
  if (!r.ok) {
    if (auto a = claim->abort(); !a) return unexpected(std::move(a).error());
    VOSK_LOG(Trace, kTarget, "rewriting pid {} failed", pid);
    done = false;
    return {};
  }
  moved.release();
  if (auto s = settle(pid, *view.entry, view.read, installed, *claim, true, guard); !s) {
    return unexpected(std::move(s).error());
  }
  if (auto a = note_access(pid, installed->size(), guard); !a) return unexpected(std::move(a).error());
  VOSK_LOG(Trace, kTarget, "rewriting pid {} succeeded", pid);
  done = true;
  return {};
}

Result<void> PageCache::rewrite_page(PageId pid, LogOffset segment_offset, const epoch::Guard& guard) {
  VOSK_LOG(Trace, kTarget, "rewriting pid {}", pid);
  const std::uint64_t segment_size = config->segment_size;
  const std::uint64_t segment = segment_offset / segment_size;
  PageTable::Entry& entry = table.entry(pid);
  // Each round ends or follows a lost swap: the page changed meanwhile, and the next round
  // usually finds nothing of it left in the segment.
  for (;;) {
    epoch::Shared<Page> current = entry.load(guard).with_tag(0);
    if (current.is_null()) panic("rewriting pid {} failed (no longer exists)", pid);
    PageView view{current, &entry};
    const CacheInfos& infos = view.cache_infos();
    const bool in_segment = std::any_of(infos.begin(), infos.end(), [&](const CacheInfo& ci) {
      return ci.pointer.lid() / segment_size == segment;
    });
    if (!in_segment) return {};

    if (infos.size() == 1 && infos.front().pointer.is_blob()) {
      bool done = false;
      if (auto r = rewrite_blob_pointer(pid, view, done, guard); !r) return r;
      if (done) return {};
      continue;
    }

    VOSK_LOG(Trace, kTarget, "rewriting page with pid {}", pid);
    std::optional<Update> content;
    PageView content_view;
    if (pid == COUNTER_PID) {
      auto counter = get_idgen(guard);
      if (!counter) return unexpected(std::move(counter).error());
      content_view = counter->first;
      content.emplace(Update::counter(counter->second));
    } else if (pid == META_PID) {
      auto meta = get_meta(guard);
      if (!meta) return unexpected(std::move(meta).error());
      content_view = *meta;
      content.emplace(meta->update()->as_meta());
    } else {
      auto page = get(pid, guard);
      if (!page) return unexpected(std::move(page).error());
      if (*page) {
        content_view = **page;
        content.emplace((*page)->update()->as_node());
      } else {
        epoch::Shared<Page> again = entry.load(guard).with_tag(0);
        if (again.is_null()) panic("expected page missing in rewrite");
        if (again->is_free() || again->cache_infos.empty()) {
          content_view = PageView{again, &entry};
          content.emplace(Update::free());
        } else {
          VOSK_LOG(Debug, kTarget,
                   "when rewriting pid {} we encountered a rewritten node with a link {:?} that "
                   "we previously witnessed a Free for (PageCache::get returned None), assuming "
                   "we can just return now since the Free was replace'd",
                   pid, again->update ? again->update->debug() : std::string("None"));
          return {};
        }
      }
    }
    auto r = cas_page(pid, content_view, std::move(*content), true, guard);
    if (!r) return unexpected(std::move(r).error());
    VOSK_LOG(Trace, kTarget, "rewriting pid {} success: {}", pid, r->is_installed());
    if (r->is_installed()) return {};
  }
}

Result<std::pair<PageId, PageView>> PageCache::allocate(Update update, const epoch::Guard& guard) {
  std::optional<PageId> reused;
  {
    std::lock_guard lock(free_list->mu);
    std::vector<PageId>& heap = free_list->heap;
    if (!heap.empty()) {
      reused = heap.front();
      heap.front() = heap.back();
      heap.pop_back();
      // Sink the moved id towards the larger child.
      for (std::size_t i = 0;;) {
        std::size_t largest = i;
        for (std::size_t c = 2 * i + 1; c <= 2 * i + 2 && c < heap.size(); ++c) {
          if (heap[c] > heap[largest]) largest = c;
        }
        if (largest == i) break;
        std::swap(heap[i], heap[largest]);
        i = largest;
      }
    }
  }

  std::unique_lock max_lock(max.mu, std::defer_lock);
  PageId pid;
  PageTable::Entry* entry;
  if (reused) {
    pid = *reused;
    VOSK_LOG(Trace, kTarget, "re-allocating pid {}", pid);
    entry = &table.entry(pid);
    epoch::Shared<Page> current = entry->load(guard).with_tag(0);
    if (current.is_null()) panic("expected to find existing stack for re-allocated pid {}", pid);
    if (!(current->is_free() || current->cache_infos.empty())) {
      panic("failed to re-allocate pid {} which contained unexpected state {:?}", pid,
            PageView{current, entry});
    }
  } else {
    // Held until the first update of the id is installed (or the allocation is undone), so
    // fresh ids are installed in order and no id is skipped.
    max_lock.lock();
    pid = max.next;
    max.next = pid + 1;
    VOSK_LOG(Trace, kTarget, "allocating pid {} for the first time", pid);
    entry = &table.entry(pid);
    table.fill(*entry, new Page{}, guard);
  }
  PageView old{entry->load(guard).with_tag(0), entry};

  auto r = cas_page(pid, old, std::move(update), false, guard);
  if (!r) {
    // Undo the allocation when the entry still holds what it held before, so that the id
    // leaves no hole: a fresh id is handed out again, a reused one goes back on the list.
    if (entry->load(guard).with_tag(0) == old.read) {
      if (reused) {
        push_free_pid(*free_list, pid);
      } else if (entry->compare_exchange(old.read, epoch::Shared<Page>(), guard).ok) {
        guard.defer_destroy(old.read);
        max.next = pid;
      }
    }
    return unexpected(std::move(r).error());
  }
  if (!r->is_installed()) {
    panic("should always be able to install a new page during allocation, but failed for pid {}: {}",
          pid, r->debug());
  }
  return std::pair{pid, r->view()};
}

Result<Swap<>> PageCache::free(PageId pid, PageView old, const epoch::Guard& guard) {
  VOSK_LOG(Trace, kTarget, "attempting to free pid {}", pid);
  if (pid == META_PID || pid == COUNTER_PID || pid == BATCH_MANIFEST_PID) {
    return unexpected(Error::unsupported(
        "you are not able to free the first couple pages, which are allocated for system "
        "internal purposes"));
  }
  auto r = cas_page(pid, old, Update::free(), false, guard);
  if (!r) return unexpected(std::move(r).error());
  if (!r->is_installed()) return Swap<>::lost(r->view(), {});
  // Reusable only once no reader pinned before the free can still hold the old page.
  guard.defer([list = free_list, pid] { push_free_pid(*list, pid); });
  return Swap<>::installed(r->view());
}

Result<RootChange> PageCache::set_meta_root(Bytes name, std::optional<PageId> expected,
                                            PageId new_root, const epoch::Guard& guard) {
  const IVec key(name);
  // A lost round means another change of the catalogue won; the expected root is checked
  // again against the catalogue it installed.
  for (;;) {
    auto meta = get_meta(guard);
    if (!meta) return unexpected(std::move(meta).error());
    const Meta& catalogue = meta->update()->as_meta();
    std::optional<PageId> current = catalogue.get_root(key);
    if (current != expected) return RootChange{std::optional<std::optional<PageId>>(std::in_place, current)};
    Meta changed = catalogue;
    changed.set_root(key, new_root);
    auto r = cas_page(META_PID, *meta, Update(std::move(changed)), false, guard);
    if (!r) return unexpected(std::move(r).error());
    if (r->is_installed()) return RootChange{};
  }
}

void push_free_pid(FreeList& list, PageId pid) {
  std::lock_guard lock(list.mu);
  std::vector<PageId>& heap = list.heap;
  if (std::find(heap.begin(), heap.end(), pid) != heap.end()) panic("pid {} was double-freed", pid);
  heap.push_back(pid);
  for (std::size_t i = heap.size() - 1; i > 0;) {
    std::size_t parent = (i - 1) / 2;
    if (heap[parent] >= heap[i]) break;
    std::swap(heap[parent], heap[i]);
    i = parent;
  }
}

}  // namespace vosk
