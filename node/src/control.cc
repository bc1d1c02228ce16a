#include "node/src/control.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/src/io_error.h"
#include "core/src/log.h"
#include "node/src/console.h"
#include "node/src/pid_file.h"

extern char** environ;

namespace narvo::node {

namespace {

constexpr const char* kTarget = "narvo_node";

// Runs `kill -TERM <pid>` and waits for it; its exit status, or the I/O error of starting
// or waiting for it.
Expected<int, core::IoError> run_kill(std::uint32_t pid) {
  std::string signal_arg = "-TERM";
  std::string pid_arg = std::to_string(pid);
  std::string program = "kill";
  char* argv[] = {program.data(), signal_arg.data(), pid_arg.data(), nullptr};
  pid_t child = 0;
  if (const int rc = ::posix_spawnp(&child, "kill", nullptr, nullptr, argv, environ); rc != 0) {
    return unexpected(core::IoError::from_os(rc));
  }
  int status = 0;
  for (;;) {
    if (::waitpid(child, &status, 0) == child) break;
    if (errno != EINTR) return unexpected(core::IoError::last_os_error());
  }
  return status;
}

Error io_failure(const core::IoError& e) { return plain_error(e.message()); }

}  // namespace

Expected<void, Error> daemon_status() {
  const auto running = running_daemon_pid();
  if (!running) {
    print_out("Daemon is not running\n");
    return {};
  }
  if (const auto pid = read_daemon_pid()) print_out(fmt::format("Daemon is running (PID: {})\n", *pid));
  return {};
}

Expected<void, Error> stop_daemon() {
  if (!is_daemon_running()) {
    print_out("Daemon is not running\n");
    return {};
  }
  const auto pid = read_daemon_pid();
  if (!pid) return {};
  print_out(fmt::format("Stopping daemon (PID: {})...\n", *pid));

  // The file is read anew: the daemon may have gone, and its PID been given to another
  // process, since the check. Only a process of this program is signalled.
  const auto again = read_daemon_pid();
  if (!again || !is_narvo_node_process(*again)) {
    NARVO_LOG(Error, kTarget, "Failed to stop daemon");
    return {};
  }
  auto status = run_kill(*again);
  if (!status) return unexpected(io_failure(status.error()));
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    print_out("Daemon stopped\n");
  } else {
    NARVO_LOG(Error, kTarget, "Failed to stop daemon");
  }
  return {};
}

}  // namespace narvo::node
