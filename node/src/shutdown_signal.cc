#include "node/src/shutdown_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "base/src/expected.h"
#include "core/src/io_error.h"
#include "node/src/panic.h"

namespace narvo::node {

namespace {

// The pipe's write end, for the handler; set once, before the first handler is installed.
std::atomic<int> g_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_shutdown_signal(int sig) {
  const int saved_errno = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const unsigned char number = static_cast<unsigned char>(sig);
    (void)!::write(fd, &number, 1);
  }
  errno = saved_errno;
}

// The listeners of the process; guarded by `mu`, never undone.
struct Listeners {
  std::mutex mu;
  int read_fd = -1;
  bool interrupt = false;
  bool terminate = false;
};

Listeners& listeners() {
  static Listeners l;
  return l;
}

// Called with the listeners' mutex held.
Expected<void, core::IoError> install(Listeners& l, int sig, bool& installed) {
  if (installed) return {};
  if (l.read_fd < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return unexpected(core::IoError::last_os_error());
    l.read_fd = fds[0];
    g_write_fd.store(fds[1]);
  }
  struct sigaction sa {};
  sa.sa_handler = on_shutdown_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(sig, &sa, nullptr) != 0) return unexpected(core::IoError::last_os_error());
  installed = true;
  return {};
}

// Reads what the pipe holds: the first shutdown signal among it, or 0 when it held none.
int drain(int fd) {
  int first = 0;
  unsigned char buf[64];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return first;
    for (ssize_t i = 0; i < n && first == 0; ++i) {
      if (buf[i] == SIGINT || buf[i] == SIGTERM) first = buf[i];
    }
  }
}

// Installs both listeners (once in the process) and gives the pipe's read end. Signals
// that came while no ShutdownSignal existed are dropped first; none can be lost between
// the handlers' installation and the first wait, since a new pipe is not drained.
int install_listeners() {
  Listeners& l = listeners();
  std::lock_guard lock(l.mu);
  if (l.read_fd >= 0) (void)drain(l.read_fd);
  if (auto r = install(l, SIGINT, l.interrupt); !r) panic("Failed to install Ctrl+C handler: " + r.error().debug());
  if (auto r = install(l, SIGTERM, l.terminate); !r) panic("Failed to install SIGTERM handler: " + r.error().debug());
  return l.read_fd;
}

}  // namespace

ShutdownSignal::ShutdownSignal(asio::any_io_executor executor) : pipe_(std::move(executor)) {
  asio::error_code ec;
  pipe_.assign(install_listeners(), ec);
  // Without the pipe in the reactor the interrupt listener cannot report anything.
  if (ec) panic("Failed to install Ctrl+C handler: " + core::IoError::from_error_code(ec).debug());
}

ShutdownSignal::~ShutdownSignal() { (void)pipe_.release(); }

void ShutdownSignal::cancel() {
  cancelled_ = true;
  pipe_.cancel();
}

asio::awaitable<int> ShutdownSignal::wait() {
  constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
  for (;;) {
    if (cancelled_) co_return 0;
    if (const int sig = drain(pipe_.native_handle()); sig != 0) co_return sig;
    auto [ec] = co_await pipe_.async_wait(asio::posix::stream_descriptor::wait_read, kAsTuple);
    // A cancelled wait is seen above; a readable pipe is read again.
    if (ec && ec != asio::error::operation_aborted) panic("shutdown signal wait failed: " + ec.message());
  }
}

}  // namespace narvo::node
