// Lazy<T>: a process-wide value built on first use and never freed.
//
// The engine's globals (the io thread pool's job queue) are Lazy. `get` costs one acquire load once the value exists. The first caller
// that finds it missing takes a spin flag (busy wait, no sleep: building is short and
// happens once per process), looks again, and builds the value while holding the flag;
// every other caller spins until the flag is released and then finds the value.
//
// `init` returns the value in a new heap block (plain `new`, which honours the type's
// alignment). The block lives until the process ends.
//
// Threads: any thread may call `get`. A Lazy is meant to be a namespace-scope constant-
// initialised object (constexpr constructor), so it exists before any thread uses it.
#pragma once

#include <atomic>

#include "base/src/panic.h"

namespace vosk {

using narvo::panic;

template <class T>
class Lazy {
 public:
  using Init = T* (*)();

  constexpr explicit Lazy(Init init) noexcept : init_(init) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  T& get() {
    if (T* v = value_.load(std::memory_order_acquire)) return *v;
    return slow_get();
  }

  // True once the value has been built (for tests and for "touch only if present" uses).
  bool is_built() const noexcept { return value_.load(std::memory_order_acquire) != nullptr; }

 private:
  T& slow_get() {
    bool expected = false;
    // Terminates: the holder of the flag only builds the value and clears it again.
    while (!init_lock_.compare_exchange_weak(expected, true, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
      expected = false;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (T* v = value_.load(std::memory_order_acquire)) {
      unlock();
      return *v;
    }
    T* built = init_();
    T* old = value_.exchange(built, std::memory_order_acq_rel);
    if (old != nullptr) panic("assertion failed: old.is_null()");
    unlock();
    return *built;
  }

  void unlock() {
    if (!init_lock_.exchange(false, std::memory_order_release)) panic("assertion failed: unlock");
  }

  Init init_;
  std::atomic<T*> value_{nullptr};
  std::atomic<bool> init_lock_{false};
};

}  // namespace vosk
