#include "engine/src/flusher.h"

#include <pthread.h>

#include <chrono>

#include "base/src/panic.h"
#include "engine/src/epoch.h"
#include "engine/src/log.h"
#include "engine/src/pagecache/iobuf.h"

namespace vosk {

using narvo::panic;

namespace {

constexpr std::string_view kTarget = "vosk::flusher";
constexpr std::string_view kIobufTarget = "vosk::pagecache::iobuf";

using Clock = std::chrono::steady_clock;

// Seals the current io buffer when it holds data; returns how many bytes it had claimed.
Result<std::uint64_t> roll(PageCache& pc) {
  epoch::Guard guard;
  if (!pc.iobufs) return 0;
  IoBuf* cur = pc.iobufs->current(guard);
  const std::uint64_t h = cur->header.load();
  if (header::is_sealed(h)) {
    VOSK_LOG(Trace, kIobufTarget, "skipping roll_iobuf due to already-sealed header");
    return 0;
  }
  if (header::offset(h) == 0) {
    VOSK_LOG(Trace, kIobufTarget, "skipping roll_iobuf due to empty segment");
    return 0;
  }
  VOSK_LOG(Trace, kIobufTarget, "sealing ioubuf from  roll_iobuf");
  if (auto r = pc.iobufs->maybe_seal(*cur, h, false); !r) return unexpected(std::move(r).error());
  return header::offset(h);
}

// Relocates one page from the clean queue; false when the queue had none.
Result<bool> clean_one(PageCache& pc) {
  epoch::Guard guard;
  auto next = pc.log ? pc.log->pop_clean() : std::nullopt;
  if (!next) return false;
  if (auto r = pc.rewrite_page(next->first, next->second, guard); !r) return unexpected(std::move(r).error());
  return true;
}

}  // namespace

Flusher::Flusher(std::string name, Arc<PageCache> pagecache, std::uint64_t flush_every_ms)
    : shutdown_(std::make_shared<Shutdown>()) {
  try {
    thread_.emplace([name, shutdown = shutdown_, pc = std::move(pagecache), flush_every_ms]() mutable {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      run(std::move(shutdown), std::move(pc), flush_every_ms);
    });
  } catch (const std::system_error& e) {
    panic("failed to spawn {} thread: {}", name, e.what());
  }
}

Flusher::~Flusher() {
  {
    std::unique_lock lock(shutdown_->mu);
    if (shutdown_->state == FlusherState::Running) {
      shutdown_->state = FlusherState::Stopping;
      shutdown_->cv.notify_all();
    }
    while (shutdown_->state != FlusherState::Stopped) {
      shutdown_->cv.wait_until(lock, Clock::now() + std::chrono::milliseconds(100));
    }
  }
  std::optional<std::thread> t;
  {
    std::lock_guard g(join_mu_);
    t.swap(thread_);
  }
  if (t && t->joinable()) {
    try {
      t->join();
    } catch (const std::system_error& e) {
      panic("failed to join the flusher thread: {}", e.what());
    }
  }
}

FlusherState Flusher::state() const {
  std::lock_guard g(shutdown_->mu);
  return shutdown_->state;
}

void Flusher::run(std::shared_ptr<Shutdown> shutdown, Arc<PageCache> pagecache, std::uint64_t flush_every_ms) {
  const auto period = std::chrono::nanoseconds(std::chrono::milliseconds(flush_every_ms));
  const auto half = period / 2;
  PageCache& pc = *pagecache;
  std::unique_lock lock(shutdown->mu);
  // Each pass ends in a wait or in leaving the loop; after a stop request only rolls that
  // still found data repeat, and a roll of an idle buffer finds none.
  while (shutdown->state == FlusherState::Running) {
    const auto t0 = Clock::now();
    auto rolled = roll(pc);
    if (!rolled) {
      VOSK_LOG(Error, kTarget, "failed to flush from periodic flush thread: {}", rolled.error());
      break;
    }
    const std::uint64_t written = *rolled;
    if (shutdown->state != FlusherState::Running) {
      if (written > 0) continue;
      break;
    }
    bool failed = false;
    for (;;) {
      auto cleaned = clean_one(pc);
      if (!cleaned) {
        VOSK_LOG(Error, kTarget, "failed to clean file from periodic flush thread: {}", cleaned.error());
        failed = true;
        break;
      }
      if (!*cleaned || shutdown->state != FlusherState::Running || Clock::now() - t0 >= half) break;
    }
    if (failed) break;
    if (auto s = pc.config.file()->sync_all(); !s) {
      // What the file system failed to write may be gone; nothing may be reported durable
      // after this point.
      VOSK_LOG(Error, kTarget, "failed to fsync from periodic flush thread: {}", s.error());
      pc.config.set_global_error(s.error());
      break;
    }
    if (shutdown->state == FlusherState::Running) {
      const auto deadline = Clock::now() - t0 >= period ? Clock::now() + std::chrono::milliseconds(1) : t0 + period;
      shutdown->cv.wait_until(lock, deadline, [&] { return shutdown->state != FlusherState::Running; });
    }
    if (written == 0 && shutdown->state != FlusherState::Running) break;
    // A stop request after a roll that sealed data: roll again until a roll finds nothing.
    while (written > 0 && shutdown->state != FlusherState::Running) {
      auto again = roll(pc);
      if (!again) {
        VOSK_LOG(Error, kTarget, "failed to flush from periodic flush thread: {}", again.error());
        break;
      }
      if (*again == 0) break;
    }
  }
  shutdown->state = FlusherState::Stopped;
  lock.unlock();
  shutdown->cv.notify_all();
}

}  // namespace vosk
