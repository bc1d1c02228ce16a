#include "node/src/secret.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace narvo::node {

void wipe(void* p, std::size_t n) {
  if (p != nullptr && n > 0) sodium_memzero(p, n);
}

Secret::Secret(Secret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void Secret::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_) {
    const std::size_t cap = std::max({std::size_t{64}, capacity_ * 2, size_ + bytes.size()});
    char* grown = new char[cap];
    if (size_ > 0) std::memcpy(grown, data_, size_);
    wipe(data_, capacity_);
    delete[] data_;
    data_ = grown;
    capacity_ = cap;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void Secret::clear() {
  wipe(data_, capacity_);
  size_ = 0;
}

void Secret::release() {
  wipe(data_, capacity_);
  delete[] data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace narvo::node
