// Runs one test of this same executable in a child process, for crash loops: the child
// gets the environment of this process without the variables that start with
// `env_prefix`, plus `env` (NAME=value each), keeps `keep_fd` open across exec, and writes
// its standard output to /dev/null. Returns the child's pid.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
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

}  // namespace vosk::testing
