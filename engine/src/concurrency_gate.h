// ConcurrencyGate: the process-wide gate that engine operations enter in shared mode.
//
// `ConcurrencyGate::read()` returns a guard for one step of an operation (one iteration
// step of the store, Log::flush, one round of the flusher). The fast path is two atomic
// additions on `active`: while no bit from 31 up is set, the step runs without the lock.
// When such a bit is set (an exclusive holder is entering or inside), the entering step
// undoes its addition and takes `lock` shared instead, waiting for the exclusive holder.
//
// `write()` is the exclusive mode: it sets bit 31 by adding 2^31, takes `lock` exclusively,
// and waits until the steps that entered on the fast path before it have left. No
// operation of the engine uses it today; it exists so the gate is complete and tested.
//
// Fields: `active` is atomic (sequentially consistent); `lock` is a shared/exclusive lock
// with no data that prefers a waiting exclusive holder, so that a stream of shared steps
// cannot starve it; `flag` is never set. The gate of the process is never freed.
//
// Re-entry: a thread that is already inside the gate (in either mode) and enters it in
// shared mode again passes through at once: the nested guard takes nothing and leaves
// nothing, since the outer hold already keeps an exclusive holder out (or is it). So a step
// that calls another gated step cannot deadlock against a waiting exclusive holder.
// Entering in exclusive mode while the same thread is inside the gate could only wait on
// itself: it panics with "ConcurrencyGate::write() entered by a thread that is already
// inside the gate".
//
// Threads: any thread. Guards are RAII, must be released on the thread that took them, in
// the reverse order of taking them.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>

namespace vosk {

// A shared/exclusive lock without data; a waiting exclusive holder goes before new shared
// holders. All fields guarded by mu_.
class SharedLock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t readers_ = 0;
  std::uint64_t writers_waiting_ = 0;
  bool writer_ = false;
};

class ConcurrencyGate {
 public:
  static constexpr std::uint64_t kExclusiveBit = std::uint64_t{1} << 31;

  ConcurrencyGate() = default;
  ConcurrencyGate(const ConcurrencyGate&) = delete;
  ConcurrencyGate& operator=(const ConcurrencyGate&) = delete;

  // The gate of the process, built on first use.
  static ConcurrencyGate& get();

  // The gates the calling thread is inside, innermost first: each guard links itself in
  // while it lives.
  struct Hold {
    const ConcurrencyGate* gate = nullptr;
    Hold* outer = nullptr;
  };
  // Whether the calling thread is inside this gate (in either mode).
  bool held_by_this_thread() const noexcept;

  class [[nodiscard]] ReadGuard {
   public:
    explicit ReadGuard(ConcurrencyGate& gate);
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard();
    // True when this step holds `lock` shared (the slow path).
    bool locked() const noexcept { return locked_; }
    // True when the thread was inside the gate already and this guard took nothing.
    bool nested() const noexcept { return nested_; }

   private:
    ConcurrencyGate& gate_;
    bool locked_ = false;
    bool nested_ = false;
    Hold hold_;
  };

  class [[nodiscard]] WriteGuard {
   public:
    explicit WriteGuard(ConcurrencyGate& gate);
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard();

   private:
    ConcurrencyGate& gate_;
    Hold hold_;
  };

  ReadGuard read() { return ReadGuard(*this); }
  WriteGuard write() { return WriteGuard(*this); }

  std::uint64_t active() const noexcept { return active_.load(); }
  bool flag() const noexcept { return flag_; }

 private:
  friend class ReadGuard;
  friend class WriteGuard;

  std::atomic<std::uint64_t> active_{0};
  SharedLock lock_;
  bool flag_ = false;
};

}  // namespace vosk
