// The daemon's life in the real executable: the PID file while it serves, then SIGTERM,
// SIGINT or `narvo-node stop` end it in order with exit status 0, the file removed and a
// log holding nothing but what the run and its stop say. Further signals during the
// shutdown never end the process early: the index is closed to its end.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <string_view>
#include <thread>

#include "engine/src/db.h"
#include "engine/tests/support/tree_writer.h"
#include "node/tests/support/process.h"

namespace {

using namespace narvo::test;
using namespace std::chrono_literals;

constexpr const char* kListening = "Listening on ";

// Starts a daemon on `home` and reads its output into `out` until it serves and its
// network listens, so that what it logs before a signal is complete.
Spawned start_serving(const TempDir& home, std::string& out) {
  Spawned p = spawn(node_exe(), {"start"}, {{"NARVO_HOME", home.path().string()}});
  write_all(p.in, std::string(kFixturePassword) + "\n");
  EXPECT_TRUE(wait_output(p, out, kServing, 60s)) << out;
  EXPECT_TRUE(wait_output(p, out, kListening, 60s)) << out;
  return p;
}

// The run's events before the stop, split by the side that logs them (their interleaving
// is the threads'), with the peer id and the port masked.
struct RunEvents {
  std::vector<std::string> daemon;
  std::vector<std::string> network;
};

bool from_network(const std::string& event) { return event.find(" narvo_sync::network: ") != std::string::npos; }

std::string masked(std::string e) {
  static constexpr std::string_view id = "Local peer ID: ", tcp = "/tcp/";
  if (const auto at = e.find(id); at != std::string::npos) e = e.substr(0, at + id.size()) + "<ID>";
  if (const auto at = e.find(tcp); at != std::string::npos) {
    const auto digits = e.find_first_not_of("0123456789", at + tcp.size());
    e = e.substr(0, at + tcp.size()) + "<PORT>" + (digits == std::string::npos ? "" : e.substr(digits));
  }
  return e;
}

RunEvents run_events(const std::vector<std::string>& events) {
  RunEvents run;
  for (const auto& e : events) {
    if (e == kSignalReceived) break;
    (from_network(e) ? run.network : run.daemon).push_back(masked(e));
  }
  return run;
}

const std::vector<std::string> kStop = {kSignalReceived, kShuttingDown, kDaemonStopped};

TEST(ExeDaemon, SignalsAndStopEndTheDaemonInOrderWithNothingElseLogged) {
  for (const char* how : {"SIGTERM", "SIGINT", "stop"}) {
    SCOPED_TRACE(how);
    TempDir home;
    prepare_node(home.path());
    std::string out;
    Spawned p = start_serving(home, out);
    const auto pid_file = home / "daemon.pid";
    EXPECT_EQ(read_file(pid_file), std::to_string(p.pid));
    if (std::string(how) == "stop") {
      const Outcome s = run_node({"stop"}, {{"NARVO_HOME", home.path().string()}});
      EXPECT_EQ(s.status, 0) << s.err;
    } else {
      ::kill(p.pid, std::string(how) == "SIGINT" ? SIGINT : SIGTERM);
    }
    const Outcome r = wait_for(p);
    out += r.out;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(pid_file));

    const auto events = log_events(out);
    const RunEvents run = run_events(events);
    const std::vector<std::string> daemon = {"INFO narvo_node: Starting narvo daemon...",
                                             "INFO narvo_node::daemon: Daemon started with PID " + std::to_string(p.pid),
                                             "INFO narvo_sync::sync: Sync engine running"};
    const std::vector<std::string> network = {"INFO narvo_sync::network: Local peer ID: <ID>",
                                              "INFO narvo_sync::network: Listening on /ip4/127.0.0.1/tcp/<PORT>"};
    EXPECT_EQ(run.daemon, daemon) << out;
    EXPECT_EQ(run.network, network) << out;
    EXPECT_EQ(stop_events(events), kStop) << out;
  }
}

// The events without the network task's own: the other daemons of a round come and go by
// mDNS, and the task logs that until it acts on Shutdown.
std::vector<std::string> daemon_side(std::vector<std::string> events) {
  std::erase_if(events, from_network);
  return events;
}

// An index of a few hundred entries, and its listing as it must read after the daemon.
std::map<std::string, std::string> write_index(const std::filesystem::path& dir) {
  std::map<std::string, std::string> written;
  vosk::Config config;
  config.path(dir / "index.db");
  auto opened = config.open();
  if (!opened) {
    ADD_FAILURE() << opened.error().display();
    return written;
  }
  std::optional<vosk::Db> db(std::move(*opened));
  for (int i = 0; i < 300; ++i) {
    const std::string path = "/docs/f" + std::to_string(i);
    const std::string value = R"({"path":")" + path + R"(","modified":)" + std::to_string(1700000000 + i) +
                              R"(,"size":0,"chunks":[]})";
    auto r = vosk::testing::tree_set(db->default_tree, "file:" + path, value);
    if (!r) ADD_FAILURE() << r.error().display();
    written["file:" + path] = value;
  }
  vosk::testing::close_db(db);
  return written;
}

// The index opens again (so its lock is gone), sound, with every entry it had.
void expect_index(const std::filesystem::path& dir, const std::map<std::string, std::string>& written) {
  vosk::Config config;
  config.path(dir / "index.db");
  auto opened = config.open();
  ASSERT_TRUE(opened) << opened.error().display();
  std::optional<vosk::Db> db(std::move(*opened));
  EXPECT_EQ(vosk::testing::tree_list(db->default_tree), written);
  EXPECT_EQ(vosk::testing::check_tree(db->default_tree), std::vector<std::string>{});
  vosk::testing::close_db(db);
}

// Whether the child has ended; it is left unreaped, so its pid stays its own.
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// NARVO_SECOND_SIGNAL_ROUNDS repeats the table (one round by default).
int rounds() {
  const char* v = std::getenv("NARVO_SECOND_SIGNAL_ROUNDS");
  const int n = v ? std::atoi(v) : 1;
  return n > 0 ? n : 1;
}

TEST(ExeDaemon, FurtherSignalsDuringTheShutdownNeverEndItEarly) {
  struct Case {
    int first;
    int then;  // sent every millisecond after the first, until the process has ended
  };
  const Case cases[] = {{SIGINT, SIGINT}, {SIGTERM, SIGTERM}, {SIGTERM, SIGINT}, {SIGINT, SIGTERM}};
  constexpr std::size_t n = std::size(cases);
  for (int round = 0; round < rounds(); ++round) {
    // All daemons of a round run at once, each on its own node.
    std::vector<std::unique_ptr<TempDir>> homes;
    std::vector<std::map<std::string, std::string>> indexes;
    std::vector<std::string> outs(n);
    std::vector<Spawned> daemons;
    for (std::size_t i = 0; i < n; ++i) {
      homes.push_back(std::make_unique<TempDir>());
      prepare_node(homes[i]->path());
      indexes.push_back(write_index(homes[i]->path()));
      daemons.push_back(spawn(node_exe(), {"start"}, {{"NARVO_HOME", homes[i]->path().string()}}));
      write_all(daemons[i].in, std::string(kFixturePassword) + "\n");
    }
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(wait_output(daemons[i], outs[i], kServing, 60s)) << outs[i];
      EXPECT_TRUE(wait_output(daemons[i], outs[i], kListening, 60s)) << outs[i];
    }
    for (std::size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ": signal " << cases[i].first << ", then "
                                        << cases[i].then << " every millisecond");
      // Every moment of the shutdown, the store's closing and the runtime's end included,
      // gets a signal.
      ::kill(daemons[i].pid, cases[i].first);
      int sent = 0;
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      // At least once, however soon the daemon ends.
      do {
        ::kill(daemons[i].pid, cases[i].then);
        ++sent;
        std::this_thread::sleep_for(1ms);
      } while (!ended(daemons[i].pid) && std::chrono::steady_clock::now() < deadline);
      const Outcome r = wait_for(daemons[i], 60s);
      outs[i] += r.out;
      EXPECT_GT(sent, 0);
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(stop_events(daemon_side(log_events(outs[i]))), kStop) << outs[i];
      EXPECT_FALSE(std::filesystem::exists(homes[i]->path() / "daemon.pid"));
      expect_index(homes[i]->path(), indexes[i]);
    }
  }
}

}  // namespace
