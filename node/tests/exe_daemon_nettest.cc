// The daemon's life in the real executable: the PID file while it serves, then SIGTERM,
// SIGINT or `narvo-node stop` end it in order with exit status 0 and the file removed.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "node/tests/support/process.h"

namespace {

using namespace narvo::test;

TEST(ExeDaemon, SignalsAndStopEndTheDaemonInOrder) {
  for (const char* how : {"SIGTERM", "SIGINT", "stop"}) {
    TempDir home;
    prepare_node(home.path());
    const Env env = {{"NARVO_HOME", home.path().string()}};
    Spawned p = spawn(node_exe(), {"start"}, env);
    write_all(p.in, std::string(kFixturePassword) + "\n");
    const auto pid_file = home / "daemon.pid";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(std::filesystem::exists(pid_file)) << how;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(read_file(pid_file), std::to_string(p.pid)) << how;
    if (std::string(how) == "stop") {
      const Outcome s = run_node({"stop"}, env);
      EXPECT_EQ(s.status, 0) << s.err;
    } else {
      ::kill(p.pid, std::string(how) == "SIGINT" ? SIGINT : SIGTERM);
    }
    const Outcome r = wait_for(p);
    EXPECT_EQ(r.status, 0) << how << "\n" << r.err;
    EXPECT_EQ(r.err, "") << how;
    std::vector<std::string> order;
    for (const auto& line : lines(r.out)) {
      for (const char* text : {"Starting narvo daemon...", "Daemon started with PID", "Sync engine running",
                               "Shutdown signal received", "Shutting down daemon", "Daemon stopped"}) {
        if (line.find(text) != std::string::npos) order.push_back(text);
      }
    }
    const std::vector<std::string> want = {"Starting narvo daemon...", "Daemon started with PID", "Sync engine running",
                                           "Shutdown signal received", "Shutting down daemon", "Daemon stopped"};
    EXPECT_EQ(order, want) << how << "\n" << r.out;
    EXPECT_FALSE(std::filesystem::exists(pid_file)) << how;
  }
}

}  // namespace
