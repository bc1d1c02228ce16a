// Test support: runs the real executables with a chosen environment, standard input and
// arguments, and collects what they print; temporary data directories (TempDir), log lines
// with their timestamps masked (mask_timestamps), log lines as events (log_events) and the
// events of a signalled stop (stop_events). Header-only, so every black-box test binary
// includes it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/log_timestamps.h"
#include "tests/support/temp_dir.h"

namespace narvo::test {

inline const char* node_exe() { return NARVO_NODE_EXE; }
inline std::filesystem::path fixtures() { return NARVO_FIXTURES_DIR; }
inline constexpr const char* kFixturePassword = "narvo test password";

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A data directory holding the fixture config.json and keyfile.
inline void prepare_node(const std::filesystem::path& dir) {
  std::filesystem::copy_file(fixtures() / "config.json", dir / "config.json");
  std::filesystem::copy_file(fixtures() / "keyfile", dir / "keyfile");
}

// Every file name in a directory, sorted (to show that nothing was touched).
inline std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Outcome {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it
  std::string out;
  std::string err;
};

// The environment of a run: PATH of the test, plus/minus the given variables. A variable
// mapped to nullopt is left out.
using Env = std::map<std::string, std::optional<std::string>>;

inline std::vector<std::string> make_env(const Env& env) {
  std::map<std::string, std::optional<std::string>> all;
  if (const char* path = std::getenv("PATH")) all["PATH"] = path;
  all["NO_COLOR"] = "1";
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) {
    if (v) out.push_back(k + "=" + *v);
  }
  return out;
}

struct Spawned {
  pid_t pid = -1;
  int in = -1;   // write end of the child's standard input (-1 when not a pipe)
  int out = -1;  // read end of its standard output
  int err = -1;  // read end of its standard error
};

enum class Stdin { Pipe, DevNull, Closed };

// Starts `exe` with `args` (in `cwd` when given); standard output and error are pipes.
inline Spawned spawn(const std::string& exe, const std::vector<std::string>& args, const Env& env,
                     Stdin in_mode = Stdin::Pipe, const std::filesystem::path& cwd = {}) {
  int in[2] = {-1, -1}, out[2], err[2];
  if (in_mode == Stdin::Pipe && ::pipe2(in, O_CLOEXEC) != 0) std::abort();
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> envs = make_env(env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    if (in_mode == Stdin::Pipe) {
      ::dup2(in[0], 0);
    } else if (in_mode == Stdin::DevNull) {
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
    } else {
      ::close(0);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setsid();  // no controlling terminal: /dev/tty is not the test's
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (in_mode == Stdin::Pipe) ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  return Spawned{pid, in_mode == Stdin::Pipe ? in[1] : -1, out[0], err[0]};
}

inline void write_all(int fd, const std::string& data) {
  // A child may end before it reads its input (a usage error, or a loaded machine running
  // it before the test writes): the write then fails with EPIPE, and the SIGPIPE it raises
  // is taken here instead of ending the test.
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  std::size_t done = 0;
  bool broken = false;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = n < 0 && errno == EPIPE;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (broken && !sigismember(&before, SIGPIPE)) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The line a daemon logs once it serves; run_node and run_nodes end such a run with
// SIGTERM when it shows, so that a successful `start` comes to its orderly end.
inline constexpr const char* kServing = "Sync engine running";

// Whether `pid_file` names `pid` (a PID file left by another process does not count). Only
// a regular file is read: a FIFO in its place would hold the test.
inline bool holds_pid(const std::filesystem::path& pid_file, pid_t pid) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(pid_file, ec))) return false;
  std::ifstream in(pid_file);
  long long v = 0;
  return static_cast<bool>(in >> v) && v == static_cast<long long>(pid);
}

// Whether process `pid` has a handler of its own for `sig` (its status lists the signal
// among the caught ones).
inline bool catches(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

// Collects both outputs until the child exits (killed after `timeout`). With `stop_when`,
// the child gets one SIGTERM as soon as its standard output holds that text, or, for a
// run that logs nothing, once `pid_file` names the child and the child handles SIGTERM
// (the daemon writes the file first, then puts its signal handling in place).
inline Outcome wait_for(Spawned& p, std::chrono::milliseconds timeout = kPatience,
                        const std::string& stop_when = "", const std::filesystem::path& pid_file = {}) {
  Outcome r;
  bool stopped = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[2] = {{p.out, POLLIN, 0}, {p.err, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(p.pid, SIGKILL);
      break;
    }
    const int wait_ms = stop_when.empty() || stopped ? static_cast<int>(left.count()) : 100;
    if (::poll(fds, 2, wait_ms) < 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      bool& open = i == 0 ? out_open : err_open;
      if (!open || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        open = false;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
    const bool handling = !stopped && !pid_file.empty() && holds_pid(pid_file, p.pid) && catches(p.pid, SIGTERM);
    if (!stopped && !stop_when.empty() && (r.out.find(stop_when) != std::string::npos || handling)) {
      ::kill(p.pid, SIGTERM);
      stopped = true;
    }
  }
  if (p.in >= 0) ::close(p.in);
  ::close(p.out);
  ::close(p.err);
  int status = 0;
  ::waitpid(p.pid, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// Reads the standard output of `p` into `out` until it holds a line with `text`: that
// whole line, or nothing after `timeout` or at the output's end.
inline std::optional<std::string> wait_output(const Spawned& p, std::string& out, const std::string& text,
                                              std::chrono::milliseconds timeout = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto at = out.find(text); at != std::string::npos) {
      const auto begin = out.rfind('\n', at);
      const auto start = begin == std::string::npos ? 0 : begin + 1;
      const auto end = out.find('\n', at);
      if (end != std::string::npos) return out.substr(start, end - start);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{p.out, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(p.out, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Runs the preparing tool narvo-make-keyfile: a key file at `path` for the password in
// `input` (given on its standard input, which is closed after it).
inline Outcome make_key_file(const std::filesystem::path& path, const std::string& input) {
  Spawned mk = spawn(NARVO_MAKE_KEYFILE_EXE, {path.string()}, {});
  write_all(mk.in, input);
  ::close(mk.in);
  mk.in = -1;
  return wait_for(mk);
}

// Kills (SIGKILL) and reaps a spawned daemon when it goes, should a test end before the
// daemon was reaped (`ended`).
struct Reaper {
  explicit Reaper(Spawned& spawned) : p(spawned) {}
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() {
    if (ended) return;
    ::kill(p.pid, SIGKILL);
    wait_for(p);
  }
  Spawned& p;
  bool ended = false;
};

inline bool runs_start(const std::vector<std::string>& args) { return args.empty() || args[0] == "start"; }

// Where a run with `env` (in `cwd`) keeps its PID file: NARVO_HOME, else HOME/.narvo.
inline std::filesystem::path pid_file_of(const Env& env, const std::filesystem::path& cwd) {
  auto home = env.find("NARVO_HOME");
  if (home != env.end() && home->second) return (home->second->empty() ? cwd : std::filesystem::path(*home->second)) / "daemon.pid";
  auto h = env.find("HOME");
  if (h != env.end() && h->second) return std::filesystem::path(*h->second) / ".narvo" / "daemon.pid";
  return {};
}

// Runs narvo-node to its end with `input` on a standard input pipe (closed after it); a
// daemon that starts serving is stopped with SIGTERM.
inline Outcome run_node(const std::vector<std::string>& args, const Env& env, const std::string& input = "",
                    const std::filesystem::path& cwd = {}) {
  Spawned p = spawn(node_exe(), args, env, Stdin::Pipe, cwd);
  write_all(p.in, input);
  ::close(p.in);
  p.in = -1;
  if (!runs_start(args)) return wait_for(p);
  return wait_for(p, kPatience, kServing, pid_file_of(env, cwd));
}

// One run of narvo-node for run_nodes.
struct Job {
  std::vector<std::string> args;
  Env env;
  std::string input;
};

// Runs all jobs at the same time (each with its input on a pipe, closed after it) and
// gives their outcomes in order (daemons that start serving are stopped with SIGTERM).
// Inputs and outputs are small enough for the pipes.
inline std::vector<Outcome> run_nodes(const std::vector<Job>& jobs) {
  std::vector<Spawned> procs;
  for (const auto& j : jobs) {
    procs.push_back(spawn(node_exe(), j.args, j.env));
    write_all(procs.back().in, j.input);
    ::close(procs.back().in);
    procs.back().in = -1;
  }
  std::vector<Outcome> out;
  for (std::size_t i = 0; i < procs.size(); ++i) {
    out.push_back(runs_start(jobs[i].args)
                      ? wait_for(procs[i], kPatience, kServing, pid_file_of(jobs[i].env, {}))
                      : wait_for(procs[i]));
  }
  return out;
}

// Lines of a text, without their line feeds.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The log lines of an uncoloured output as events: "<level> <target>: <message>", without
// the timestamp and the level's padding ("INFO narvo_node: Daemon stopped"). Lines of
// another shape are kept whole, so that a comparison shows them.
inline std::vector<std::string> log_events(const std::string& out) {
  std::vector<std::string> events;
  for (const auto& line : lines(mask_timestamps(out))) {
    if (line.rfind("<TS> ", 0) != 0) {
      events.push_back(line);
      continue;
    }
    const auto level = line.find_first_not_of(' ', 5);
    events.push_back(level == std::string::npos ? line : line.substr(level));
  }
  return events;
}

inline constexpr const char* kSignalReceived = "INFO narvo_node::daemon: Shutdown signal received";
inline constexpr const char* kShuttingDown = "INFO narvo_node::daemon: Shutting down daemon";
inline constexpr const char* kNetworkShutdown = "INFO narvo_sync::network: Network shutdown requested";
inline constexpr const char* kDaemonStopped = "INFO narvo_node: Daemon stopped";

// The events of a signalled stop: every event from "Shutdown signal received" on (all of
// them when there is none), but the network task's "Network shutdown requested" once if it
// comes after "Shutting down daemon". The daemon waits neither for the task to act on
// Shutdown nor for its end, so that line may come before or after "Daemon stopped", or
// not at all when the runtime drops the task first; a stop that went right gives exactly
// kSignalReceived, kShuttingDown, kDaemonStopped.
inline std::vector<std::string> stop_events(const std::vector<std::string>& events) {
  auto from = std::find(events.begin(), events.end(), std::string(kSignalReceived));
  if (from == events.end()) from = events.begin();
  std::vector<std::string> out(from, events.end());
  const auto down = std::find(out.begin(), out.end(), std::string(kShuttingDown));
  if (down != out.end()) {
    const auto network = std::find(down, out.end(), std::string(kNetworkShutdown));
    if (network != out.end()) out.erase(network);
  }
  return out;
}

}  // namespace narvo::test

namespace narvo::test {

// Waits until `pid` runs `exe` (its exec is done), at most kPatience.
inline bool wait_exec(pid_t pid, const std::string& exe) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const auto want = std::filesystem::weakly_canonical(exe);
  return eventually([&] {
    std::error_code ec;
    return std::filesystem::read_symlink(link, ec) == want;
  });
}

// A live narvo-node process that stands for a running daemon: `start` on an initialised
// node of its own, waiting for its password on a pipe that never delivers one. Killed
// when the object goes.
class FakeDaemon {
 public:
  FakeDaemon() {
    prepare_node(home_.path());
    proc_ = spawn(node_exe(), {"start"}, {{"NARVO_HOME", home_.path().string()}});
    if (!wait_exec(proc_.pid, node_exe())) std::abort();
  }
  ~FakeDaemon() {
    if (proc_.pid > 0) {
      ::kill(proc_.pid, SIGKILL);
      wait_for(proc_);
    }
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  pid_t pid() const { return proc_.pid; }
  // Waits for its end (after a signal was sent to it).
  Outcome join() {
    Outcome r = wait_for(proc_);
    proc_.pid = -1;
    return r;
  }

 private:
  TempDir home_;
  Spawned proc_;
};

// A process of another program (sleep), killed when the object goes.
class OtherProcess {
 public:
  OtherProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~OtherProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Still alive (not ended by a signal we did not send)?
  bool alive() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_;
};

// A directory with an executable `kill` that records its arguments in `kill.args` and
// exits with `status`, for PATH.
inline void fake_kill(const std::filesystem::path& bin, int status) {
  std::filesystem::create_directories(bin);
  write_file(bin / "kill", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/kill.args\"\nexit " + std::to_string(status) + "\n");
  std::filesystem::permissions(bin / "kill", std::filesystem::perms::owner_all);
}

}  // namespace narvo::test
