#include "core/src/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/src/unique_fd.h"

namespace narvo::core {

namespace {


IoError not_regular(std::string_view what) {
  return IoError::with_message(IoErrorKind::InvalidInput, fmt::format("{}, not a regular file", what));
}

IoError symbolic_link() { return IoError::with_message(IoErrorKind::InvalidInput, "a symbolic link, not followed"); }

IoError too_large(std::size_t max_bytes) {
  return IoError::with_message(IoErrorKind::FileTooLarge,
                               fmt::format("file too large (more than {})", size_text(max_bytes)));
}

}  // namespace

std::optional<IoError> not_regular_file_error(unsigned mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return IoError::from_os(EISDIR);
  if (S_ISFIFO(mode)) return not_regular("a FIFO");
  if (S_ISCHR(mode)) return not_regular("a character device");
  if (S_ISBLK(mode)) return not_regular("a block device");
  if (S_ISSOCK(mode)) return not_regular("a socket");
  if (S_ISLNK(mode)) return symbolic_link();
  return IoError::with_message(IoErrorKind::InvalidInput, "not a regular file");
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string size_text(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

Expected<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                       Links links) {
  // What stands at the path is known before it is opened: opening a device may already do
  // something, and opening a FIFO for reading waits for a writer.
  struct stat st {};
  const int found = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (found != 0) return unexpected(IoError::last_os_error());
  if (auto refused = not_regular_file_error(st.st_mode)) return unexpected(*refused);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return unexpected(too_large(max_bytes));

  // The same checks on what was opened, which another process may have put in the path's
  // place meanwhile; O_NONBLOCK keeps such a FIFO from holding the open.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  int raw;
  do {
    raw = ::open(path.c_str(), flags);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ELOOP && links == Links::Refuse) return unexpected(symbolic_link());
    return unexpected(IoError::last_os_error());
  }
  const UniqueFd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return unexpected(IoError::last_os_error());
  if (auto refused = not_regular_file_error(st.st_mode)) return unexpected(*refused);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return unexpected(too_large(max_bytes));

  // One byte past the bound tells a file that grew (or a /proc file, sized 0) from one that fits.
  std::string out(max_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(IoError::last_os_error());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return unexpected(too_large(max_bytes));
  out.resize(got);
  return out;
}

}  // namespace narvo::core
