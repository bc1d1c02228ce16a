/*
 * Adapts the engine's Log to the PageLog interface that the page cache writes and reads fragments
 * through. EngineLog owns the Log by value. Its claim and claim_blob turn each reservation from
 * that log into a heap-allocated ReservationClaim. Replace and link marking, the clean queue and
 * stability waits go straight to the log's io buffers. ReservationClaim forwards every call to its
 * single Reservation, and its complete and abort keep only success or the error.
 */
#include "engine/src/pagecache/page_log.h"

#include "engine/src/pagecache/logger.h"
#include "engine/src/pagecache/page_cache.h"

namespace vosk {
namespace {

class ReservationClaim final : public LogClaim {
 public:
  explicit ReservationClaim(Reservation r) : r_(std::move(r)) {}

  Lsn lsn() const override { return r_.lsn(); }
  DiskPointer pointer() const override { return r_.pointer(); }
  std::span<std::uint8_t> bytes() const override { return r_.buf(); }
  std::span<std::uint8_t> body() const override { return r_.body(); }
  Result<void> write_blob(MessageKind kind, Bytes data) override { return r_.write_blob(kind, data); }
  Result<void> complete() override { return done(r_.complete()); }
  Result<void> abort() override { return done(r_.abort()); }

 private:
  // Drops the lsn and pointer that a finished reservation returns, leaving only success or the
  // error for the caller.
  static Result<void> done(Result<std::pair<Lsn, DiskPointer>> r) {
    if (!r) return unexpected(std::move(r).error());
    return {};
  }
  Reservation r_;
};

class EngineLog final : public PageLog {
 public:
  explicit EngineLog(Log log) : log_(std::move(log)) {}

  Result<std::unique_ptr<LogClaim>> claim(PageId pid, MessageKind kind, std::uint64_t body_len,
                                          const epoch::Guard& guard) override {
    return wrap(log_.reserve(pid, kind, body_len, guard));
  }
  Result<std::unique_ptr<LogClaim>> claim_blob(PageId pid, MessageKind kind,
                                               std::optional<Lsn> existing,
                                               const epoch::Guard& guard) override {
    return wrap(log_.reserve_blob(pid, kind, existing, guard));
  }
  Result<void> mark_replace(PageId pid, Lsn lsn, std::span<const CacheInfo> old,
                            const CacheInfo& new_info, const epoch::Guard& guard) override {
    return log_.iobufs->sa_mark_replace(pid, lsn, old, new_info, guard);
  }
  void defer_mark_link(PageId pid, const CacheInfo& info, const epoch::Guard& guard) override {
    log_.iobufs->defer_mark_link(pid, info, guard);
  }
  // Each call takes at most one entry off the shared clean queue; an empty optional means nothing
  // is waiting to be relocated.
  std::optional<std::pair<PageId, LogOffset>> pop_clean() override {
    return log_.iobufs->clean_queue()->pop();
  }
  Result<void> make_stable(Lsn lsn) override {
    auto r = log_.iobufs->make_stable(lsn, true);
    if (!r) return unexpected(std::move(r).error());
    return {};
  }

 private:
  // A failed reservation passes its error through unchanged; a successful one is moved into a new
  // claim whose ownership goes to the caller.
  static Result<std::unique_ptr<LogClaim>> wrap(Result<Reservation> r) {
    if (!r) return unexpected(std::move(r).error());
    return std::unique_ptr<LogClaim>(new ReservationClaim(std::move(*r)));
  }
  Log log_;
};

}  // namespace

// The returned PageLog takes ownership of the started log, so the page cache reaches that log only
// through this interface.
std::unique_ptr<PageLog> page_log_of(Log log) { return std::make_unique<EngineLog>(std::move(log)); }

}  // namespace vosk
