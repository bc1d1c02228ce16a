// Reads a log back the way recovery does: the segment headers are scanned, the torn tail is
// cut off, and the LogIter walks what remains from lsn 0; each page message's body is then
// read at its offset (a blob's body is the blob's data). Cancelled messages and caps are stepped over by the iterator.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/src/config.h"
#include "engine/src/pagecache/recovery.h"
#include "engine/src/pagecache/iterator.h"
#include "engine/src/pagecache/log_read.h"

namespace vosk::testing {

struct ReadBackMessage {
  Lsn lsn = 0;
  PageId pid = 0;
  DiskPointer pointer = DiskPointer::new_inline(0);
  std::vector<std::uint8_t> body;
};

struct ReadBack {
  std::vector<ReadBackMessage> messages;
  Lsn end = -1;  // the last byte of the usable log
  Ordering ordering;
};

inline ReadBack read_back(const RunningConfig& config) {
  ReadBack out;
  const std::uint64_t ss = config->segment_size;
  auto scanned = scan_segment_headers(0, config);
  if (!scanned) {
    ADD_FAILURE() << scanned.error().display();
    return out;
  }
  out.ordering = scanned->ordering;
  const Lsn proven = proven_stable_lsn(std::nullopt, *scanned);
  auto end = clean_tail_tears(scanned->max_header_stable_lsn, scanned->ordering, config, proven);
  if (!end) {
    ADD_FAILURE() << end.error().display();
    return out;
  }
  out.end = *end;
  LogIter it = segment_iter_from(0, scanned->ordering, out.end, config, proven);
  while (auto item = it.next()) {
    if (item->dangling) continue;
    auto m = read_message_at(*config.file(), item->ptr.lid(), SegmentNumber::of(item->lsn, ss), config);
    if (m && m->is<MessageRead::Inline>()) {
      out.messages.push_back({item->lsn, item->pid, item->ptr, m->as<MessageRead::Inline>().body});
    } else if (m && m->is<MessageRead::Blob>()) {
      out.messages.push_back({item->lsn, item->pid, item->ptr, m->as<MessageRead::Blob>().data});
    } else {
      ADD_FAILURE() << "message at " << item->ptr.lid() << " read back as "
                    << (m ? m->debug().substr(0, 200) : m.error().display());
    }
  }
  return out;
}

}  // namespace vosk::testing
