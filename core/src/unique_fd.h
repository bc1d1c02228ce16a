// UniqueFd: the one owner of a file descriptor, closed when it goes (or by close(), for a
// caller that must see the close fail, as a write that only reports its error there).
#pragma once

#include <unistd.h>

namespace narvo::core {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now: 0, or -1 with errno set. The descriptor is gone either way.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

}  // namespace narvo::core
