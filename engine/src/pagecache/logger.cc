/*
 * Log claims room for messages in the current io buffer and writes their headers there. start
 * builds the IoBufs that hold the buffers, and reserve and reserve_blob both go through claim.
 * claim retries until one compare-and-swap on the buffer's header word adds the message's length
 * to the claimed offset and counts one more writer. Then it writes the message header into the
 * claimed bytes, and for a blob also the 8-byte blob lsn, and hands them to a Reservation. flush
 * waits for everything reserved so far to become stable.
 */
#include "engine/src/pagecache/logger.h"

#include <sched.h>

#include <algorithm>

#include "base/src/panic.h"
#include "engine/src/log.h"
#include "engine/src/serialization.h"

namespace vosk {

using narvo::panic;

namespace {

constexpr std::string_view kTarget = "vosk::pagecache::logger";

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The back-off of one claim, shared by all of its waits.
struct Backoff {
  // The step is kept across every wait of one claim, so repeated failures wait longer each time
  // instead of starting over.
  unsigned step = 0;
  // Spin 2^step times while step <= 6, else yield the thread; grows up to 11.
  void snooze() {
    // For steps 0 to 6 it spins 1, 2, 4 and so on up to 64 pauses. From step 7 on it yields the
    // thread instead.
    if (step <= 6) {
      for (unsigned i = 0; i < (1u << step); ++i) cpu_relax();
    } else {
      ::sched_yield();
    }
    if (step < 11) ++step;
  }
  // Spin 2^min(step, 6) times; grows up to 7.
  void spin() {
    for (unsigned i = 0; i < (1u << std::min(step, 6u)); ++i) cpu_relax();
    if (step < 7) ++step;
  }
};

}  // namespace

Result<Log> Log::start(RunningConfig config, std::unique_ptr<SegmentAccountant> sa,
                       Arc<SegmentCleanQueue> clean_queue, RecoveredLogPosition position) {
  auto iobufs = IoBufs::start(config, std::move(sa), std::move(clean_queue), position);
  if (!iobufs) return unexpected(std::move(iobufs).error());
  return Log(std::move(*iobufs), std::move(config));
}

Result<Reservation> Log::reserve(PageId pid, MessageKind kind, std::uint64_t body_len, const epoch::Guard& guard) {
  return claim(pid, kind, body_len, false, std::nullopt, guard);
}

Result<Reservation> Log::reserve_blob(PageId pid, MessageKind kind, std::optional<Lsn> existing,
                                      const epoch::Guard& guard) {
  // The body of a blob pointer is always the 8 bytes of the blob's lsn.
  return claim(pid, kind, 8, true, existing, guard);
}

Result<Reservation> Log::claim(PageId pid, MessageKind kind, std::uint64_t body_len, bool is_blob,
                               std::optional<Lsn> existing_blob, const epoch::Guard& guard) {
  const std::uint64_t ss = config->segment_size;
  // The largest offset a window may reach: its capacity, and never 2^24 (the offset field).
  const auto window_limit = [](std::size_t capacity) {
    return std::min<std::uint64_t>(capacity, header::kOffsetMask);
  };
  Backoff backoff;
  bool spin_logged = false;
  auto log_spin_once = [&](std::string_view message) {
    if (!spin_logged) {
      spin_logged = true;
      VOSK_LOG(Trace, kTarget, "{}", message);
    }
  };
  for (;;) {
    if (auto e = config.global_error()) return unexpected(std::move(*e));
    IoBuf* cur = iobufs->current(guard);
    const std::uint64_t h = cur->header.load();
    const std::uint64_t offset = header::offset(h);
    // The slot's lsn is the buffer's starting lsn plus the bytes already claimed in it. For
    // example, a buffer at lsn 1000 with offset 40 gives lsn 1040.
    const Lsn lsn = cur->lsn + static_cast<Lsn>(offset);
    if (header::is_sealed(h)) {
      log_spin_once("io buffer already sealed, spinning");
      backoff.snooze();
      continue;
    }
    const SegmentNumber segment_number = SegmentNumber::of(cur->lsn, ss);
    MessageHeader mh{0, kind, segment_number, pid, body_len};
    const std::size_t header_len = mh.serialized_size();
    const std::uint64_t len = header_len + body_len;
    VOSK_LOG(Trace, kTarget, "reserving buf of len {}", len);
    // Retrying could never succeed here, because the message plus the segment header exceeds what
    // any window may hold.
    if (len + SEG_HEADER_LEN > window_limit(ss)) {
      panic("a message of {} bytes can never fit a segment of {} bytes", len, ss);
    }
    // Instead of claiming, it asks for the buffer to be sealed and retries. This happens when the
    // message would pass the window's limit, or when less than MINIMUM_SEGMENT_TAIL would be left.
    if (offset + len > window_limit(cur->capacity) || cur->capacity - offset < MINIMUM_SEGMENT_TAIL) {
      log_spin_once("io buffer too full, spinning");
      if (auto r = iobufs->maybe_seal(*cur, h, true); !r) return unexpected(std::move(r).error());
      backoff.spin();
      continue;
    }
    if (!(len < (std::uint64_t{1} << 24))) panic("assertion failed: len < 2^24");
    if (header::n_writers(h) == MAX_IOBUF_WRITERS) {
      static_assert(MAX_IOBUF_WRITERS == 127);
      log_spin_once("spinning because our buffer has 127 writers already");
      backoff.snooze();
      continue;
    }
    std::uint64_t expected = h;
    // Adding len straight to the header word moves the offset field forward. window_limit keeps
    // offset + len within kOffsetMask, so the addition cannot carry into the writer count or the
    // sealed bit.
    const std::uint64_t claimed = h + len + header::kWriterOne;
    // The weak exchange may fail spuriously. Any failure loops back and re-reads the current
    // buffer, because another thread may have claimed or sealed it.
    if (!cur->header.compare_exchange_weak(expected, claimed)) {
      log_spin_once("CAS failed while claiming buffer slot, spinning");
      backoff.spin();
      continue;
    }
    if (header::n_writers(claimed) == 0) panic("assertion failed: header::n_writers(claimed) != 0");
    if (header::is_sealed(claimed)) panic("assertion failed: !header::is_sealed(claimed)");
    if (cur->offset == UNSET_LOG_OFFSET) {
      panic("reserving at lsn {} in a window without a file offset\n{:?}", lsn, *this);
    }
    const std::size_t at = cur->base + static_cast<std::size_t>(offset);
    if (!(cur->buf->len() >= at + len)) panic("assertion failed: (*buf_ptr).1 >= at + len");
    std::span<std::uint8_t> bytes(cur->buf->data() + at, static_cast<std::size_t>(len));
    const LogOffset lid = cur->offset + offset;
    VOSK_LOG(Trace, kTarget, "reserved {} bytes at lsn {} lid {}", len, lsn, lid);

    WriteCursor out(bytes);
    mh.serialize_into(out);
    DiskPointer pointer = DiskPointer::new_inline(lid);
    if (is_blob) {
      // A new blob takes the reservation's own lsn as its name, while an existing blob keeps the
      // lsn it was given. The lsn is written least significant byte first.
      Lsn blob = existing_blob.value_or(lsn);
      for (int i = 0; i < 8; ++i) {
        bytes[header_len + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(blob) >> (8 * i));
      }
      pointer = DiskPointer::new_blob(lid, blob);
    }
    // The last argument records whether the blob lsn was reused rather than newly made.
    return Reservation(iobufs.get(), cur, bytes, header_len, pointer, lsn, existing_blob.has_value());
  }
}

Result<std::uint64_t> Log::flush() {
  auto made = iobufs->make_stable(iobufs->max_reserved_lsn(), false);
  // make_stable returns at once when nothing new was reserved, without looking at the fatal
  // error: a flush must not report success while one is stored, whatever it had to wait for.
  if (made) {
    if (auto e = config.global_error()) return unexpected(std::move(*e));
  }
  return made;
}

std::string Log::debug() const {
  return fmt::format("Log {{ iobufs: {}, config: {} }}", iobufs->debug(), config.debug());
}

}  // namespace vosk
