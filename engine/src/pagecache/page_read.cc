// Reading pages: the system pages, tree pages with their read-back from the log, and the
// read of one fragment. See page_cache.h for the contract.
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "base/src/panic.h"
#include "engine/src/log.h"
#include "engine/src/pagecache/blob_io.h"
#include "engine/src/pagecache/fragment.h"
#include "engine/src/pagecache/log_read.h"
#include "engine/src/pagecache/page_cache.h"

namespace vosk {

using narvo::panic;

namespace {

constexpr std::string_view kTarget = "vosk::pagecache";
constexpr std::string_view kLoggerTarget = "vosk::pagecache::logger";

}  // namespace

Result<PageView> PageCache::get_meta(const epoch::Guard& guard) {
  VOSK_LOG(Trace, kTarget, "getting page iter for META");
  PageTable::Entry& entry = table.entry(META_PID);
  epoch::Shared<Page> current = entry.load(guard).with_tag(0);
  if (!current.is_null() && current->update) return PageView{current, &entry};
  return unexpected(Error::reportable_bug("failed to retrieve META page which should always be present"));
}

Result<std::pair<PageView, std::uint64_t>> PageCache::get_idgen(const epoch::Guard& guard) {
  VOSK_LOG(Trace, kTarget, "getting page iter for idgen");
  PageTable::Entry& entry = table.entry(COUNTER_PID);
  epoch::Shared<Page> current = entry.load(guard).with_tag(0);
  if (!current.is_null() && current->update) {
    return std::pair{PageView{current, &entry}, current->update->as_counter()};
  }
  return unexpected(
      Error::reportable_bug("failed to retrieve counter page which should always be present"));
}

Result<std::optional<PageView>> PageCache::get(PageId pid, const epoch::Guard& guard, ReadAhead* ahead) {
  // Each round ends with a view, or follows a fix-up lost to another change of the page.
  for (;;) {
    VOSK_LOG(Trace, kTarget, "getting page iterator for pid {}", pid);
    if (pid == META_PID || pid == COUNTER_PID || pid == BATCH_MANIFEST_PID) {
      return unexpected(Error::unsupported(
          "you are not able to iterate over the first couple pages, which are reserved for "
          "storing metadata and monotonic ID generator info"));
    }
    PageTable::Entry& entry = table.entry(pid);
    std::optional<CacheInfo> failed_first;
    std::optional<Error> failed;
    // The fragments read, in log order: most pages have only a base, which needs no list.
    std::optional<Update> base;
    std::vector<Update> links;
    PageView view;
    // Attempts: a failed read is tried again only with fragments that differ from the ones
    // that failed, so the loop ends once the page holds still.
    for (;;) {
      epoch::Shared<Page> current = entry.load(guard).with_tag(0);
      if (current.is_null()) return std::optional<PageView>();
      view = PageView{current, &entry};
      if (current->update) {
        if (current->is_free() || current->cache_infos.empty()) return std::optional<PageView>();
        if (auto a = note_access(pid, current->size(), guard); !a) return unexpected(std::move(a).error());
        return std::optional<PageView>(view);
      }
      if (current->cache_infos.empty()) return std::optional<PageView>();
      VOSK_LOG(Trace, kTarget, "pulling pid {} view {:?} deref {:?}", pid, view, *current);
      if (failed_first && *failed_first == current->cache_infos.front()) {
        return unexpected(std::move(*failed));
      }
      failed_first = current->cache_infos.front();
      base.reset();
      links.clear();
      failed.reset();
      for (const CacheInfo& ci : current->cache_infos) {
        auto u = pull(pid, ci.lsn, ci.pointer, ci.log_size, ahead);
        if (!u) {
          failed = std::move(u).error();
          break;
        }
        if (base) {
          links.push_back(std::move(*u));
        } else {
          base.emplace(std::move(*u));
        }
      }
      if (!failed) break;
    }

    auto merged = merge_fragments(std::move(*base), links);
    if (!merged) return unexpected(std::move(merged).error());
    auto fixed = std::make_unique<Page>(Page{Update(std::move(*merged)), view.cache_infos()});
    // The paged-out page goes with the cached one instead of being freed: a page-out of the
    // cached page puts it back.
    fixed->paged_out.hold(view.read.as_raw());
    epoch::CasResult<Page> r =
        entry.compare_exchange(view.read, epoch::Shared<Page>::from_raw(fixed.get()), guard);
    if (r.ok) {
      Page* installed = fixed.release();
      VOSK_LOG(Trace, kTarget, "fix-up for pid {} succeeded", pid);
      if (auto a = note_access(pid, installed->size(), guard); !a) {
        return unexpected(std::move(a).error());
      }
      return std::optional<PageView>(PageView{epoch::Shared<Page>::from_raw(installed), &entry});
    }
    fixed->paged_out.give_up();  // still the entry's
    VOSK_LOG(Trace, kTarget, "fix-up for pid {} failed", pid);
  }
}

Result<Update> read_fragment(const RunningConfig& config, PageId pid, Lsn lsn, DiskPointer pointer,
                             std::uint64_t log_size, ReadAhead* ahead) {
  if (lsn < 0) panic("pulling pid {} at the negative lsn {}", pid, lsn);
  const SegmentNumber expected = SegmentNumber::of(lsn, config->segment_size);
  VOSK_LOG(Trace, kLoggerTarget, "reading log lsn {} ptr {}", lsn, pointer);

  Result<SharedMessageRead> read = SharedMessageRead{MessageRead{MessageRead::Corrupted{}}, {}, {}};
  if (pointer.is_inline()) {
    read = read_message_shared(*config.file(), pointer.lid(), expected, config, log_size, ahead);
    // A message of another page in bytes read ahead earlier: the file decides.
    if (read && read->from_window && read->read.is<MessageRead::Inline>() &&
        read->read.as<MessageRead::Inline>().header.pid != pid) {
      ahead->clear();
      read = read_message_shared(*config.file(), pointer.lid(), expected, config, log_size);
    }
  } else {
    auto blob = read_blob(config, pointer.blob_lsn());
    if (!blob) {
      read = unexpected(std::move(blob).error());
    } else {
      MessageHeader header{0, blob->first, expected, pid, blob->second.size()};
      read = SharedMessageRead{MessageRead{MessageRead::Blob{header, std::move(blob->second), pointer.blob_lsn(), 0}},
                               {}, {}};
    }
  }
  if (!read) {
    VOSK_LOG(Debug, kTarget, "failed to read page: {:?}", read.error());
    return unexpected(std::move(read).error());
  }
  const MessageRead& message = read->read;
  const MessageHeader* header = nullptr;
  if (message.is<MessageRead::Inline>()) {
    header = &message.as<MessageRead::Inline>().header;
  } else if (message.is<MessageRead::Blob>()) {
    header = &message.as<MessageRead::Blob>().header;
  } else {
    VOSK_LOG(Debug, kTarget, "read unexpected page: {:?}", message);
    return unexpected(Error::corruption(pointer));
  }
  // A reader may hold a page that was relocated meanwhile, and the segment its fragments
  // lay in may since have been reused: then the message found is another page's. That is
  // no fault of the log; the caller reads the page again and finds its new fragments.
  if (header->pid != pid) {
    VOSK_LOG(Debug, kTarget, "expected pid {} on pull of pointer {}, but got {} instead", pid,
             pointer, header->pid);
    return unexpected(Error::corruption(pointer));
  }
  if (header->segment_number != expected) {
    VOSK_LOG(Debug, kTarget,
             "expected segment number {:?} on pull of pointer {}, but got segment number {:?} "
             "instead",
             expected, pointer, header->segment_number);
    return unexpected(Error::corruption(pointer));
  }
  if (message.is<MessageRead::Blob>()) return decode_fragment(header->kind, pid, message.as<MessageRead::Blob>().data);
  return decode_fragment(header->kind, pid, read->buf, read->body);
}

Result<Update> PageCache::pull(PageId pid, Lsn lsn, DiskPointer pointer, std::uint64_t log_size, ReadAhead* ahead) {
  VOSK_LOG(Trace, kTarget, "pulling pid {} lsn {} pointer {} from disk", pid, lsn, pointer);
  if (lsn < 0) panic("pulling pid {} at the negative lsn {}", pid, lsn);
  if (auto s = log->make_stable(pointer.is_inline() ? lsn : pointer.blob_lsn()); !s) {
    return unexpected(std::move(s).error());
  }
  return read_fragment(config, pid, lsn, pointer, log_size, ahead);
}

}  // namespace vosk
