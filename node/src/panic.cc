/*
 * Implements the process's panic. panic formats the source location and hands it to
 * report_and_abort, which writes one report to standard error and aborts. Once
 * install_terminate_handler has run, on_terminate sends uncaught exceptions down the same path.
 * The report names the thread by its name_thread_for_panics name, else by the OS thread name, else
 * "<unnamed>".
 */
#include "node/src/panic.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>

namespace narvo::node {

namespace {

// Set by the first panic; a second one (from the report itself, or another thread at the
// same moment) aborts without writing, so the first report stays whole.
std::atomic<bool> g_panicking{false};

void write_stderr(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    // EINTR retries; a zero-length write or another error stops writing, and the abort follows
    // regardless.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void report_and_abort(std::string_view location, std::string_view message) {
  // exchange returns the previous value, so only the first caller writes its report.
  if (!g_panicking.exchange(true)) {
    write_stderr(panic_report(current_thread_name(), location, message));
  }
  std::abort();
}

[[noreturn]] void on_terminate() {
  std::string message = "terminate called without an active exception";
  // Null when std::terminate was called directly; otherwise it holds the exception being handled,
  // whose what() text goes into the report.
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = fmt::format("uncaught exception: {}", ex.what());
    } catch (...) {
      message = "uncaught exception of a type that is not a std::exception";
    }
  }
  report_and_abort("<unknown location>", message);
}

}  // namespace

std::string panic_report(std::string_view thread_name, std::string_view location, std::string_view message) {
  return fmt::format("thread '{}' panicked at {}:\n{}\n", thread_name, location, message);
}

namespace {
// Only the pointer is kept, so the name given to name_thread_for_panics must stay alive for as
// long as the thread may panic.
thread_local const char* t_panic_name = nullptr;
}  // namespace

void name_thread_for_panics(const char* name) { t_panic_name = name; }

std::string current_thread_name() {
  if (t_panic_name != nullptr) return t_panic_name;
  char name[64] = {};
  // A failed lookup or an empty OS name both give "<unnamed>".
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  return name;
}

void set_current_thread_name(const char* name) {
  // Linux thread names hold at most 15 bytes plus the terminator, so a 20-byte name keeps its
  // first 15.
  char buf[16] = {};
  std::string_view n(name);
  n = n.substr(0, sizeof buf - 1);
  n.copy(buf, n.size());
  ::pthread_setname_np(::pthread_self(), buf);
}

// The location reads "file:line:column", as placed after "panicked at" in the report.
void panic(std::string_view message, std::source_location where) {
  report_and_abort(fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column()), message);
}

void install_terminate_handler() { std::set_terminate(on_terminate); }

}  // namespace narvo::node
