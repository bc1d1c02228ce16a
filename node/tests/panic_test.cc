// The node panics through the engine's facility: the same report, and the main thread
// reports as "main".
#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>
#include <thread>

#include "node/src/panic.h"
#include "node/src/startup.h"

namespace {

using namespace narvo::node;

TEST(PanicDeathTest, AbortsWithTheReportOnStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        pthread_setname_np(pthread_self(), "node_panic_test");
        panic("failed to set global default subscriber: taken");
      },
      "^thread 'main' panicked at node/tests/panic_test.cc:[0-9]+:[0-9]+:\n"
      "failed to set global default subscriber: taken\n$");
}

TEST(PanicDeathTest, AnExceptionLeavingAThreadIsReportedAsItsPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        prepare_process();
        std::thread t([] {
          set_current_thread_name("narvo-worker");
          throw std::runtime_error("broken invariant");
        });
        t.join();
      },
      "^thread 'narvo-worker' panicked at <unknown location>:\nuncaught exception: broken invariant\n$");
}

TEST(PanicDeathTest, ASecondPanicDuringTheFirstDoesNotInterleave) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both threads panic at once: exactly one report is written, and it is whole.
  EXPECT_DEATH(
      {
        std::thread a([] { panic("first"); });
        std::thread b([] { panic("second"); });
        a.join();
        b.join();
      },
      "^thread '[^\n]*' panicked at [^\n]*:\n(first|second)\n$");
}

}  // namespace
