// `status` and `stop` of the real executable against PID files of every kind: a live
// narvo-node, a stale file naming another program's process, and malformed content.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <functional>

#include "node/tests/support/process.h"

namespace {

using namespace narvo::test;

Env home_env(const TempDir& home) { return {{"NARVO_HOME", home.path().string()}}; }

TEST(ExeControl, PidFileContentDecidesWhetherADaemonRuns) {
  FakeDaemon daemon;
  const std::string pid = std::to_string(daemon.pid());
  struct Case {
    std::string content;
    bool running;
  };
  const Case cases[] = {
      {pid, true},
      {pid + "\n", true},
      {"  " + pid + " \t\n", true},
      {"+" + pid, true},
      {"-" + pid, false},
      {pid + "a", false},
      {"", false},
      {"4294967296", false},
      {"99999999", false},  // no such process
  };
  std::vector<std::unique_ptr<TempDir>> homes;
  std::vector<Job> jobs;
  for (const auto& c : cases) {
    homes.push_back(std::make_unique<TempDir>());
    write_file(*homes.back() / "daemon.pid", c.content);
    jobs.push_back({{"status"}, home_env(*homes.back()), ""});
  }
  const auto runs = run_nodes(jobs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Outcome& r = runs[i];
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.running ? "Daemon is running (PID: " + pid + ")\n" : "Daemon is not running\n") << c.content;
    EXPECT_EQ(r.err, "");
  }
  {
    TempDir home;  // no PID file at all
    EXPECT_EQ(run_node({"status"}, home_env(home)).out, "Daemon is not running\n");
    std::filesystem::create_directory(home / "daemon.pid");  // a directory in its place
    EXPECT_EQ(run_node({"status"}, home_env(home)).out, "Daemon is not running\n");
    EXPECT_EQ(run_node({"stop"}, home_env(home)).out, "Daemon is not running\n");
  }
}

// `status` and `stop` read only a regular file as the PID file: a link is not followed,
// even to a file that names a live daemon, and a FIFO does not hold them.
TEST(ExeControl, OnlyARegularPidFileIsRead) {
  FakeDaemon daemon;
  const std::string pid = std::to_string(daemon.pid());
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
  };
  const Case cases[] = {
      {"a link to a file naming the daemon",
       [](const TempDir& h) { std::filesystem::create_symlink(h / "elsewhere", h / "daemon.pid"); }},
      {"a FIFO", [](const TempDir& h) { ASSERT_EQ(::mkfifo((h / "daemon.pid").c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    TempDir home, bin;
    fake_kill(bin.path(), 0);
    write_file(home / "elsewhere", pid);
    c.setup(home);
    const Env env = {{"NARVO_HOME", home.path().string()}, {"PATH", bin.path().string() + ":/usr/bin:/bin"}};
    for (const char* command : {"status", "stop"}) {
      const Outcome r = run_node({command}, env);
      EXPECT_EQ(r.status, 0) << c.name << ", " << command;
      EXPECT_EQ(r.out, "Daemon is not running\n") << c.name << ", " << command;
    }
    EXPECT_FALSE(std::filesystem::exists(bin / "kill.args")) << c.name << ": kill was run";
    EXPECT_EQ(read_file(home / "elsewhere"), pid) << c.name;
  }
  EXPECT_EQ(::kill(daemon.pid(), 0), 0);
}

TEST(ExeControl, StopSignalsTheDaemonAndLeavesThePidFile) {
  FakeDaemon daemon;
  TempDir home;
  const std::string pid = std::to_string(daemon.pid());
  write_file(home / "daemon.pid", pid);
  const Outcome r = run_node({"stop"}, home_env(home));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Stopping daemon (PID: " + pid + ")...\nDaemon stopped\n");
  EXPECT_EQ(r.err, "");
  const Outcome d = daemon.join();
  EXPECT_EQ(d.signal, SIGTERM);
  EXPECT_EQ(read_file(home / "daemon.pid"), pid);  // the daemon removes it, not stop
}

TEST(ExeControl, AStalePidFileNeverSignalsAnotherProgram) {
  OtherProcess other;
  struct Case {
    std::string pid;
  };
  const Case cases[] = {{std::to_string(other.pid())}, {std::to_string(::getpid())}};
  for (const auto& c : cases) {
    TempDir home;
    TempDir bin;
    fake_kill(bin.path(), 0);
    write_file(home / "daemon.pid", c.pid);
    const Env env = {{"NARVO_HOME", home.path().string()}, {"PATH", bin.path().string() + ":/usr/bin:/bin"}};
    EXPECT_EQ(run_node({"status"}, env).out, "Daemon is not running\n") << c.pid;
    const Outcome s = run_node({"stop"}, env);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out, "Daemon is not running\n") << c.pid;
    EXPECT_FALSE(std::filesystem::exists(bin / "kill.args")) << "kill was run for " << c.pid;
    EXPECT_TRUE(other.alive());
  }
}

TEST(ExeControl, StopWhenKillFailsOrIsMissing) {
  FakeDaemon daemon;
  const std::string pid = std::to_string(daemon.pid());
  {
    // kill runs and fails: logged, still success.
    TempDir home, bin;
    fake_kill(bin.path(), 1);
    write_file(home / "daemon.pid", pid);
    const Outcome r = run_node({"stop"}, {{"NARVO_HOME", home.path().string()},
                                          {"PATH", bin.path().string() + ":/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 0);
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_EQ(out[0], "Stopping daemon (PID: " + pid + ")...");
    EXPECT_TRUE(out[1].ends_with(" ERROR narvo_node: Failed to stop daemon")) << out[1];
    EXPECT_EQ(read_file(bin / "kill.args"), "-TERM " + pid + "\n");
  }
  {
    // No kill on the search path: the entry reports the I/O error.
    TempDir home, empty;
    write_file(home / "daemon.pid", pid);
    const Outcome r = run_node({"stop"}, {{"NARVO_HOME", home.path().string()}, {"PATH", empty.path().string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Stopping daemon (PID: " + pid + ")...\n");
    EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
  }
  // The daemon was never signalled.
  EXPECT_EQ(::kill(daemon.pid(), 0), 0);
}

TEST(ExeControl, OutputIntoAClosedPipeOrAClosedStdoutIsNoFailure) {
  FakeDaemon daemon;
  TempDir home;
  write_file(home / "daemon.pid", std::to_string(daemon.pid()));
  for (const char* command : {"status", "help", "--version"}) {
    for (const bool closed_fd : {false, true}) {
      int p[2];
      ASSERT_EQ(::pipe(p), 0);
      const pid_t child = ::fork();
      if (child == 0) {
        if (closed_fd) {
          ::close(1);
        } else {
          ::dup2(p[1], 1);
        }
        ::close(p[0]);
        ::close(p[1]);
        const std::string env_home = "NARVO_HOME=" + home.path().string();
        char* envp[] = {const_cast<char*>(env_home.c_str()), nullptr};
        ::execle(node_exe(), node_exe(), command, static_cast<char*>(nullptr), envp);
        ::_exit(127);
      }
      ::close(p[0]);  // nobody reads: the child's writes fail with EPIPE
      ::close(p[1]);
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status)) << command << " ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0) << command;
    }
  }
}

}  // namespace

namespace {

TEST(ExeProcess, TheProcessKeepsItsNameAndTheRuntimeHasOneWorkerPerProcessor) {
  FakeDaemon daemon;  // waiting in the password read: the runtime is up
  const std::string proc = "/proc/" + std::to_string(daemon.pid());
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const std::size_t workers = static_cast<std::size_t>(CPU_COUNT(&set));
  // The runtime comes up after the exec; on a loaded machine under a sanitizer that can
  // take seconds.
  std::map<std::string, std::size_t> names;
  eventually([&] {
    names.clear();
    for (const auto& t : std::filesystem::directory_iterator(proc + "/task")) {
      names[lines(read_file(t.path() / "comm")).at(0)]++;
    }
    return names["narvo-worker"] == workers;
  });
  // ps and pkill still know the daemon by its name.
  EXPECT_EQ(lines(read_file(proc + "/comm")).at(0), "narvo-node");
  EXPECT_EQ(names["narvo-node"], 1u);
  EXPECT_EQ(names["narvo-worker"], workers);
}

}  // namespace
