/*
 * Implements the gate's two guards and the lock with a waiting-writer preference that backs them.
 * Each guard links a Hold into a thread-local chain when built and unlinks it when destroyed,
 * which is how re-entry is detected and out-of-order release is caught. ReadGuard takes the atomic
 * fast path on active_ unless the exclusive bit is set, and otherwise falls back to SharedLock in
 * shared mode. WriteGuard sets the bit, takes the lock exclusively, then waits for fast-path
 * readers to drain.
 */
#include "engine/src/concurrency_gate.h"

#include <thread>

#include "base/src/panic.h"
#include "engine/src/lazy.h"

namespace vosk {

using narvo::panic;

namespace {
ConcurrencyGate* build() { return new ConcurrencyGate(); }
constinit Lazy<ConcurrencyGate> g_gate{&build};

thread_local ConcurrencyGate::Hold* t_innermost = nullptr;

void link(ConcurrencyGate::Hold& hold, const ConcurrencyGate& gate) noexcept {
  hold.gate = &gate;
  hold.outer = t_innermost;
  t_innermost = &hold;
}

void unlink(ConcurrencyGate::Hold& hold) noexcept {
  // Guards form a stack per thread, so only the innermost one may leave.
  if (t_innermost != &hold) panic("ConcurrencyGate guards released out of the order they were taken in");
  t_innermost = hold.outer;
}
}  // namespace

bool ConcurrencyGate::held_by_this_thread() const noexcept {
  for (const Hold* h = t_innermost; h != nullptr; h = h->outer) {
    if (h->gate == this) return true;
  }
  return false;
}

void SharedLock::lock_shared() {
  std::unique_lock<std::mutex> g(mu_);
  // New readers also wait while any writer is queued, so a waiting writer goes first.
  cv_.wait(g, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void SharedLock::unlock_shared() {
  bool last;
  {
    std::lock_guard<std::mutex> g(mu_);
    last = --readers_ == 0;
  }
  // Only the last reader wakes the waiters, since only it can let a writer in.
  if (last) cv_.notify_all();
}

void SharedLock::lock() {
  std::unique_lock<std::mutex> g(mu_);
  ++writers_waiting_;
  cv_.wait(g, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void SharedLock::unlock() {
  {
    std::lock_guard<std::mutex> g(mu_);
    writer_ = false;
  }
  cv_.notify_all();
}

ConcurrencyGate& ConcurrencyGate::get() { return g_gate.get(); }

ConcurrencyGate::ReadGuard::ReadGuard(ConcurrencyGate& gate) : gate_(gate) {
  nested_ = gate_.held_by_this_thread();
  link(hold_, gate_);
  if (nested_) return;
  // fetch_add returns the previous value: for example 3 (no bit 31) means no exclusive holder, so
  // the step runs without the lock.
  if (gate_.active_.fetch_add(1) < kExclusiveBit) return;
  // An exclusive holder is entering or inside: step aside and queue on the lock.
  gate_.active_.fetch_sub(1);
  gate_.lock_.lock_shared();
  locked_ = true;
}

ConcurrencyGate::ReadGuard::~ReadGuard() {
  unlink(hold_);
  if (nested_) return;
  if (locked_) {
    gate_.lock_.unlock_shared();
  } else {
    gate_.active_.fetch_sub(1);
  }
}

ConcurrencyGate::WriteGuard::WriteGuard(ConcurrencyGate& gate) : gate_(gate) {
  if (gate_.held_by_this_thread()) {
    panic("ConcurrencyGate::write() entered by a thread that is already inside the gate");
  }
  link(hold_, gate_);
  gate_.active_.fetch_add(kExclusiveBit);
  gate_.lock_.lock();
  // Steps that entered on the fast path before the bit was set still run; wait for them.
  // Terminates: no new step enters the fast path while the bit is set.
  while ((gate_.active_.load() & (kExclusiveBit - 1)) != 0) std::this_thread::yield();
}

ConcurrencyGate::WriteGuard::~WriteGuard() {
  unlink(hold_);
  gate_.lock_.unlock();
  // The bit is cleared only after unlock; readers arriving in between take the slow path and still
  // get the lock.
  gate_.active_.fetch_sub(kExclusiveBit);
}

}  // namespace vosk
