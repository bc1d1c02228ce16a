// The shutdown signals: once listened for, SIGINT and SIGTERM never take their default
// effect again, even with no wait running; a wait sees only the signals that come after it
// began; the handler does not break the calls of other threads; a listener that cannot be
// installed is the panic with its fixed text.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/src/io_error.h"
#include "node/src/shutdown_signal.h"

namespace {

using narvo::node::ShutdownSignal;
using namespace std::chrono_literals;

// Runs one wait on `ctx`; `during` is called once the wait is under way.
template <class F>
int wait_once(asio::io_context& ctx, F during) {
  ShutdownSignal signals(ctx.get_executor());
  auto got = asio::co_spawn(ctx, signals.wait(), asio::use_future);
  asio::steady_timer later(ctx, 20ms);
  later.async_wait([&](const asio::error_code&) { during(signals); });
  ctx.restart();
  ctx.run();
  return got.get();
}

TEST(ShutdownSignal, SignalsStayHandledAfterTheWaitAndOnlyThoseDuringAWaitCount) {
  asio::io_context ctx;
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // raise() runs the handler on this thread before it returns.
    EXPECT_EQ(wait_once(ctx, [&](ShutdownSignal&) { ::raise(sig); }), sig);
    // No wait runs: with its default action back, this would end the test.
    ::raise(sig);
    ::raise(sig);
    // The two that came before this wait are not its signal.
    EXPECT_EQ(wait_once(ctx, [](ShutdownSignal& s) { s.cancel(); }), 0);
  }
}

TEST(ShutdownSignal, AThreadBlockedInACallIsNotInterruptedByTheHandler) {
  asio::io_context ctx;
  ShutdownSignal signals(ctx.get_executor());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<bool> reading{false};
  ssize_t got = 0;
  int error = 0;
  std::thread reader([&] {
    char c;
    reading = true;
    got = ::read(fds[0], &c, 1);
    error = got < 0 ? errno : 0;
  });
  while (!reading) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);  // most likely in read() by now; if not, nothing is shown
  ::pthread_kill(reader.native_handle(), SIGTERM);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  reader.join();
  EXPECT_EQ(got, 1) << "read failed with errno " << error;
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ShutdownSignalDeathTest, AListenerThatCannotBeInstalledPanicsWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        asio::io_context ctx;
        // The descriptor service made, and the types of the panic's path checked once by
        // the sanitizers (whose first check of a type needs descriptors of its own), before
        // none are left.
        { asio::posix::stream_descriptor warm(ctx); }
        (void)narvo::core::IoError::from_os(EMFILE).debug();
        // No descriptor is left for the listeners' pipe.
        const int lowest = ::dup(0);
        ::close(lowest);
        struct rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ShutdownSignal signals(ctx.get_executor());
      },
      "^thread 'main' panicked at [^\n]*:\nFailed to install Ctrl\\+C handler: Os \\{ code: 24, kind: "
      "Uncategorized, message: \"Too many open files\" \\}\n$");
}

}  // namespace
