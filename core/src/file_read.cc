#include "core/src/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "engine/src/sys_limits.h"

namespace narvo::core {

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

vosk::Expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return vosk::unexpected(IoError::last_os_error());
  const auto too_large = [fd] {
    ::close(fd);
    return vosk::unexpected(IoError::with_message(IoErrorKind::OutOfMemory, "file too large to read into memory"));
  };
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && !vosk::fits_in_memory(static_cast<std::uint64_t>(st.st_size))) {
    return too_large();
  }
  std::string out;
  try {
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        const IoError e = IoError::last_os_error();
        ::close(fd);
        return vosk::unexpected(e);
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return too_large();
  } catch (const std::length_error&) {
    return too_large();
  }
  ::close(fd);
  return out;
}

}  // namespace narvo::core
