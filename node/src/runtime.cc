#include "node/src/runtime.h"

#include <sched.h>

#include <system_error>

#include <fmt/format.h>

#include "node/src/panic.h"

namespace narvo::node {

unsigned available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

Expected<std::unique_ptr<Runtime>, std::string> Runtime::build(unsigned workers) {
  if (workers == 0) workers = available_parallelism();
  std::unique_ptr<Runtime> rt(new Runtime());
  try {
    for (unsigned i = 0; i < workers; ++i) {
      rt->threads_.emplace_back([ctx = rt->pool_.get()] {
        set_current_thread_name("narvo-worker");
        ctx->run();
      });
    }
  } catch (const std::system_error& e) {
    // The destructor stops and joins the workers that did start.
    return unexpected(fmt::format("{} (os error {})", e.code().message(), e.code().value()));
  }
  return rt;
}

void Runtime::shutdown() {
  if (!pool_) return;
  pool_guard_.reset();
  pool_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // Destroying the context destroys every handler still queued, and with it every task
  // frame that was waiting, here on the calling thread.
  pool_.reset();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace narvo::node
