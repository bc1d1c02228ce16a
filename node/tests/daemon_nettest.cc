// The daemon's run: a network task that cannot listen is a failure of the command (it
// must not look like a requested stop) that names the operating system's reason, and a
// signal is an orderly stop; both remove the PID file.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "node/src/daemon.h"
#include "node/src/runtime.h"
#include "node/tests/support/process.h"
#include "sync/tests/support/memory_store.h"

namespace {

using namespace narvo;
using namespace narvo::test;

node::StoreOpener memory_store() {
  return [] { return std::shared_ptr<const core::StoreReader>(std::make_shared<narvo::testing::MemoryStore>()); };
}

TEST(Daemon, ATaskThatCannotListenFailsTheRunAndASignalStopsIt) {
  TempDir home;
  prepare_node(home.path());
  ::setenv("NARVO_HOME", home.path().c_str(), 1);
  auto runtime = node::Runtime::build(2);
  ASSERT_TRUE(runtime);

  {
    sync::NetworkOptions options;
    options.listen_address = "/ip4/192.0.2.1/tcp/0";  // no interface has it
    auto daemon = node::Daemon::create((*runtime)->executor(), memory_store(), options);
    ASSERT_TRUE(daemon);
    const auto ran = (*runtime)->block_on((*daemon)->run());
    ASSERT_FALSE(ran);
    // The operating system's reason is named, though the task's own message leaves it out.
    EXPECT_EQ(ran.error().message, "Network task failed: Connection failed: Cannot assign requested address (os error 99)");
    EXPECT_FALSE(std::filesystem::exists(home / "daemon.pid"));
  }
  {
    auto daemon = node::Daemon::create((*runtime)->executor(), memory_store());
    ASSERT_TRUE(daemon);
    // SIGTERM once the daemon has written its PID file and the process handles the signal,
    // again every 100 ms until the run ends: one that comes before the daemon listens is
    // dropped (the handler, once in place, stays), however slow the machine is.
    std::atomic<bool> ended{false};
    std::thread signaller([&] {
      while (!ended && !(std::filesystem::exists(home / "daemon.pid") && catches(::getpid(), SIGTERM))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      while (!ended) {
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const auto ran = (*runtime)->block_on((*daemon)->run());
    ended = true;
    signaller.join();
    EXPECT_TRUE(ran) << ran.error().message;
    EXPECT_FALSE(std::filesystem::exists(home / "daemon.pid"));
  }
  ::unsetenv("NARVO_HOME");
}

}  // namespace
