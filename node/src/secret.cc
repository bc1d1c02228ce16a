#include "node/src/secret.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace narvo::node {

void wipe(void* p, std::size_t n) {
  if (p != nullptr && n > 0) sodium_memzero(p, n);
}

Secret::Secret(Secret&& other) noexcept : buf_(std::move(other.buf_)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    buf_ = std::move(other.buf_);  // the bytes held so far are wiped as they are released
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Secret::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > buf_.size()) {
    const std::size_t cap = std::max({std::size_t{64}, buf_.size() * 2, size_ + bytes.size()});
    core::SecretBytes grown(cap);
    if (size_ > 0) std::memcpy(grown.data(), buf_.data(), size_);
    buf_ = std::move(grown);  // the old buffer is wiped as it is released
  }
  std::memcpy(buf_.data() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void Secret::clear() {
  wipe(buf_.data(), buf_.size());
  size_ = 0;
}

}  // namespace narvo::node
