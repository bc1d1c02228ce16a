// PoisonedEpochTest: the fixture of tests on structures that free through the epoch: while a
// test runs, memory handed to the epoch is poisoned when it is reclaimed (a use after free
// shows at once), death tests fork in the thread-safe style, and at the end everything still
// deferred is reclaimed. drain() reclaims what is deferred.
#pragma once

#include <gtest/gtest.h>

#include "engine/src/epoch.h"

namespace vosk::testing {

inline void drain() {
  for (int i = 0; i < 10 && epoch::pending() != 0; ++i) epoch::reclaim_now();
}

class PoisonedEpochTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    epoch::set_poison(true);
  }
  void TearDown() override {
    drain();
    epoch::set_poison(false);
  }
};

}  // namespace vosk::testing
