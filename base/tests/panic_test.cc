#include "base/src/panic.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// A value whose formatting fails the way a full heap makes it fail.
struct Unformattable {};
// A value whose formatting panics.
struct PanicsWhenFormatted {};

}  // namespace

template <>
struct fmt::formatter<Unformattable> : fmt::formatter<std::string_view> {
  auto format(const Unformattable&, fmt::format_context&) const -> fmt::format_context::iterator {
    throw std::bad_alloc();
  }
};

template <>
struct fmt::formatter<PanicsWhenFormatted> : fmt::formatter<std::string_view> {
  auto format(const PanicsWhenFormatted&, fmt::format_context&) const -> fmt::format_context::iterator {
    narvo::panic("broken while formatting");
  }
};

namespace {

std::string report(std::size_t room, std::string_view thread, const narvo::SourceLocation& where,
                   std::string_view message) {
  std::string out(room, '\0');
  out.resize(narvo::format_panic_report(out, thread, where, message));
  return out;
}

TEST(PanicReport, NamesThreadLocationAndMessage) {
  const narvo::SourceLocation where{"engine/src/tree.cc", 12, 5, "f"};
  EXPECT_EQ(report(256, "log flusher", where, "page 7 is gone"),
            "thread 'log flusher' panicked at engine/src/tree.cc:12:5:\npage 7 is gone\n");
  // An unknown place is shown as its text alone.
  EXPECT_EQ(report(256, "main", narvo::SourceLocation{"<unknown location>", 0, 0, ""}, "x"),
            "thread 'main' panicked at <unknown location>:\nx\n");
  // Too little room: cut, and still ended by a line feed.
  EXPECT_EQ(report(20, "main", where, "page 7 is gone"), "thread 'main' panic\n");
}

TEST(PanicDeathTest, ReportsThreadLocationAndMessageThenAborts) {
  EXPECT_DEATH(
      {
        std::thread t([] {
          pthread_setname_np(pthread_self(), "log flusher");
          narvo::panic("page {} is {}", 7, "gone");
        });
        t.join();
      },
      "^thread 'log flusher' panicked at base/tests/panic_test.cc:[0-9]+:[0-9]+:\npage 7 is gone\n$");
}

TEST(PanicDeathTest, TheInitialThreadIsMain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        pthread_setname_np(pthread_self(), "some-program");
        narvo::panic("on the main thread");
      },
      "^thread 'main' panicked at [^\n]*:\non the main thread\n$");
}

TEST(PanicDeathTest, AssertionText) {
  EXPECT_DEATH(NARVO_ASSERT(1 + 1 == 3, "buf.len() >= amount"),
               "assertion failed: buf.len\\(\\) >= amount");
}

TEST(PanicDeathTest, AFormattingFailureLeavesTheBareMessage) {
  // The failure does not escape the panic: the process still ends with a report.
  EXPECT_DEATH(narvo::panic("state {}", Unformattable{}), "panicked at [^\n]*:\nstate \\{\\}\n$");
}

TEST(PanicDeathTest, APanicInsideTheReportAbortsAtOnce) {
  EXPECT_DEATH(narvo::panic("state {}", PanicsWhenFormatted{}),
               "^thread panicked while processing panic. aborting.\n$");
}

TEST(PanicDeathTest, AnExceptionLeavingAThreadIsReportedAsItsPanic) {
  EXPECT_DEATH(
      {
        narvo::install_terminate_handler();
        std::thread t([] {
          narvo::set_current_thread_name("narvo-worker");
          throw std::runtime_error("broken invariant");
        });
        t.join();
      },
      "^thread 'narvo-worker' panicked at <unknown location>:\nuncaught exception: broken invariant\n$");
}

// Many threads panic at the same moment: exactly one whole report, never none.
TEST(PanicDeathTest, ThreadsPanickingAtOnceLeaveOneWholeReport) {
  EXPECT_DEATH(
      {
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          threads.emplace_back([&ready, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            narvo::panic("panic number {}", i);
          });
        }
        for (auto& t : threads) t.join();
      },
      "^thread '[^\n]*' panicked at [^\n]*:\npanic number [0-7]\n$");
}

TEST(ThreadName, KernelNameAndPanicName) {
  std::thread t([] {
    EXPECT_NE(narvo::current_thread_name(), "main");
    narvo::set_current_thread_name("a-very-long-thread-name");
    EXPECT_EQ(narvo::current_thread_name(), "a-very-long-thr");  // the kernel keeps 15 bytes
    // A name for panics only wins over the kernel's, which stays as it was.
    narvo::name_thread_for_panics("main");
    EXPECT_EQ(narvo::current_thread_name(), "main");
    char kernel[16] = {};
    ::pthread_getname_np(::pthread_self(), kernel, sizeof kernel);
    EXPECT_STREQ(kernel, "a-very-long-thr");
  });
  t.join();
}

}  // namespace
