// Test support for every package: a sparse file of a chosen length that begins with given
// bytes and holds no data blocks beyond them (so a huge file costs no disk space).
// Header-only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace narvo::test {

// True when the file could be made.
inline bool make_sparse_file(const std::filesystem::path& path, std::uint64_t length, std::string_view head = {}) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
  if (ok && !head.empty()) ok = ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size());
  ::close(fd);
  return ok;
}

}  // namespace narvo::test
