// The flusher: one background thread per open database ("log flusher") that makes the log
// durable without any caller asking. Every period P it
//   1. rolls: seals the current io buffer when it holds data, so that it is written out;
//   2. cleans: relocates pages out of segments being cleaned, for at most P / 2 since the
//      pass began and only while the clean queue has work;
//   3. syncs `db` (fsync);
//   4. sleeps until the period is over (1 ms when it is already over), or a stop request.
// A failed roll or relocation ends the thread (error log; the database goes on without
// it). A failed sync becomes the database's fatal error, so that no later flush reports
// durable what the file system may have lost, and ends the thread too.
//
// Stopping: destroying the Flusher asks the thread to stop and joins it. A thread that is
// asked while it sleeps rolls again if its last roll sealed data, until a roll finds
// nothing; it never syncs or waits for the written buffers after the request (closing the
// database flushes and syncs the log itself).
//
// Threads: the shutdown mutex guards only the state; the thread holds it for its whole
// pass except while it waits on the condition variable, so a stop waits at most one pass.
// Each roll and each relocation runs under an epoch guard. Log targets `vosk::flusher` (errors), `vosk::pagecache::iobuf` (the roll).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/src/arc.h"
#include "engine/src/pagecache/page_cache.h"

namespace vosk {

enum class FlusherState : std::uint8_t { Running = 0, Stopping = 1, Stopped = 2 };

class Flusher {
 public:
  // Starts the thread `name` on `pagecache` with a period of `flush_every_ms` (above 0).
  // A thread that cannot be started panics.
  Flusher(std::string name, Arc<PageCache> pagecache, std::uint64_t flush_every_ms);
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  // Stops the thread and joins it.
  ~Flusher();

  // The state, for tests and debugging.
  FlusherState state() const;

 private:
  struct Shutdown {
    mutable std::mutex mu;
    std::condition_variable cv;
    FlusherState state = FlusherState::Running;  // guarded by mu
  };
  static void run(std::shared_ptr<Shutdown> shutdown, Arc<PageCache> pagecache, std::uint64_t flush_every_ms);

  std::shared_ptr<Shutdown> shutdown_;
  std::mutex join_mu_;
  std::optional<std::thread> thread_;  // guarded by join_mu_
};

}  // namespace vosk
