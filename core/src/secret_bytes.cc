#include "core/src/secret_bytes.h"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace narvo::core {

SecretBytes::SecretBytes(std::size_t size) : size_(size), capacity_(size) {
  if (capacity_ == 0) return;
  data_ = new std::uint8_t[capacity_]();
  (void)sodium_mlock(data_, capacity_);
}

SecretBytes SecretBytes::copy_of(std::span<const std::uint8_t> bytes) {
  SecretBytes s(bytes.size());
  if (!bytes.empty()) std::memcpy(s.data_, bytes.data(), bytes.size());
  return s;
}

SecretBytes SecretBytes::copy_of(std::string_view text) {
  return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SecretBytes::~SecretBytes() { release(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretBytes::truncate(std::size_t n) {
  if (n >= size_) return;
  sodium_memzero(data_ + n, size_ - n);
  size_ = n;
}

void SecretBytes::release() noexcept {
  if (data_ == nullptr) return;
  // sodium_munlock wipes the memory before unlocking it; wipe again in case locking had
  // failed and munlock does nothing useful.
  sodium_memzero(data_, capacity_);
  (void)sodium_munlock(data_, capacity_);
  delete[] data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace narvo::core
