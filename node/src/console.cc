/*
 * Writes each whole text to standard output or standard error, calling write again until every
 * byte is out.
 */
#include "node/src/console.h"

#include <unistd.h>

#include <cerrno>

namespace narvo::node {

namespace {

void write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A zero return, or any error other than EINTR, drops the rest of the text.
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void print_out(std::string_view text) { write_all(STDOUT_FILENO, text); }
void print_err(std::string_view text) { write_all(STDERR_FILENO, text); }

}  // namespace narvo::node
