#include "node/src/password.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/src/utf8.h"
#include "core/src/unique_fd.h"

namespace narvo::node {

namespace {

constexpr std::string_view kPrompt = "Password: ";
constexpr std::size_t kReadBuffer = 8192;

// Signals whose default action ends the process (with or without a core dump). The stop
// signals and those ignored by default are left alone.
bool ends_process_by_default(int sig) {
  switch (sig) {
    case SIGHUP: case SIGINT: case SIGQUIT: case SIGILL: case SIGTRAP: case SIGABRT: case SIGBUS:
    case SIGFPE: case SIGUSR1: case SIGSEGV: case SIGUSR2: case SIGPIPE: case SIGALRM: case SIGTERM:
#ifdef SIGSTKFLT
    case SIGSTKFLT:
#endif
    case SIGXCPU: case SIGXFSZ: case SIGVTALRM: case SIGPROF: case SIGIO: case SIGSYS:
#ifdef SIGPWR
    case SIGPWR:
#endif
      return true;
    default:
      return sig >= SIGRTMIN && sig <= SIGRTMAX;
  }
}

// What the prompt's signal handler restores. Written only while no handler is installed,
// read by the handler; `g_armed` publishes the rest.
int g_tty_fd = -1;
struct termios g_saved_termios;
std::atomic<bool> g_armed{false};

extern "C" void restore_terminal_and_reraise(int sig) {
  const int saved_errno = errno;
  if (g_armed.load()) ::tcsetattr(g_tty_fd, TCSANOW, &g_saved_termios);
  // SA_RESETHAND has put the default action back; the re-raised signal is delivered as
  // soon as this handler returns and takes the process's default effect.
  ::raise(sig);
  errno = saved_errno;
}

// Echo off for the lifetime of the guard, with the signal handlers that undo it: every
// signal that would end the process with its default action gets a handler that restores
// the terminal and then re-raises the signal with the default action. A signal that the
// process ignores (as under nohup, or by a service manager's choice) stays ignored, and one
// that already has a handler keeps it.
class EchoOff {
 public:
  EchoOff(int fd, const struct termios& saved) : fd_(fd), saved_(saved) {
    g_tty_fd = fd;
    g_saved_termios = saved;
    g_armed.store(true);
    struct sigaction sa {};
    sa.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (!ends_process_by_default(sig)) continue;
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0) continue;
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      if (::sigaction(sig, &sa, &previous_[sig]) == 0) taken_[sig] = true;
    }
  }
  ~EchoOff() {
    ::tcsetattr(fd_, TCSANOW, &saved_);  // a failed restore is ignored
    g_armed.store(false);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (taken_[sig]) ::sigaction(sig, &previous_[sig], nullptr);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  struct termios saved_;
  struct sigaction previous_[NSIG] = {};
  bool taken_[NSIG] = {};
};

Expected<void, core::IoError> write_prompt() {
  core::UniqueFd tty(::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (tty.get() < 0) return unexpected(core::IoError::last_os_error());
  std::string_view left = kPrompt;
  while (!left.empty()) {
    const ssize_t n = ::write(tty.get(), left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(core::IoError::last_os_error());
    if (n == 0) {
      return unexpected(
          core::IoError::with_message(core::IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// After input that ended without a line feed (the terminal showed none), the prompt's
// line is ended here, so that what follows (the error) starts a line of its own. A failed
// write is ignored: the error that follows matters more.
void end_prompt_line() {
  core::UniqueFd tty(::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (tty.get() < 0) return;
  while (::write(tty.get(), "\n", 1) < 0 && errno == EINTR) {
  }
}

// Reads up to and including the first line feed (or to the end of input) into `line`,
// through a buffer of kReadBuffer bytes that is wiped afterwards.
Expected<void, core::IoError> read_tty_line(int fd, Secret& line) {
  char buf[kReadBuffer];
  Expected<void, core::IoError> result;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = unexpected(core::IoError::last_os_error());
      break;
    }
    if (n == 0) break;
    const std::string_view got(buf, static_cast<std::size_t>(n));
    const std::size_t nl = got.find('\n');
    if (nl != std::string_view::npos) {
      line.append(got.substr(0, nl + 1));
      break;
    }
    line.append(got);
  }
  wipe(buf, sizeof buf);
  return result;
}

Expected<Secret, core::IoError> read_from_terminal() {
  if (auto r = write_prompt(); !r) return unexpected(std::move(r).error());

  core::UniqueFd tty(::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (tty.get() < 0) return unexpected(core::IoError::last_os_error());
  struct termios saved {}, changed {};
  if (::tcgetattr(tty.get(), &saved) != 0) return unexpected(core::IoError::last_os_error());
  if (::tcgetattr(tty.get(), &changed) != 0) return unexpected(core::IoError::last_os_error());
  changed.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  changed.c_lflag |= ECHONL;

  Secret line;
  Expected<void, core::IoError> read;
  {
    // The handlers go in before echo goes off, so no moment is left without them.
    EchoOff guard(tty.get(), saved);
    if (::tcsetattr(tty.get(), TCSANOW, &changed) != 0) return unexpected(core::IoError::last_os_error());
    read = read_tty_line(tty.get(), line);
  }
  if (line.view().empty() || line.view().back() != '\n') end_prompt_line();
  if (!read) return unexpected(std::move(read).error());
  auto password = terminal_line_password(line.view());
  if (!password) return unexpected(std::move(password).error());
  return Secret(*password);
}

Expected<Secret, core::IoError> read_from_stdin() {
  Secret line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EBADF) break;  // a closed standard input reads as empty
    if (n < 0) return unexpected(core::IoError::last_os_error());
    if (n == 0) break;
    line.push_back(c);
    wipe(&c, 1);
    if (line.view().back() == '\n') break;
  }
  auto password = piped_line_password(line.view());
  if (!password) return unexpected(std::move(password).error());
  return Secret(*password);
}

}  // namespace

Expected<std::string_view, core::IoError> terminal_line_password(std::string_view line) {
  if (!is_valid_utf8(line)) return unexpected(core::invalid_utf8_error());
  if (line.empty() || line.back() != '\n') {
    return unexpected(core::IoError::simple(core::IoErrorKind::UnexpectedEof));
  }
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (const std::size_t kill = line.rfind('\x15'); kill != std::string_view::npos) line.remove_prefix(kill + 1);
  return line;
}

Expected<std::string_view, core::IoError> piped_line_password(std::string_view line) {
  if (!is_valid_utf8(line)) return unexpected(core::invalid_utf8_error());
  return trim_unicode_whitespace(line);
}

Expected<Secret, core::IoError> read_password() {
  if (::isatty(STDIN_FILENO)) return read_from_terminal();
  return read_from_stdin();
}

}  // namespace narvo::node
