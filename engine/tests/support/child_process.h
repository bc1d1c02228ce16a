// Child processes of this same test executable, for crash loops.
//
// spawn_test_child runs one test in a child: the child gets the environment of this process
// without the variables that start with `env_prefix`, plus `env` (NAME=value each), keeps
// `keep_fd` open across exec, and writes its standard output to /dev/null. Returns the
// child's pid.
//
// CrashChild<Message> is one round of a crash loop from the parent's side: the child test
// learns `<prefix>DIR` (the database directory), `<prefix>FD` (the write end of a pipe) and
// `<prefix>BASE` (where its numbering starts), and writes fixed-size Messages to the pipe
// with send_message(). The parent reads them, kills the child with SIGKILL at a moment of
// its choosing and then reads what the child wrote before it died. The child's side reads
// its three values with crash_child_env().
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vosk::testing {

inline pid_t spawn_test_child(const std::string& test_name, const std::string& env_prefix,
                              std::vector<std::string> env, int keep_fd) {
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, env_prefix.c_str(), env_prefix.size()) != 0) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + test_name;
  char exe[] = "/proc/self/exe";
  std::vector<char*> argv = {exe, filter.data(), nullptr};
  pid_t child = ::fork();
  if (child == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::fcntl(keep_fd, F_SETFD, 0);
    ::execve(exe, argv.data(), envp.data());
    ::_exit(127);
  }
  return child;
}

template <class Message>
class CrashChild {
 public:
  CrashChild(const std::string& test_name, const std::string& env_prefix, const std::string& dir, std::uint64_t base) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_fd_ = fds[0];
    pid_ = spawn_test_child(test_name, env_prefix,
                            {env_prefix + "DIR=" + dir, env_prefix + "FD=" + std::to_string(fds[1]),
                             env_prefix + "BASE=" + std::to_string(base)},
                            fds[1]);
    ::close(fds[1]);
  }
  // A child still running (a round that failed early) is killed and reaped.
  ~CrashChild() {
    if (pid_ > 0) kill();
    if (read_fd_ >= 0) ::close(read_fd_);
  }
  CrashChild(const CrashChild&) = delete;
  CrashChild& operator=(const CrashChild&) = delete;

  bool started() const { return read_fd_ >= 0 && pid_ > 0; }

  // The next message, waiting for it; false once the child is gone and everything it wrote
  // was read.
  bool read(Message& m) { return ::read(read_fd_, &m, sizeof m) == static_cast<ssize_t>(sizeof m); }

  // Whether a message (or the end) can be read within `timeout_ms`.
  bool readable(int timeout_ms) {
    pollfd p{read_fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
  }

  // Kills the child with SIGKILL and reaps it; its wait status (0 when there is no child:
  // a pid of -1 would signal every process).
  int kill() {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
};

// What a crash child learns from its parent.
struct CrashChildEnv {
  std::string dir;
  int fd;
  std::uint64_t base;
};

// The values a CrashChild with `env_prefix` handed to this process; none when it is no such
// child.
inline std::optional<CrashChildEnv> crash_child_env(const std::string& env_prefix) {
  const char* dir = std::getenv((env_prefix + "DIR").c_str());
  const char* fd = std::getenv((env_prefix + "FD").c_str());
  const char* base = std::getenv((env_prefix + "BASE").c_str());
  if (dir == nullptr || fd == nullptr || base == nullptr) return std::nullopt;
  return CrashChildEnv{dir, std::atoi(fd), std::strtoull(base, nullptr, 10)};
}

// Writes `m` to the parent; a child that cannot tell its parent aborts.
template <class Message>
void send_message(int fd, const Message& m) {
  if (::write(fd, &m, sizeof m) != static_cast<ssize_t>(sizeof m)) std::abort();
}

}  // namespace vosk::testing
