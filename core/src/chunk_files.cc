#include "core/src/chunk_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace narvo::core {

namespace {

// Closes the descriptor on every path out of `read`.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::filesystem::path ChunkFiles::path_of(const ChunkId& id) const {
  const std::string hex = to_hex(id);
  return dir_ / hex.substr(0, 2) / hex;
}

Expected<std::optional<std::vector<std::uint8_t>>, CoreError> ChunkFiles::read(const ChunkId& id,
                                                                                   std::size_t max_size) const {
  const std::filesystem::path path = path_of(id);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unexpected(CoreError::chunk_not_found(to_hex(id)));

  // Non-blocking, so that a FIFO standing in for a chunk cannot hold the reader.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return unexpected(CoreError::io(IoError::last_os_error()));
  if (::fstat(f.fd, &st) != 0) return unexpected(CoreError::io(IoError::last_os_error()));
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_size) {
    return std::optional<std::vector<std::uint8_t>>{};
  }

  std::vector<std::uint8_t> data;
  if (S_ISREG(st.st_mode)) data.reserve(static_cast<std::size_t>(st.st_size));
  // One byte past the bound tells a file that grew past it.
  const std::size_t cap = max_size == SIZE_MAX ? max_size : max_size + 1;
  std::uint8_t buf[65536];
  while (data.size() < cap) {
    const std::size_t want = std::min(sizeof buf, cap - data.size());
    const ssize_t n = ::read(f.fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(CoreError::io(IoError::last_os_error()));
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  if (data.size() > max_size) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>(std::move(data));
}

}  // namespace narvo::core
