#include "node/src/startup.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/src/sanitizers.h"
#include "node/src/panic.h"

namespace narvo::node {

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
#ifndef NARVO_SANITIZER_HEAP
  // Answers of tens of MiB are built and freed on every worker thread; with one allocator
  // arena per thread the freed memory would stay spread over arenas that are never given
  // back. Two arenas keep the peak near what the budgets allow, and let a trim return it.
  ::mallopt(M_ARENA_MAX, 2);
#endif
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
