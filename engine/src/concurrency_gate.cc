#include "engine/src/concurrency_gate.h"

#include <thread>

#include "engine/src/lazy.h"

namespace vosk {
namespace {
ConcurrencyGate* build() { return new ConcurrencyGate(); }
constinit Lazy<ConcurrencyGate> g_gate{&build};
}  // namespace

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
