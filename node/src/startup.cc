#include "node/src/startup.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "core/src/sanitizers.h"
#include "node/src/panic.h"

namespace narvo::node {
namespace {

#ifndef NARVO_SANITIZER_HEAP
// The allocator's per-thread cache keeps up to 7 freed blocks of every size class for each
// thread; after a burst of connections each network thread's cache holds blocks of the last
// ones, scattered over the heap, and every page holding one stays resident once the burst
// is gone (some MiB with a dozen threads). Three per class keep the cache's speed for the
// usual turnover of a message. The allocator reads the setting only when a program starts:
// the program is started again, once, with it added to GLIBC_TUNABLES, unless the
// variable names the setting already (a choice of the user's is kept). When the program
// cannot be started again it runs on as it is.
constexpr const char* kTcacheSetting = "glibc.malloc.tcache_count";
constexpr const char* kTcacheCount = "3";

void start_again_with_small_thread_caches(char** argv) {
  if (argv == nullptr || argv[0] == nullptr) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  std::string value = tunables == nullptr ? std::string() : std::string(tunables);
  if (value.find(kTcacheSetting) != std::string::npos) return;
  // The executable's own path, so that the process keeps its name (a start through
  // /proc/self/exe would be named "exe").
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  if (!value.empty()) value += ':';
  value += std::string(kTcacheSetting) + "=" + kTcacheCount;
  if (::setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
  ::execv(exe, argv);
  // Not started again: the variable goes back to what it was.
  if (tunables == nullptr) {
    ::unsetenv("GLIBC_TUNABLES");
  } else {
    ::setenv("GLIBC_TUNABLES", tunables, 1);
  }
}
#endif

}  // namespace

void prepare_process(char** argv) {
#ifndef NARVO_SANITIZER_HEAP
  start_again_with_small_thread_caches(argv);
  // Answers of tens of MiB are built and freed on every worker thread; with one allocator
  // arena per thread the freed memory would stay spread over arenas that are never given
  // back. Two arenas keep the peak near what the budgets allow, and let a trim return it.
  ::mallopt(M_ARENA_MAX, 2);
  // Fixed thresholds instead of the allocator's sliding ones. Those rise with the largest
  // block ever given back that had been mapped on its own (up to 32 MiB), and the heap is
  // shrunk only once its free top is twice that: after one large transient buffer, tens of
  // MiB at the top of an arena stayed resident for good once the load was gone (malloc_trim
  // does not shrink the top of any arena but the first). Blocks of 1 MiB and more are
  // mapped on their own and unmapped when freed; a heap gives back a free top of 1 MiB.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
#else
  (void)argv;
#endif
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is `fd` since the lower ones are open.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  install_terminate_handler();
}

}  // namespace narvo::node
