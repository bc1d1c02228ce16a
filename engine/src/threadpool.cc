#include "engine/src/threadpool.h"

#include <chrono>
#include <cstring>

#include "engine/src/lazy.h"
#include "engine/src/log.h"

namespace vosk {
namespace {

constexpr std::string_view kTarget = "vosk::threadpool";

int start_detached(void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  return rc;
}

}  // namespace

struct IoPool::WorkerStart {
  IoPool* pool;
  bool immortal;
  std::string name;
};

IoPool& IoPool::create(Options options) {
  auto* pool = new IoPool(std::move(options));
  for (unsigned i = 0; i < pool->options_.base_workers; ++i) {
    if (auto r = pool->spawn_worker(true); !r) {
      VOSK_LOG(Error, kTarget, "failed to initialize threadpool: {:?}", r.error());
    }
  }
  return *pool;
}

std::size_t IoPool::queue_len() {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size();
}

Result<void> IoPool::enqueue(std::unique_ptr<PoolJob> job) {
  std::size_t len;
  {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(std::move(job));
    len = queue_.size();
  }
  // Every blocked worker is woken: the waiting balance cannot tell whether any worker is
  // blocked (it is 0 with one blocked and one running), so the wake-up is unconditional.
  cv_.notify_all();
  if (wants_extra_worker(len, total_threads_.load(), waiting_threads_.load())) {
    bool expected = false;
    if (spawn_in_progress_.compare_exchange_strong(expected, true)) return spawn_worker(false);
  }
  return {};
}

Result<void> IoPool::enqueue_all(std::vector<std::unique_ptr<PoolJob>> jobs) {
  if (jobs.empty()) return {};
  // The queue's length after each append, for the growth rule of that append.
  std::vector<std::size_t> lens;
  lens.reserve(jobs.size());
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& job : jobs) {
      queue_.push_back(std::move(job));
      lens.push_back(queue_.size());
    }
  }
  // Every blocked worker is woken, as for one job; no worker could take a job before the
  // last was queued, so one wake-up serves them all.
  cv_.notify_all();
  for (std::size_t len : lens) {
    if (!wants_extra_worker(len, total_threads_.load(), waiting_threads_.load())) continue;
    bool expected = false;
    if (spawn_in_progress_.compare_exchange_strong(expected, true)) {
      if (auto r = spawn_worker(false); !r) return r;
    }
  }
  return {};
}

Result<void> IoPool::spawn_worker(bool immortal) {
  std::uint64_t n = spawn_count_.fetch_add(1);
  total_threads_.fetch_add(1);
  auto* start = new WorkerStart{this, immortal, options_.name_prefix + std::to_string(n)};
  StartThread starter = options_.start_thread != nullptr ? options_.start_thread : &start_detached;
  if (int rc = starter(&IoPool::worker_main, start); rc != 0) {
    delete start;
    spawn_in_progress_.store(false);
    bool expected = false;
    if (spawn_failure_warned_.compare_exchange_strong(expected, true)) {
      VOSK_LOG(Warn, kTarget, "Failed to dynamically increase the threadpool size: {:?}.",
               IoError::from_os(rc));
    }
  }
  return {};
}

void* IoPool::worker_main(void* arg) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  // The kernel keeps at most 15 bytes of a thread name; "vosk-io-127" fits.
  std::string name = start->name.substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  IoPool* pool = start->pool;
  bool immortal = start->immortal;
  start.reset();
  pool->worker_loop(immortal);
  return nullptr;
}

std::unique_ptr<PoolJob> IoPool::try_pop() {
  std::lock_guard<std::mutex> g(mu_);
  if (queue_.empty()) return nullptr;
  auto job = std::move(queue_.front());
  queue_.pop_front();
  return job;
}

void IoPool::run_job(std::unique_ptr<PoolJob> job, std::uint64_t& jobs_done) {
  waiting_threads_.fetch_sub(1);
  job->run();
  job.reset();
  waiting_threads_.fetch_add(1);
  ++jobs_done;
}

void IoPool::worker_loop(bool immortal) {
  spawn_in_progress_.store(false);
  std::uint64_t jobs_done = 0;
  std::uint64_t idle_passes = 0;
  for (;;) {
    std::unique_ptr<PoolJob> job;
    {
      std::unique_lock<std::mutex> g(mu_);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (queue_.empty()) {
        waiting_threads_.fetch_add(1);
        auto status = cv_.wait_until(g, deadline);
        waiting_threads_.fetch_sub(1);
        if (status == std::cv_status::timeout) break;
      }
      if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (job) run_job(std::move(job), jobs_done);
    // Drain: a worker that has just finished a job takes the next without waiting.
    while (auto next = try_pop()) run_job(std::move(next), jobs_done);
    if (waiting_threads_.load() >= 8) {
      ++idle_passes;
    } else {
      idle_passes = 0;
    }
    if (worker_should_exit(immortal, jobs_done, idle_passes)) break;
  }
  total_threads_.fetch_sub(1);
}

namespace ThreadPool {
namespace {
IoPool* build() { return &IoPool::create(IoPool::Options{}); }
constinit Lazy<IoPool> g_pool{&build};
}  // namespace

IoPool& pool() { return g_pool.get(); }

}  // namespace ThreadPool

}  // namespace vosk
