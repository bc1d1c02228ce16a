// The threads that read the store and build answers for peers.
//
// Building an answer is bulk work: listing a large index keeps a thread busy for a
// hundred milliseconds and more, where the network's own work (a frame read, a handshake
// answered) takes microseconds. These threads therefore run below the process's CPU
// priority (nice +5 against the threads that made them): where processors are scarce, a
// network thread that wakes is given a processor before them, and an answer in the making
// never delays a small exchange on another connection by more than a scheduling tick.
// Where processors are free, they run as fast as any thread. A system that refuses the
// lower priority leaves them at the normal one.
//
// Threading: executor() may be called from any thread. The destructor stops the threads
// (a job in the middle of a turn finishes that turn), joins them and destroys every job
// still queued, with what the job holds (a store share, a response channel), on the
// destroying thread; it must not be called from one of these threads.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace narvo::sync {

// How much lower the workers' priority is than their creator's.
inline constexpr int kAnswerWorkerNice = 5;

class AnswerWorkers {
 public:
  // `threads` at least 1; 0 means one per processor the process may run on, at most 8.
  explicit AnswerWorkers(unsigned threads = 0);
  ~AnswerWorkers();
  AnswerWorkers(const AnswerWorkers&) = delete;
  AnswerWorkers& operator=(const AnswerWorkers&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace narvo::sync
