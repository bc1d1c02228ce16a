#include "engine/src/concurrency_gate.h"

#include <thread>

#include "engine/src/lazy.h"

namespace vosk {
namespace {
ConcurrencyGate* build() { return new ConcurrencyGate(); }
constinit Lazy<ConcurrencyGate> g_gate{&build};
}  // namespace

void SharedLock::lock_shared() {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait(g, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void SharedLock::unlock_shared() {
  bool last;
  {
    std::lock_guard<std::mutex> g(mu_);
    last = --readers_ == 0;
  }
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
  if (gate_.active_.fetch_add(1) < kExclusiveBit) return;
  // An exclusive holder is entering or inside: step aside and queue on the lock.
  gate_.active_.fetch_sub(1);
  gate_.lock_.lock_shared();
  locked_ = true;
}

ConcurrencyGate::ReadGuard::~ReadGuard() {
  if (locked_) {
    gate_.lock_.unlock_shared();
  } else {
    gate_.active_.fetch_sub(1);
  }
}

ConcurrencyGate::WriteGuard::WriteGuard(ConcurrencyGate& gate) : gate_(gate) {
  gate_.active_.fetch_add(kExclusiveBit);
  gate_.lock_.lock();
  // Steps that entered on the fast path before the bit was set still run; wait for them.
  // Terminates: no new step enters the fast path while the bit is set.
  while ((gate_.active_.load() & (kExclusiveBit - 1)) != 0) std::this_thread::yield();
}

ConcurrencyGate::WriteGuard::~WriteGuard() {
  gate_.lock_.unlock();
  gate_.active_.fetch_sub(kExclusiveBit);
}

}  // namespace vosk
