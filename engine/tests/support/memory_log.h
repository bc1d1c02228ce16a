// A log for page-cache tests: messages are laid out in segments as the engine's log lays
// them out and written to a real `db` file when they are completed or aborted, so that the
// page cache reads them back through its own reader. Failures of claims, accounting and
// completion can be injected, every accountant call is recorded, and the segment clean queue
// is filled by the test.
//
// `make_stable(lsn)` waits until every claim that starts at or below `lsn` is finished, as
// the engine's log does not write a buffer while a writer is still filling it. A test may
// hook it to change the world between a reader's load of a page and its read of the bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <span>
#include <vector>

#include "engine/src/crc32.h"
#include "engine/src/pagecache/blob_io.h"
#include "engine/src/pagecache/file_io.h"
#include "engine/src/pagecache/header.h"
#include "engine/src/pagecache/page_cache.h"
#include "engine/src/pagecache/page_log.h"

namespace vosk::testing {

// `db` of a test directory with the given cache capacity.
inline RunningConfig with_cache_capacity(const RunningConfig& db, std::uint64_t cache_capacity) {
  Config config = db.config();
  config.cache_capacity(cache_capacity);
  return RunningConfig(config, db.file());
}

class MemoryLog : public PageLog {
 public:
  struct Replace {
    PageId pid;
    Lsn lsn;
    std::vector<CacheInfo> old;
    CacheInfo info;
  };
  struct Message {
    Lsn lsn;
    PageId pid;
    MessageKind kind;  // as claimed
    bool blob = false;
    bool blob_rewrite = false;
    bool completed = false;
    bool aborted = false;
  };

  // Messages start at `next_lsn` (a fresh log: 20, after the first segment header).
  explicit MemoryLog(RunningConfig config, Lsn next_lsn = SEG_HEADER_LEN)
      : config_(std::move(config)), next_(next_lsn) {}

  // The next n calls of each fail.
  std::atomic<int> fail_claims{0};
  std::atomic<int> fail_mark_replace{0};
  std::atomic<int> fail_complete{0};
  // Called at the start of every make_stable and mark_replace, outside the log's lock.
  std::function<void(Lsn)> on_make_stable;
  std::function<void(PageId)> on_mark_replace;

  Result<std::unique_ptr<LogClaim>> claim(PageId pid, MessageKind kind, std::uint64_t body_len,
                                          const epoch::Guard&) override {
    return reserve(pid, kind, body_len, false, std::nullopt);
  }
  Result<std::unique_ptr<LogClaim>> claim_blob(PageId pid, MessageKind kind, std::optional<Lsn> existing,
                                               const epoch::Guard&) override {
    return reserve(pid, kind, 8, true, existing);
  }

  Result<void> mark_replace(PageId pid, Lsn lsn, std::span<const CacheInfo> old,
                            const CacheInfo& new_info, const epoch::Guard&) override {
    if (on_mark_replace) on_mark_replace(pid);
    if (take(fail_mark_replace)) {
      return unexpected(Error::io(IoError::custom(IoErrorKind::Other, "accounting failed")));
    }
    std::lock_guard lock(mu_);
    replaces_.push_back(Replace{pid, lsn, {old.begin(), old.end()}, new_info});
    return {};
  }

  void defer_mark_link(PageId pid, const CacheInfo& info, const epoch::Guard&) override {
    std::lock_guard lock(mu_);
    links_.emplace_back(pid, info);
  }

  std::optional<std::pair<PageId, LogOffset>> pop_clean() override {
    std::lock_guard lock(mu_);
    if (clean_.empty()) return std::nullopt;
    auto job = clean_.front();
    clean_.pop_front();
    return job;
  }

  Result<void> make_stable(Lsn lsn) override {
    if (on_make_stable) on_make_stable(lsn);
    std::unique_lock lock(mu_);
    finished_.wait(lock, [&] { return pending_.empty() || *pending_.begin() > lsn; });
    if (auto e = config_.global_error()) return unexpected(std::move(*e));
    return {};
  }

  void push_clean(PageId pid, LogOffset segment) {
    std::lock_guard lock(mu_);
    clean_.emplace_back(pid, segment);
  }
  std::vector<Replace> replaces() const {
    std::lock_guard lock(mu_);
    return replaces_;
  }
  std::vector<std::pair<PageId, CacheInfo>> links() const {
    std::lock_guard lock(mu_);
    return links_;
  }
  std::vector<Message> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Writes `bytes` at `offset` of `db`, as a reused segment would.
  void overwrite(LogOffset offset, std::span<const std::uint8_t> bytes) {
    if (!config_.file()->pwrite_all(bytes, offset)) std::abort();
  }

 private:
  class Claim : public LogClaim {
   public:
    Claim(MemoryLog& log, Lsn lsn, std::vector<std::uint8_t> bytes, std::size_t header_len, DiskPointer pointer,
          bool new_blob)
        : log_(log), lsn_(lsn), bytes_(std::move(bytes)), header_len_(header_len), pointer_(pointer), new_blob_(new_blob) {}
    ~Claim() override {
      if (!finished_) (void)abort();
    }
    Lsn lsn() const override { return lsn_; }
    DiskPointer pointer() const override { return pointer_; }
    std::span<std::uint8_t> bytes() const override { return bytes_; }
    std::span<std::uint8_t> body() const override { return bytes().subspan(header_len_); }

    Result<void> write_blob(MessageKind kind, Bytes data) override {
      return vosk::write_blob(log_.config_, lsn_, kind, data);
    }
    Result<void> complete() override {
      finish();
      if (take(log_.fail_complete)) {
        log_.done(lsn_, false, false);
        return unexpected(Error::io(IoError::custom(IoErrorKind::Other, "completion failed")));
      }
      seal();
      log_.done(lsn_, true, false);
      return {};
    }
    Result<void> abort() override {
      finish();
      if (new_blob_) (void)remove_blob(log_.config_, lsn_);
      bytes_[4] = message_kind_byte(MessageKind::Canceled);
      seal();
      log_.done(lsn_, false, true);
      return {};
    }

   private:
    void finish() {
      if (finished_) std::abort();  // finished twice
      finished_ = true;
    }
    void seal() {
      std::uint32_t crc = message_crc(std::span<const std::uint8_t>(bytes_.data(), header_len_),
                                      std::span<const std::uint8_t>(bytes_).subspan(header_len_));
      for (int i = 0; i < 4; ++i) bytes_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
      log_.overwrite(static_cast<LogOffset>(lsn_), bytes_);
    }
    MemoryLog& log_;
    Lsn lsn_;
    mutable std::vector<std::uint8_t> bytes_;
    std::size_t header_len_;
    DiskPointer pointer_;
    bool new_blob_;
    bool finished_ = false;
  };

  Result<std::unique_ptr<LogClaim>> reserve(PageId pid, MessageKind kind, std::uint64_t body_len, bool blob,
                                            std::optional<Lsn> existing) {
    if (auto e = config_.global_error()) return unexpected(std::move(*e));
    if (take(fail_claims)) return unexpected(Error::io(IoError::custom(IoErrorKind::Other, "claim failed")));
    const std::uint64_t ss = config_->segment_size;
    std::unique_lock lock(mu_);
    Lsn lsn = next_;
    std::uint64_t seg = static_cast<std::uint64_t>(lsn) / ss;
    // A message that ended exactly at a segment's end leaves the next one at the start of
    // the next segment, where that segment's header goes.
    if (static_cast<std::uint64_t>(lsn) % ss < SEG_HEADER_LEN) lsn = static_cast<Lsn>(seg * ss + SEG_HEADER_LEN);
    std::uint64_t len = message_len(pid, body_len, seg);
    const std::uint64_t seg_end = (seg + 1) * ss;
    if (static_cast<std::uint64_t>(lsn) + len > seg_end || seg_end - static_cast<std::uint64_t>(lsn) < 32) {
      lsn = static_cast<Lsn>(seg_end + SEG_HEADER_LEN);
      seg += 1;
      len = message_len(pid, body_len, seg);
    }
    next_ = lsn + static_cast<Lsn>(len);
    pending_.insert(lsn);
    index_[lsn] = messages_.size();
    messages_.push_back(Message{lsn, pid, kind, blob, existing.has_value()});
    lock.unlock();

    std::vector<std::uint8_t> bytes(len);
    WriteCursor out(bytes);
    MessageHeader{0, kind, SegmentNumber{seg}, pid, body_len}.serialize_into(out);
    const std::size_t header_len = len - out.remaining();
    const LogOffset offset = static_cast<LogOffset>(lsn);
    DiskPointer pointer = DiskPointer::new_inline(offset);
    if (blob) {
      const Lsn blob_lsn = existing.value_or(lsn);
      out.put_le(static_cast<std::uint64_t>(blob_lsn), 8);
      pointer = DiskPointer::new_blob(offset, blob_lsn);
    }
    return std::unique_ptr<LogClaim>(
        new Claim(*this, lsn, std::move(bytes), header_len, pointer, blob && !existing));
  }

  static bool take(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0) {
      if (counter.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
  static std::uint64_t message_len(PageId pid, std::uint64_t body_len, std::uint64_t seg) {
    return 5 + varint_size(body_len) + varint_size(seg) + varint_size(pid) + body_len;
  }
  void done(Lsn lsn, bool completed, bool aborted) {
    {
      std::lock_guard lock(mu_);
      pending_.erase(lsn);
      Message& m = messages_[index_.at(lsn)];
      m.completed = completed;
      m.aborted = aborted;
    }
    finished_.notify_all();
  }

  RunningConfig config_;
  mutable std::mutex mu_;
  std::condition_variable finished_;
  Lsn next_;
  std::set<Lsn> pending_;
  std::map<Lsn, std::size_t> index_;
  std::vector<Message> messages_;
  std::vector<Replace> replaces_;
  std::vector<std::pair<PageId, CacheInfo>> links_;
  std::deque<std::pair<PageId, LogOffset>> clean_;
};

}  // namespace vosk::testing
