/*
 * Death tests for panic reports: thread name, source location and formatted message, and assertion
 * text.
 */
#include "engine/src/panic.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace {

TEST(Panic, ReportsThreadLocationAndMessageThenAborts) {
  EXPECT_DEATH(
      {
        std::thread t([] {
          pthread_setname_np(pthread_self(), "log flusher");
          vosk::panic("page {} is {}", 7, "gone");
        });
        t.join();
      },
      "thread 'log flusher' panicked at .*panic_test.cc:[0-9]+:\npage 7 is gone");
}

TEST(Panic, AssertionText) {
  // The given text, not the condition, follows "assertion failed:".
  EXPECT_DEATH(VOSK_ASSERT(1 + 1 == 3, "buf.len() >= amount"),
               "assertion failed: buf.len\\(\\) >= amount");
}

}  // namespace
