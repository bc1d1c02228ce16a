#include "sync/src/network/answer_workers.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/src/panic.h"

namespace narvo::sync {

namespace {

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Lowers the calling thread's priority by kAnswerWorkerNice (on Linux a nice value belongs
// to one thread); a refusal leaves it as it is.
void lower_own_priority() {
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, 0);
  if (now == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(19, now + kAnswerWorkerNice));
}

}  // namespace

AnswerWorkers::AnswerWorkers(unsigned threads) : guard_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = std::min(8u, usable_processors());
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        narvo::set_current_thread_name("narvo-answers");
        lower_own_priority();
        io_.run();
      });
    }
  } catch (...) {
    // Threads that did start are stopped and joined before the error goes on.
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    throw;
  }
}

AnswerWorkers::~AnswerWorkers() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // io_'s destructor destroys the jobs still queued, here on the destroying thread.
}

}  // namespace narvo::sync
