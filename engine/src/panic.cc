/*
 * Builds a single panic report from the calling thread's name, the call's source location and the
 * message, writes it to standard error, then aborts the process.
 */
#include "engine/src/panic.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vosk {

void panic_at(const SourceLocation& where, std::string_view message) noexcept {
  char name[64] = {};
  // A thread whose name cannot be read, or is empty, is reported as <unnamed>.
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    std::snprintf(name, sizeof name, "<unnamed>");
  }
  // One buffer, one write: reports of two panicking threads do not interleave.
  std::string report;
  try {
    report = fmt::format("thread '{}' panicked at {}:{}:\n{}\n", name, where.file, where.line,
                         message);
  } catch (...) {
    report = "thread panicked (report could not be formatted)\n";
  }
  std::size_t done = 0;
  while (done < report.size()) {
    ssize_t n = ::write(STDERR_FILENO, report.data() + done, report.size() - done);
    // A failed or zero-byte write stops retrying; the process aborts either way.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::abort();
}

}  // namespace vosk
