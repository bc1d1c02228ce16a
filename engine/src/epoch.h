// Epoch-based reclamation: the engine's way of freeing memory that lock-free readers may
// still be looking at.
//
// A thread pins a `Guard` before it loads pointers out of shared lock-free structures (the
// page table, the LRU's access blocks, the log's io buffers) and keeps every pointer it
// loaded only while that guard lives. A thread that unlinks an object from such a structure
// hands it to `Guard::defer_destroy` (or any function to `Guard::defer`); the object is
// destroyed only once no guard that was pinned before the deferral remains.
//
// How it works
// ------------
// One process-wide epoch counter. Each thread that pins gets a participant record (found
// again through a thread-local pointer; records are reused by later threads and never freed)
// whose state word holds the epoch the thread saw when it pinned and a pinned bit. Pinning
// the outermost guard stores that word; inner guards only count. Deferred functions go to a
// thread-local bag of up to 64; a full bag is sealed with the epoch current at sealing and
// moved to the global queue. The epoch advances from e to e+1 only when every pinned
// participant is pinned at e; a bag sealed at e is run once the epoch reaches e+2, by which
// time every guard pinned before the seal has been released. While sealed bags wait, every
// 128th outermost pin of a thread tries the advance and runs expired bags; with nothing to
// reclaim the epoch stays put and pinning touches only the thread's own record and a shared,
// read-only epoch line. `reclaim_now` does it on demand.
//
// Memory ordering: the pin store, every pointer load through `Atomic`, every compare-and-swap
// and swap, the epoch loads and the advance's reads of the participants are all sequentially
// consistent. That total order is what keeps a reader that pins and then loads a pointer and
// a writer that unlinks it and then seals its bag from missing each other, without any
// standalone fence: ThreadSanitizer does not model fences, but it does model the
// release/acquire pairs this design rests on (unpin is a release store; the advance reads it
// with acquire; a bag is run only after an acquire load of the advanced epoch), so the
// engine's tests stay clean under it without suppressions. On x86 a sequentially consistent
// load is a plain load; only the pin itself pays for an exchange.
//
// Why not liburcu
// ---------------
// - ThreadSanitizer: liburcu's grace periods rest on membarrier/signals and on its own
//   uninstrumented fences, and `call_rcu` frees on liburcu's worker thread. TSan sees no
//   happens-before between a reader's last access and that free and reports a race on every
//   reclaimed object; the only remedy is suppressions wide enough to hide real races.
// - Registration: every thread that enters a read-side section must call
//   rcu_register_thread first (memb and mb flavours) or announce quiescent states itself
//   (qsbr). The engine is entered from threads it does not own (the asynchronous runtime's
//   workers, the io pool, test threads); a forgotten registration is silent corruption, and
//   qsbr is impossible there. The bp flavour registers lazily but pays on every read-side
//   entry. Here a thread is registered on its first pin and unregistered at its exit.
// - Teardown: `call_rcu` callbacks run later on another thread, so closing a database would
//   need rcu_barrier (never from a read-side section or a callback, on pain of deadlock)
//   before anything that callbacks reach may go away. Here deferred functions run on the
//   engine's own threads during pins, and `reclaim_now` runs them deterministically.
// - Testing: poisoning of released memory and a deterministic "everything that can be
//   released now is released" step are what the engine's tests need; both are a few lines
//   here and awkward around liburcu's asynchronous callbacks.
// What we need is small (nested guards, deferral of arbitrary functions, tagged atomic
// pointers), and the scheme above is a few hundred lines that TSan can check.
//
// Threads: a `Guard` belongs to the thread that pinned it and must be released on that
// thread (it is neither copyable nor movable); releasing it elsewhere panics. So a guard is
// never held across a coroutine suspension, after which the coroutine may resume on another
// thread. Guards nest freely. Deferred functions run on
// whichever thread performs the collection, possibly while that thread holds a guard, so they
// must not pin-and-wait for the epoch and must not take a lock that is held around a pin:
// pinning the outermost guard may run deferred functions, so never pin while holding a lock
// that a deferred function takes. The engine's deferred functions take only the page cache's
// free-list mutex (a freed page id becomes reusable) and the io buffers' buffer-pool mutex
// (a released window's segment buffer is kept for reuse); they never take the log's
// intervals mutex, the segment accountant's or the clean queue's. A collection also holds up
// every lock its thread holds, so the log pins before it takes those (see iobuf.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace vosk::epoch {

class Guard;

// A deferred function: a callable of up to three words is stored inline, a larger one on the
// heap. Run at most once; dropping an unrun Deferred destroys the callable without calling it.
class Deferred {
 public:
  template <class F>
    requires std::is_invocable_v<F&> && (!std::is_same_v<std::decay_t<F>, Deferred>)
  explicit Deferred(F&& f) {
    using Fn = std::decay_t<F>;
    if constexpr (sizeof(Fn) <= sizeof(buf_) && alignof(Fn) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<Fn>) {
      ::new (static_cast<void*>(buf_)) Fn(std::forward<F>(f));
      ops_ = &inline_ops<Fn>;
    } else {
      Fn* heap = new Fn(std::forward<F>(f));
      std::memcpy(buf_, &heap, sizeof(heap));
      ops_ = &heap_ops<Fn>;
    }
  }
  Deferred(Deferred&& other) noexcept : ops_(other.ops_) {
    if (ops_ != nullptr) ops_->move(other.buf_, buf_);
    other.ops_ = nullptr;
  }
  Deferred& operator=(Deferred&& other) noexcept {
    if (this != &other) {
      reset();
      ops_ = other.ops_;
      if (ops_ != nullptr) ops_->move(other.buf_, buf_);
      other.ops_ = nullptr;
    }
    return *this;
  }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() { reset(); }

  // Calls the function and destroys it.
  void run() {
    const Ops* ops = ops_;
    ops_ = nullptr;
    if (ops != nullptr) ops->call(buf_);
  }

 private:
  struct Ops {
    void (*call)(unsigned char* buf);     // invoke, then destroy
    void (*destroy)(unsigned char* buf);  // destroy without invoking
    void (*move)(unsigned char* from, unsigned char* to);  // move-construct, destroy source
  };
  template <class Fn>
  static constexpr Ops inline_ops = {
      [](unsigned char* b) {
        Fn* f = std::launder(reinterpret_cast<Fn*>(b));
        (*f)();
        f->~Fn();
      },
      [](unsigned char* b) { std::launder(reinterpret_cast<Fn*>(b))->~Fn(); },
      [](unsigned char* from, unsigned char* to) {
        Fn* f = std::launder(reinterpret_cast<Fn*>(from));
        ::new (static_cast<void*>(to)) Fn(std::move(*f));
        f->~Fn();
      }};
  template <class Fn>
  static Fn* heap_ptr(unsigned char* b) {
    Fn* p;
    std::memcpy(&p, b, sizeof(p));
    return p;
  }
  template <class Fn>
  static constexpr Ops heap_ops = {
      [](unsigned char* b) {
        Fn* f = heap_ptr<Fn>(b);
        (*f)();
        delete f;
      },
      [](unsigned char* b) { delete heap_ptr<Fn>(b); },
      [](unsigned char* from, unsigned char* to) { std::memcpy(to, from, sizeof(Fn*)); }};

  void reset() {
    if (ops_ != nullptr) ops_->destroy(buf_);
    ops_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char buf_[3 * sizeof(void*)];
  const Ops* ops_ = nullptr;
};

// Poisoning: when on, every object released through `Guard::defer_destroy` is destroyed,
// then its bytes are overwritten with `kPoisonByte`, and only then freed, so a use after
// reclamation reads the pattern (or trips AddressSanitizer) instead of plausible data.
// Meant for tests; off by default. May be switched at any time from any thread.
inline constexpr unsigned char kPoisonByte = 0xDB;
void set_poison(bool on);
bool poison();

namespace detail {
struct Handle;
Handle& handle();
void defer(Handle& h, Deferred d);

template <class T>
void release(T* p) {
  if (poison()) {
    std::destroy_at(p);
    std::memset(static_cast<void*>(p), kPoisonByte, sizeof(T));
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(static_cast<void*>(p), std::align_val_t(alignof(T)));
    } else {
      ::operator delete(static_cast<void*>(p));
    }
  } else {
    delete p;
  }
}
}  // namespace detail

// Tagged pointer value: the address with three low tag bits (types of alignment 8 or more).
// A `Shared` loaded under a guard may be dereferenced only while that guard lives.
template <class T>
class Shared {
 public:
  static constexpr std::uintptr_t kTagMask = 0x7;

  constexpr Shared() = default;
  static Shared from_raw(T* p, unsigned tag = 0) {
    static_assert(alignof(T) >= 8, "three tag bits need 8-byte alignment");
    return Shared(reinterpret_cast<std::uintptr_t>(p) | (tag & kTagMask));
  }
  static constexpr Shared from_bits(std::uintptr_t bits) { return Shared(bits); }

  T* as_raw() const { return reinterpret_cast<T*>(bits_ & ~kTagMask); }
  unsigned tag() const { return static_cast<unsigned>(bits_ & kTagMask); }
  // Empty when the address is zero, whatever the tag.
  bool is_null() const { return (bits_ & ~kTagMask) == 0; }
  std::uintptr_t bits() const { return bits_; }
  Shared with_tag(unsigned tag) const { return Shared((bits_ & ~kTagMask) | (tag & kTagMask)); }

  T* operator->() const { return as_raw(); }
  T& operator*() const { return *as_raw(); }
  friend bool operator==(Shared a, Shared b) { return a.bits_ == b.bits_; }

 private:
  constexpr explicit Shared(std::uintptr_t bits) : bits_(bits) {}
  std::uintptr_t bits_ = 0;
};

template <class T>
struct CasResult {
  bool ok;            // the swap happened
  Shared<T> current;  // on success the value now stored, on failure the value found
};

// Atomic tagged pointer. One machine word; all-zero bytes are a valid empty `Atomic`
// (the page table relies on this for its zero-filled arrays). Every operation is
// sequentially consistent (see the header comment for why). It owns nothing: whoever
// replaces a pointer decides how the old object is released.
template <class T>
class Atomic {
 public:
  constexpr Atomic() = default;
  explicit Atomic(Shared<T> v) : word_(v.bits()) {}
  Atomic(const Atomic&) = delete;
  Atomic& operator=(const Atomic&) = delete;

  Shared<T> load(const Guard&) const { return Shared<T>::from_bits(word_.load()); }
  // For the owner of the whole structure when no other thread can reach it (teardown),
  // and for printing.
  Shared<T> load_unprotected() const { return Shared<T>::from_bits(word_.load()); }
  void store(Shared<T> v) { word_.store(v.bits()); }
  Shared<T> swap(Shared<T> v, const Guard&) { return Shared<T>::from_bits(word_.exchange(v.bits())); }
  CasResult<T> compare_exchange(Shared<T> current, Shared<T> desired, const Guard&) {
    std::uintptr_t expected = current.bits();
    if (word_.compare_exchange_strong(expected, desired.bits())) return {true, desired};
    return {false, Shared<T>::from_bits(expected)};
  }

 private:
  std::atomic<std::uintptr_t> word_{0};
};
static_assert(sizeof(Atomic<std::uint64_t>) == sizeof(void*));
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);

// A pinned epoch guard. Pinned by construction (`pin()`), released by destruction.
class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Runs `f` once no guard pinned before this call remains (on some engine thread, later).
  // `f` must own or share everything it touches: it may run after the structure that
  // deferred it is gone.
  template <class F>
  void defer(F&& f) const {
    detail::defer(*handle_, Deferred(std::forward<F>(f)));
  }
  // Destroys and frees (`delete`) an object that was unlinked before this call, once no
  // guard pinned before this call remains. The object must have been made with `new T`.
  template <class T>
  void defer_destroy(Shared<T> p) const {
    if (p.is_null()) return;
    T* raw = p.as_raw();
    defer([raw] { detail::release(raw); });
  }
  template <class T>
  void defer_destroy(T* raw) const {
    defer_destroy(Shared<T>::from_raw(raw));
  }
  // Moves this thread's pending deferred functions to the global queue so that any thread's
  // collection may run them once their epoch has passed.
  void flush() const;

 private:
  detail::Handle* handle_;
};

// Pins the current thread. `auto guard = vosk::epoch::pin();`
inline Guard pin() { return Guard(); }

// True while the current thread holds at least one guard.
bool is_pinned();

// Flushes this thread's deferred functions, advances the epoch as far as the pinned guards of
// all threads allow, and runs every queued deferred function whose epoch has passed. With no
// guard pinned anywhere, everything this thread deferred and everything queued globally
// (including the bags of threads that exited) has run when it returns; functions still in
// another live thread's unsealed bag wait for that thread. Waits only for the queue's mutex.
void reclaim_now();

// Deferred functions not yet run: those queued globally (sealed bags, including every bag of
// a thread that exited) plus the calling thread's own. Other live threads' unsealed bags are
// not counted. For tests.
std::size_t pending();

}  // namespace vosk::epoch

template <class T>
struct fmt::formatter<vosk::epoch::Shared<T>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vosk::epoch::Shared<T>& s, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "Shared {{ raw: {}, tag: {} }}",
                          fmt::ptr(static_cast<const void*>(s.as_raw())), s.tag());
  }
};

template <class T>
struct fmt::formatter<vosk::epoch::Atomic<T>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vosk::epoch::Atomic<T>& a, Ctx& ctx) const {
    auto s = a.load_unprotected();
    return fmt::format_to(ctx.out(), "Atomic {{ raw: {}, tag: {} }}",
                          fmt::ptr(static_cast<const void*>(s.as_raw())), s.tag());
  }
};
