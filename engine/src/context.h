// Context: the shared core of an open database, copied into every tree handle.
//
// Fields in declared order: the running configuration (settings and the open `db` file),
// the flusher slot (the "log flusher" thread, empty when the database has no flush period)
// and the page cache with its log. Copying a Context copies its shared handles; the parts
// behind them go when the last copy goes, in declared order: the configuration copy, the
// flusher (its thread is stopped and joined), then the page cache, whose release drops the
// last references to the configuration and to `db` (closing the file releases its lock).
//
// Threads: a Context may be copied and read from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "engine/src/arc.h"
#include "engine/src/config.h"
#include "engine/src/flusher.h"
#include "engine/src/pagecache/page_cache.h"

namespace vosk {

// The flusher of a database under its mutex; empty without a flush period.
struct FlusherSlot {
  std::mutex mu;
  std::unique_ptr<Flusher> flusher;  // guarded by mu
};

struct Context {
  Context(RunningConfig running, std::shared_ptr<FlusherSlot> slot, Arc<PageCache> cache)
      : config(std::move(running)), flusher(std::move(slot)), pagecache(std::move(cache)) {}
  Context(const Context&) = default;
  Context(Context&&) noexcept = default;
  Context& operator=(const Context&) = default;
  Context& operator=(Context&&) noexcept = default;
  // Releases the flusher before the page cache (members would otherwise go in reverse).
  ~Context() {
    flusher.reset();
    pagecache.reset();
  }

  RunningConfig config;
  std::shared_ptr<FlusherSlot> flusher;
  Arc<PageCache> pagecache;
};

}  // namespace vosk
