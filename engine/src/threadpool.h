// The io thread pool: the process-wide set of threads that runs the engine's slow file work
// (io-buffer write-outs, `db` truncations, the start-up segment-header scan).
//
// `ThreadPool::spawn(job)` queues a one-shot function and returns the ResultWaiter of its
// value; the caller may drop the waiter and the job still runs. The pool comes into being
// with the first job of the process: seven immortal workers "vosk-io-0" .. "vosk-io-6" are
// started before that job is queued. While the queue is deep (more than 7 jobs after an
// append), at most 128 threads exist in all, and the waiting balance is at most 6 (compared
// unsigned), one extra worker at a time is started; an extra worker leaves once it has run
// at least 5 jobs and has finished 3 consecutive idle passes with 8 or more workers waiting.
// The pool never stops; jobs queued before a database closes still run.
//
// IoPool is the machinery; the process's pool (ThreadPool) is one IoPool built on first use.
// Tests build pools of their own with other options (base worker count, name prefix, thread
// starter) to drive growth and shrinking deterministically.
//
// Atomics (all sequentially consistent): total_threads (+1 before a worker starts, -1 when it
// leaves its loop), waiting_threads (blocked workers minus running workers, two's
// complement, every comparison unsigned), spawn_count (names the workers), spawn_in_progress
// (at most one extra worker being started), spawn_failure_warned (set once). The queue is
// guarded by its mutex; idle workers wait on its condition variable. Jobs run with no pool
// lock held.
//
// Threads: spawn and spawn_worker may be called from any thread, also from inside a job.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/src/error.h"
#include "engine/src/result_slot.h"

namespace vosk {

// A queued job: a one-shot function that owns its own ResultFiller.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  virtual void run() = 0;
};

template <class F>
class FnJob final : public PoolJob {
 public:
  explicit FnJob(F f) : f_(std::move(f)) {}
  void run() override { std::move(f_)(); }

 private:
  F f_;
};

template <class F>
std::unique_ptr<PoolJob> make_pool_job(F f) {
  return std::make_unique<FnJob<F>>(std::move(f));
}

class IoPool {
 public:
  // Starts a detached thread running fn(arg); returns 0 or an errno value (as pthread_create).
  using StartThread = int (*)(void* (*fn)(void*), void* arg);

  struct Options {
    unsigned base_workers = 7;
    std::string name_prefix = "vosk-io-";
    StartThread start_thread = nullptr;  // nullptr: a detached pthread, default stack size
  };

  // Builds the pool and starts its base (immortal) workers; a refused base worker is
  // logged at error level and skipped. Pools are never destroyed (their immortal workers
  // keep pointers to them): the returned pool lives until the process ends.
  static IoPool& create(Options options);

  // Queues `job` (a callable returning T) and returns the waiter of its value.
  template <class F>
  Result<ResultWaiter<std::invoke_result_t<F&&>>> spawn(F job) {
    using T = std::invoke_result_t<F&&>;
    auto slot = make_result_slot<T>();
    auto boxed = make_pool_job([f = std::move(job), filler = std::move(slot.filler)]() mutable {
      std::move(filler).fill(std::move(f)());
    });
    auto queued = enqueue(std::move(boxed));
    if (!queued) return unexpected(std::move(queued).error());
    return std::move(slot.waiter);
  }

  // Queues every job of `jobs` (callables returning T), in order, and returns their waiters
  // in the same order. The same as spawning them one by one, except that the blocked workers
  // are woken once, after the last is queued, instead of after each (every wake-up of all
  // workers costs a system call and a switch per worker): for a caller that queues many
  // jobs at once. The growth rule is applied to each append, as for single jobs.
  template <class F>
  Result<std::vector<ResultWaiter<std::invoke_result_t<F&&>>>> spawn_all(std::vector<F> jobs) {
    using T = std::invoke_result_t<F&&>;
    std::vector<ResultWaiter<T>> waiters;
    std::vector<std::unique_ptr<PoolJob>> boxed;
    waiters.reserve(jobs.size());
    boxed.reserve(jobs.size());
    for (F& job : jobs) {
      auto slot = make_result_slot<T>();
      boxed.push_back(make_pool_job([f = std::move(job), filler = std::move(slot.filler)]() mutable {
        std::move(filler).fill(std::move(f)());
      }));
      waiters.push_back(std::move(slot.waiter));
    }
    auto queued = enqueue_all(std::move(boxed));
    if (!queued) return unexpected(std::move(queued).error());
    return waiters;
  }

  // Queues a boxed job (the form the log's write-out and truncation jobs use). Fails only
  // if starting an extra worker fails, which it never does (a refused thread is success).
  Result<void> enqueue(std::unique_ptr<PoolJob> job);
  // Queues boxed jobs in order under one lock and wakes the blocked workers once.
  Result<void> enqueue_all(std::vector<std::unique_ptr<PoolJob>> jobs);

  // Starts one worker. A refusal by the operating system clears spawn_in_progress, warns
  // once per process and is still success; total_threads keeps the unit added for it.
  Result<void> spawn_worker(bool immortal);

  std::uint64_t total_threads() const noexcept { return total_threads_.load(); }
  std::uint64_t waiting_threads() const noexcept { return waiting_threads_.load(); }
  std::uint64_t spawn_count() const noexcept { return spawn_count_.load(); }
  std::size_t queue_len();

  // The growth rule of one append, before the compare-and-swap of spawn_in_progress.
  static bool wants_extra_worker(std::size_t queue_len_after_append, std::uint64_t total_threads,
                                 std::uint64_t waiting_threads) noexcept {
    return queue_len_after_append > 7 && total_threads <= 127 && waiting_threads <= 6;
  }
  // The exit rule of a worker after a pass.
  static bool worker_should_exit(bool immortal, std::uint64_t jobs_done,
                                 std::uint64_t idle_passes) noexcept {
    return !immortal && jobs_done >= 5 && idle_passes >= 3;
  }

 private:
  explicit IoPool(Options options) : options_(std::move(options)) {}
  struct WorkerStart;
  static void* worker_main(void* start);
  void worker_loop(bool immortal);
  std::unique_ptr<PoolJob> try_pop();
  void run_job(std::unique_ptr<PoolJob> job, std::uint64_t& jobs_done);

  const Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<PoolJob>> queue_;  // guarded by mu_

  std::atomic<std::uint64_t> total_threads_{0};
  std::atomic<std::uint64_t> waiting_threads_{0};
  std::atomic<std::uint64_t> spawn_count_{0};
  std::atomic<bool> spawn_in_progress_{false};
  std::atomic<bool> spawn_failure_warned_{false};
};

// The pool of the process.
namespace ThreadPool {

// The process's IoPool, built (with its seven base workers) on first use.
IoPool& pool();

template <class F>
Result<ResultWaiter<std::invoke_result_t<F&&>>> spawn(F job) {
  return pool().spawn(std::move(job));
}

template <class F>
Result<std::vector<ResultWaiter<std::invoke_result_t<F&&>>>> spawn_all(std::vector<F> jobs) {
  return pool().spawn_all(std::move(jobs));
}

inline Result<void> spawn_worker(bool immortal) { return pool().spawn_worker(immortal); }

}  // namespace ThreadPool

}  // namespace vosk
