// gtest main for network tests: the whole test process, and every peer it starts, lives in
// a private network namespace made here, before any thread exists.
#include <gtest/gtest.h>

#include <cstdio>

#include "netns.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing tests (test discovery) needs no network.
  if (!::testing::GTEST_FLAG(list_tests)) {
    std::string err = narvo::testing::enter_private_network();
    if (!err.empty()) {
      std::fprintf(stderr, "cannot make a private network namespace: %s\n", err.c_str());
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
