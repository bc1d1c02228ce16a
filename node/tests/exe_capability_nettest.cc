// A copy of narvo-node that holds a file capability (as a deployment gives it one to bind
// low ports), run by an unprivileged user: the kernel runs it in secure-execution mode, in
// which the dynamic linker and the C library distrust the environment. Every command
// behaves as the plain executable run by the same user does, and runs in the one process
// that was started: each run is traced, and the only programs executed are the one that
// drops to the user and the executable itself, once.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>

#include "core/src/sanitizers.h"
#include "node/tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace narvo::test;
using namespace std::chrono_literals;

// The unprivileged user and group the copies run as.
constexpr const char* kNobody = "65534";
constexpr uid_t kNobodyId = 65534;
// CAP_NET_BIND_SERVICE, as a bit of the capability sets in /proc/PID/status.
constexpr int kNetBindService = 10;

// The file named `name` in PATH; empty when there is none.
fs::path in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path == nullptr ? "" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
  }
  return {};
}

// Runs `command` through the shell; its exit status and what it wrote to either output.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A field of /proc/PID/status ("CapEff", "Uid"), without its name.
std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      const auto from = line.find_first_not_of(" \t", name.size() + 1);
      return from == std::string::npos ? std::string() : line.substr(from);
    }
  }
  return {};
}

#ifndef NARVO_SANITIZER_HEAP
// The names of the threads of `pid`.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = read_file(t.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}
#endif

// A traced run: the outcome, and the programs it executed (the paths given to every
// successful execve, of every process and thread of the run, in order).
struct Traced {
  Outcome outcome;
  std::vector<std::string> executed;
};

// The programs a trace written by `strace -e trace=execve` shows executed.
std::vector<std::string> executed_in(const fs::path& trace) {
  std::vector<std::string> out;
  for (const auto& line : lines(read_file(trace))) {
    const auto call = line.find("execve(\"");
    if (call == std::string::npos || line.find(" = 0") == std::string::npos) continue;
    const auto from = call + 8;
    out.push_back(line.substr(from, line.find('"', from) - from));
  }
  return out;
}

// Two executables with the same bytes and name, one holding a file capability, and a data
// directory of the user they run as.
class CapabilityCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    strace_ = in_path("strace");
    setpriv_ = in_path("setpriv");
    const fs::path setcap = in_path("setcap");
    ASSERT_FALSE(strace_.empty() || setpriv_.empty() || setcap.empty())
        << "strace, setpriv and setcap are needed (scripts/install-deps.sh installs them)";
    // The user must reach every directory on the way to the executables and the node.
    fs::permissions(root_.path(), fs::perms(0755));
    for (const fs::path& dir : {plain_.parent_path(), capable_.parent_path()}) {
      fs::create_directories(dir);
      fs::copy_file(node_exe(), dir / "narvo-node");
      fs::permissions(dir / "narvo-node", fs::perms(0755));
    }
    struct statvfs fsinfo {};
    ASSERT_EQ(::statvfs(root_.path().c_str(), &fsinfo), 0);
    if (fsinfo.f_flag & ST_NOSUID) GTEST_SKIP() << root_.path() << " is mounted nosuid: no file capability takes effect there";
    const auto [status, said] = shell(setcap.string() + " cap_net_bind_service=+ep '" + capable_.string() + "'");
    if (status != 0 && said.find("Operation not supported") != std::string::npos)
      GTEST_SKIP() << "the file system under " << root_.path() << " holds no file capabilities: " << said;
    ASSERT_EQ(status, 0) << said;
  }

  // A prepared node the user owns.
  fs::path node(const std::string& name) {
    const fs::path home = root_ / name;
    fs::create_directory(home);
    prepare_node(home);
    for (const fs::path& p : {home, home / "config.json", home / "keyfile"}) {
      EXPECT_EQ(::chown(p.c_str(), kNobodyId, kNobodyId), 0) << p;
    }
    return home;
  }

  // Starts `exe` with `args` as the user, traced.
  Spawned spawn_traced(const fs::path& exe, const std::vector<std::string>& args, Env env) {
#ifdef NARVO_ADDRESS_SANITIZER
    // The leak check at the end attaches to the process's threads as a tracer, which a
    // process already traced cannot have.
    env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
    std::vector<std::string> argv = {"-f", "-qq", "-e", "trace=execve", "-o", next_trace().string(), setpriv_.string(),
                                     std::string("--reuid=") + kNobody, std::string("--regid=") + kNobody,
                                     "--clear-groups", "--", exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(strace_.string(), argv, env);
  }

  // Runs `exe` with `args` as the user to its end (killed after the tests' patience: a
  // run that starts itself again for ever never ends).
  Traced run(const fs::path& exe, const std::vector<std::string>& args, const Env& env = {}) {
    Spawned p = spawn_traced(exe, args, env);
    ::close(p.in);
    p.in = -1;
    Traced t;
    t.outcome = wait_for(p);
    t.executed = executed_in(trace_);
    return t;
  }

  const fs::path& next_trace() { return trace_ = root_ / ("trace-" + std::to_string(++traces_)); }

  // What a run in one process executes: the program that drops to the user, then `exe`.
  std::vector<std::string> one_process(const fs::path& exe) const { return {setpriv_.string(), exe.string()}; }

  TempDir root_{"narvo-capability-test"};
  const fs::path plain_ = root_ / "plain" / "narvo-node";
  const fs::path capable_ = root_ / "capable" / "narvo-node";
  fs::path strace_, setpriv_, trace_;
  int traces_ = 0;
};

TEST_F(CapabilityCopy, CommandsThatEndAtOnceRunInOneProcessAsThePlainExecutableDoes) {
  const fs::path home = node("home");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"version", {"-V"}, 0},
      {"help", {"--help"}, 0},
      {"status of a node that does not run", {"status"}, 0},
      {"usage error", {"restart"}, 2},
  };
  for (const Case& c : cases) {
    const Env env = {{"NARVO_HOME", home.string()}};
    const Traced plain = run(plain_, c.args, env);
    const Traced capable = run(capable_, c.args, env);
    EXPECT_EQ(plain.outcome.status, c.status) << c.name << "\n" << plain.outcome.err;
    EXPECT_EQ(capable.outcome.status, plain.outcome.status) << c.name << "\n" << capable.outcome.err;
    EXPECT_EQ(capable.outcome.signal, 0) << c.name;
    EXPECT_EQ(capable.outcome.out, plain.outcome.out) << c.name;
    EXPECT_EQ(capable.outcome.err, plain.outcome.err) << c.name;
    EXPECT_EQ(capable.executed, one_process(capable_)) << c.name << "\n" << read_file(trace_);
  }
  // Nothing of the node was touched by any of them.
  EXPECT_EQ(listing(home), (std::vector<std::string>{"config.json", "keyfile"}));
}

// The events of a daemon's log with what differs from run to run masked: the timestamps,
// the process id, the peer id and the listening port.
std::vector<std::string> masked_events(const std::string& out) {
  static constexpr std::string_view pid = "with PID ", id = "Local peer ID: ", tcp = "/tcp/";
  std::vector<std::string> events;
  for (std::string e : log_events(out)) {
    if (const auto at = e.find(pid); at != std::string::npos) e = e.substr(0, at + pid.size()) + "<PID>";
    if (const auto at = e.find(id); at != std::string::npos) e = e.substr(0, at + id.size()) + "<ID>";
    if (const auto at = e.find(tcp); at != std::string::npos) {
      const auto digits = e.find_first_not_of("0123456789", at + tcp.size());
      e = e.substr(0, at + tcp.size()) + "<PORT>" + (digits == std::string::npos ? "" : e.substr(digits));
    }
    events.push_back(e);
  }
  return events;
}

TEST_F(CapabilityCopy, StartServesAndStopsInOneProcessAsThePlainExecutableDoes) {
  struct Run {
    Outcome outcome;
    std::string status_while_serving;  // what `status` of the same executable said
    std::vector<std::string> executed;
  };
  const auto serve = [&](const fs::path& exe, const fs::path& home) {
    Run r;
    const Env env = {{"NARVO_HOME", home.string()}};
    Spawned p = spawn_traced(exe, {"start"}, env);
    const fs::path trace = trace_;
    Reaper reaper(p);
    write_all(p.in, std::string(kFixturePassword) + "\n");
    std::string out;
    EXPECT_TRUE(wait_output(p, out, kServing)) << out;
    EXPECT_TRUE(wait_output(p, out, "Listening on /ip4/127.0.0.1/tcp/")) << out;
    // The daemon is the process the user's program turned into: the executable, run by
    // the user, holding what the file gives it.
    std::ifstream pid_file(home / "daemon.pid");
    pid_t pid = -1;
    pid_file >> pid;
    EXPECT_GT(pid, 0);
    if (pid > 0) {
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), exe);
      EXPECT_EQ(status_field(pid, "Uid").substr(0, 5), kNobody);
      const unsigned long long effective = std::stoull("0" + status_field(pid, "CapEff"), nullptr, 16);
      EXPECT_EQ((effective >> kNetBindService) & 1, exe == capable_ ? 1u : 0u) << status_field(pid, "CapEff");
#ifndef NARVO_SANITIZER_HEAP
      // The allocator's settings are compiled in, so they hold where the environment is
      // not read: its background thread, which gives unused memory back, runs.
      const auto threads = thread_names(pid);
      EXPECT_NE(std::find(threads.begin(), threads.end(), "jemalloc_bg_thd"), threads.end())
          << ::testing::PrintToString(threads);
#endif
    }
    const Traced status = run(exe, {"status"}, env);
    r.status_while_serving = status.outcome.out;
    EXPECT_EQ(status.executed, one_process(exe)) << read_file(trace_);
    if (pid > 0) ::kill(pid, SIGTERM);
    r.outcome = wait_for(p);
    reaper.ended = true;
    r.outcome.out = out + r.outcome.out;
    r.executed = executed_in(trace);
    if (pid > 0) {
      EXPECT_EQ(r.status_while_serving, "Daemon is running (PID: " + std::to_string(pid) + ")\n");
    }
    return r;
  };
  const Run plain = serve(plain_, node("plain-home"));
  const Run capable = serve(capable_, node("capable-home"));
  EXPECT_EQ(plain.outcome.status, 0) << plain.outcome.out << plain.outcome.err;
  EXPECT_EQ(capable.outcome.status, 0) << capable.outcome.out << capable.outcome.err;
  EXPECT_EQ(capable.outcome.err, plain.outcome.err);
  EXPECT_EQ(stop_events(masked_events(capable.outcome.out)),
            (std::vector<std::string>{kSignalReceived, kShuttingDown, kDaemonStopped}))
      << capable.outcome.out;
  // The same run, event for event (the stop's lines aside, whose order is the threads').
  const auto before_stop = [](const std::vector<std::string>& events) {
    return std::vector<std::string>(events.begin(), std::find(events.begin(), events.end(), std::string(kSignalReceived)));
  };
  std::vector<std::string> plain_events = before_stop(masked_events(plain.outcome.out));
  std::vector<std::string> capable_events = before_stop(masked_events(capable.outcome.out));
  std::sort(plain_events.begin(), plain_events.end());
  std::sort(capable_events.begin(), capable_events.end());
  EXPECT_EQ(capable_events, plain_events);
  EXPECT_EQ(capable.executed, one_process(capable_));
  EXPECT_EQ(plain.executed, one_process(plain_));
}

}  // namespace
