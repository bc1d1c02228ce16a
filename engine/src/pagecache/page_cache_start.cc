// Starting a page cache on a database directory: recovery from the snapshot and the log,
// the log started where recovery found its end, the pages of the snapshot installed and
// the system pages created when missing. See page_cache.h for the contract.
#include <memory>

#include "base/src/panic.h"
#include "engine/src/log.h"
#include "engine/src/pagecache/logger.h"
#include "engine/src/pagecache/page_cache.h"
#include "engine/src/pagecache/recovery.h"
#include "engine/src/pagecache/snapshot.h"

namespace vosk {

using narvo::panic;

namespace {

constexpr std::string_view kTarget = "vosk::pagecache";

CacheInfo info_of(const SnapshotFragment& f) { return CacheInfo{0, f.lsn, f.pointer, f.size}; }

}  // namespace

Result<void> load_snapshot(PageCache& pc, const Snapshot& snapshot, SystemPages system) {
  VOSK_LOG(Debug, kTarget, "load_snapshot loading pages from 0..{}", snapshot.pt.size());
  for (PageId pid = 0; pid < snapshot.pt.size(); ++pid) {
    const PageState& state = snapshot.pt[pid];
    VOSK_LOG(Trace, kTarget, "load_snapshot pid {} {:?}", pid, state);
    CacheInfos infos;
    std::optional<Update> update;
    if (state.is_present()) {
      const PageState::Present& p = state.present();
      infos.push_back(info_of(p.base));
      for (const SnapshotFragment& f : p.frags) infos.push_back(info_of(f));
    } else if (state.is_free()) {
      VOSK_LOG(Trace, kTarget, "load_snapshot freeing pid {}", pid);
      infos.push_back(CacheInfo{0, state.free().lsn, state.free().pointer, MAX_MESSAGE_HEADER});
    } else {
      panic("tried to load a {:?}", state);
    }
    VOSK_LOG(Trace, kTarget, "installing page for pid {}", pid);
    if (pid == META_PID || pid == COUNTER_PID) {
      std::optional<Update>& read = pid == META_PID ? system.meta : system.counter;
      if (!read) panic("system page {} was not read before it was loaded", pid);
      update = std::move(read);
    } else if (state.is_free()) {
      update = Update::free();
    }
    epoch::Guard guard;
    pc.table.fill(pc.table.entry(pid), new Page{std::move(update), std::move(infos)}, guard);
    if (state.is_free()) push_free_pid(*pc.free_list, pid);
  }
  return {};
}

Result<Arc<PageCache>> PageCache::start(RunningConfig config) {
  VOSK_LOG(Trace, kTarget, "starting pagecache");
  config.reset_global_error();
  const std::uint64_t ss = config->segment_size;
  // A setting the cache cannot run with is refused before anything is read or written.
  if (config->cache_capacity < 256) {
    return unexpected(Error::unsupported("Please configure the cache capacity to be at least 256 bytes"));
  }

  // Every read recovery needs comes first: nothing is written before all of them succeeded.
  auto snapshot = read_snapshot(config.config());
  if (!snapshot) return unexpected(std::move(snapshot).error());
  // A snapshot that does not add up is refused before the log is touched.
  if (auto c = check_recovered(*snapshot, ss, std::nullopt); !c) return unexpected(std::move(c).error());

  auto plan = plan_from_files(std::move(*snapshot), config);
  if (!plan) return unexpected(std::move(plan).error());
  auto system = read_system_pages(config, plan->snapshot);
  if (!system) return unexpected(std::move(system).error());

  if (auto r = carry_out_recovery(*plan, config); !r) return unexpected(std::move(r).error());
  const Snapshot& snap = plan->snapshot;

  auto queue = Arc<SegmentCleanQueue>::make();
  auto sa = SegmentAccountant::start(config, queue, recovered_segments(snap));
  if (!sa) return unexpected(std::move(sa).error());
  auto log = Log::start(config, std::move(*sa), queue, RecoveredLogPosition{snap.stable_lsn, snap.active_segment});
  if (!log) return unexpected(std::move(log).error());
  std::shared_ptr<IoBufs> iobufs = log->iobufs;

  Arc<PageCache> pc = Arc<PageCache>::make(config, snap.pt.size(), page_log_of(std::move(*log)));
  pc->iobufs = std::move(iobufs);
  if (auto l = load_snapshot(*pc, snap, std::move(*system)); !l) return unexpected(std::move(l).error());

  {
    epoch::Guard guard;
    if (auto meta = pc->get_meta(guard); !meta) {
      if (meta.error().kind() != Error::Kind::ReportableBug) return unexpected(std::move(meta).error());
      auto a = pc->allocate(Update(Meta{}), guard);
      if (!a) return unexpected(std::move(a).error());
      if (a->first != META_PID) {
        panic("we expect the meta page to have pid {}, but it had pid {} instead", META_PID, a->first);
      }
      pc->recovered = false;
    }
    if (auto idgen = pc->get_idgen(guard); !idgen) {
      if (idgen.error().kind() != Error::Kind::ReportableBug) return unexpected(std::move(idgen).error());
      auto a = pc->allocate(Update::counter(0), guard);
      if (!a) return unexpected(std::move(a).error());
      if (a->first != COUNTER_PID) {
        panic("we expect the counter to have pid {}, but it had pid {} instead", COUNTER_PID, a->first);
      }
      pc->recovered = false;
    }
    auto counter = pc->get_idgen(guard);
    if (!counter) return unexpected(std::move(counter).error());
    const std::uint64_t c = counter->second;
    const std::uint64_t interval = config->idgen_persist_interval;
    pc->idgen->store(pc->recovered ? c + 2 * interval : 0);
    pc->idgen_persisted->store(c - c % interval);
  }
  // From here on a release of the page cache is a clean close, which proves its writes.
  pc->stable_at_start = pc->iobufs->stable_lsn();
  pc->closes_with_snapshot = !config->temporary;
  VOSK_LOG(Trace, kTarget, "pagecache started");
  return pc;
}

}  // namespace vosk
