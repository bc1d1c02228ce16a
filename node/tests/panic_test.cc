#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>
#include <thread>

#include "node/src/panic.h"

namespace {

using namespace narvo::node;

TEST(Panic, ReportNamesThreadLocationAndMessage) {
  EXPECT_EQ(panic_report("main", "node/src/main.cc:12:5", "Failed building the Runtime: no threads"),
            "thread 'main' panicked at node/src/main.cc:12:5:\nFailed building the Runtime: no threads\n");
}

TEST(PanicDeathTest, AbortsWithTheReportOnStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        name_thread_for_panics("main");
        panic("failed to set global default subscriber: taken");
      },
      "thread 'main' panicked at node/tests/panic_test.cc:[0-9]+:[0-9]+:\n"
      "failed to set global default subscriber: taken");
}

TEST(PanicDeathTest, AnExceptionLeavingAThreadIsReportedAsItsPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        install_terminate_handler();
        std::thread t([] {
          set_current_thread_name("narvo-worker");
          throw std::runtime_error("broken invariant");
        });
        t.join();
      },
      "thread 'narvo-worker' panicked at <unknown location>:\nuncaught exception: broken invariant");
}

TEST(PanicDeathTest, ASecondPanicDuringTheFirstDoesNotInterleave) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both threads panic at once: exactly one report is written.
  EXPECT_DEATH(
      {
        std::thread a([] { panic("first"); });
        std::thread b([] { panic("second"); });
        a.join();
        b.join();
      },
      "panicked at [^\n]*:\n(first|second)\n$");
}

TEST(ThreadName, SetAndRead) {
  std::thread t([] {
    set_current_thread_name("a-very-long-thread-name");
    EXPECT_EQ(current_thread_name(), "a-very-long-thr");  // the kernel keeps 15 bytes
    // A name for panics only wins over the kernel's, which stays as it was.
    name_thread_for_panics("main");
    EXPECT_EQ(current_thread_name(), "main");
    char kernel[16] = {};
    ::pthread_getname_np(::pthread_self(), kernel, sizeof kernel);
    EXPECT_STREQ(kernel, "a-very-long-thr");
  });
  t.join();
}

}  // namespace
