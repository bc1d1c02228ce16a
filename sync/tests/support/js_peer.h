// The JavaScript libp2p test peer (sync/tests/interop/peer.mjs) as a child process of a
// network test: started with `node`, its stdout read line by line, its stderr passed
// through to the test's own. Its stdin is a pipe held open for its lifetime; the peer stops
// when that closes, so it never outlives the test. Destruction closes stdin, sends SIGTERM
// and reaps the process.
//
// Needs `node` on the search path and the peer's packages installed (npm ci in
// sync/tests/interop, which scripts/install-deps.sh runs). Header-only; one thread uses an
// instance.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

extern char** environ;

namespace narvo::testing {

class JsPeer {
 public:
  static std::string interop_dir() { return std::string(NARVO_SOURCE_DIR) + "/sync/tests/interop"; }

  // Empty when the peer's packages are in place, else what is missing.
  static std::string missing() {
    struct stat st;
    if (::stat((interop_dir() + "/node_modules/libp2p").c_str(), &st) != 0) {
      return "the interop peer's packages are not installed (run npm ci in " + interop_dir() + ")";
    }
    return {};
  }

  explicit JsPeer(const std::vector<std::string>& args) : JsPeer("peer.mjs", args) {}

  // Runs another script of the interop directory with the same handling.
  JsPeer(const std::string& script, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv_s = {"node", interop_dir() + "/" + script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;

  ~JsPeer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  bool started() const { return pid_ > 0; }

  // The next line of its stdout (without '\n'), or nothing at end of output or timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = narvo::test::kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Its exit code once it ends, or nothing if it is still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = narvo::test::kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

}  // namespace narvo::testing
