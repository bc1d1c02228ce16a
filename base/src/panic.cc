/*
 * Ends the process with one report on standard error after a panic or an uncaught exception.
 * begin() claims the reporting role with a compare-exchange on the kernel thread id. The thread
 * that wins formats its message into g_message and its report into g_report, writes the report
 * with raw write calls and aborts. A thread that loses waits forever, and the winner panicking a
 * second time aborts at once with a note. current_thread_name chooses the name the report shows.
 */
#include "base/src/panic.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace narvo {

namespace {

// The thread id of the thread that is writing the report; 0 until the first panic.
std::atomic<long> g_reporter{0};

// Used only by the reporting thread, so a panic needs no memory of its own.
constexpr std::size_t kMessageSize = 16 * 1024;
// The 512 extra bytes hold what surrounds the message: "thread '", the name, "' panicked at ", the
// path and the two numbers.
constexpr std::size_t kReportSize = kMessageSize + 512;
char g_message[kMessageSize];
char g_report[kReportSize];

// t_panic_name is set by name_thread_for_panics and wins over the kernel name. t_kernel_name has
// 16 bytes, which fits the kernel's 15-byte name plus its terminator.
thread_local const char* t_panic_name = nullptr;
thread_local char t_kernel_name[16];

// The kernel thread id, not a pthread_t. For the initial thread it equals the process id, which
// current_thread_name relies on.
long thread_id() noexcept { return ::syscall(SYS_gettid); }

// Loops over partial writes and retries on EINTR. Any other error, or a write of zero bytes, drops
// the rest of the report.
void write_stderr(const char* p, std::size_t left) noexcept {
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Appends to a fixed buffer, cutting what does not fit.
class Appender {
 public:
  explicit Appender(std::span<char> out) noexcept : out_(out) {}
  void text(std::string_view s) noexcept {
    // len_ never exceeds out_.size(), so any surplus of s is dropped without notice.
    const std::size_t n = std::min(s.size(), out_.size() - len_);
    if (n > 0) std::memcpy(out_.data() + len_, s.data(), n);
    len_ += n;
  }
  // Digits are gathered least significant first and emitted in reverse: 305 gives '5','0','3' and
  // then "305". The do-while makes 0 print as "0", and ten digits hold the largest uint32,
  // 4294967295.
  void number(std::uint32_t v) noexcept {
    char digits[10];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) text(std::string_view(&digits[--n], 1));
  }
  std::size_t size() const noexcept { return len_; }

 private:
  std::span<char> out_;
  std::size_t len_ = 0;
};

// A source file by its path in the repository: the build names it by an absolute path or by
// one relative to the build directory.
std::string_view repository_path(std::string_view file) noexcept {
#ifdef NARVO_SOURCE_PREFIX
  if (file.starts_with(NARVO_SOURCE_PREFIX)) return file.substr(std::string_view(NARVO_SOURCE_PREFIX).size());
#endif
  while (file.starts_with("../")) file.remove_prefix(3);
  if (file.starts_with("./")) file.remove_prefix(2);
  return file;
}

[[noreturn]] void on_terminate() noexcept {
  panic_detail::begin();
  const std::span<char> buf = panic_detail::message_buffer();
  std::string_view message = "terminate called without an active exception";
  // With no active exception, current_exception is null and the default message stays.
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      Appender a(buf);
      a.text("uncaught exception: ");
      a.text(ex.what());
      // The message points into g_message, which only this thread uses once begin() has returned.
      message = std::string_view(buf.data(), a.size());
    } catch (...) {
      message = "uncaught exception of a type that is not a std::exception";
    }
  }
  // A line of 0 makes format_panic_report show the file text alone, with no numbers.
  panic_detail::finish(SourceLocation{"<unknown location>", 0, 0, ""}, message);
}

}  // namespace

namespace panic_detail {

void begin() noexcept {
  const long me = thread_id();
  long expected = 0;
  // The first caller swaps 0 for its own id and returns. Any later caller finds the reporter's id
  // in expected.
  if (g_reporter.compare_exchange_strong(expected, me)) return;
  if (expected == me) {
    static constexpr std::string_view kNote = "thread panicked while processing panic. aborting.\n";
    write_stderr(kNote.data(), kNote.size());
    std::abort();
  }
  // Another thread is writing its report and is about to end the process.
  for (;;) ::pause();
}

std::span<char> message_buffer() noexcept { return std::span<char>(g_message, kMessageSize); }

void finish(const SourceLocation& where, std::string_view message) noexcept {
  const std::size_t n = format_panic_report(std::span<char>(g_report, kReportSize), current_thread_name(), where,
                                            message);
  write_stderr(g_report, n);
  std::abort();
}

}  // namespace panic_detail

void panic_at(const SourceLocation& where, std::string_view message) noexcept {
  panic_detail::begin();
  panic_detail::finish(where, message);
}

std::size_t format_panic_report(std::span<char> out, std::string_view thread_name, const SourceLocation& where,
                                std::string_view message) noexcept {
  // One byte is held back so the line feed still fits after a cut. With room 20, 19 bytes of text
  // are kept and then '\n' is added.
  Appender a(out.size() > 0 ? out.first(out.size() - 1) : out);  // room for the closing line feed
  a.text("thread '");
  a.text(thread_name);
  a.text("' panicked at ");
  a.text(repository_path(where.file));
  if (where.line != 0) {
    a.text(":");
    a.number(where.line);
    a.text(":");
    a.number(where.column);
  }
  a.text(":\n");
  a.text(message);
  std::size_t n = a.size();
  // This fails only for an empty out, which gets nothing.
  if (n < out.size()) out[n++] = '\n';
  return n;
}

std::string_view current_thread_name() noexcept {
  if (t_panic_name != nullptr) return t_panic_name;
  if (thread_id() == ::getpid()) return "main";
  // If the lookup fails or the name is empty, the thread is shown as "<unnamed>". Otherwise the
  // view points into this thread's own buffer and is rewritten by its next call.
  if (::pthread_getname_np(::pthread_self(), t_kernel_name, sizeof t_kernel_name) != 0 ||
      t_kernel_name[0] == '\0') {
    return "<unnamed>";
  }
  return t_kernel_name;
}

void set_current_thread_name(std::string_view name) noexcept {
  // The buffer is zeroed and the name cut to 15 bytes, so it always ends in a terminator and fits
  // the kernel's limit.
  char buf[16] = {};
  name = name.substr(0, sizeof buf - 1);
  name.copy(buf, name.size());
  ::pthread_setname_np(::pthread_self(), buf);
}

void name_thread_for_panics(const char* name) noexcept { t_panic_name = name; }

// Replaces the handler for the whole process, not just the calling thread.
void install_terminate_handler() noexcept { std::set_terminate(on_terminate); }

}  // namespace narvo
