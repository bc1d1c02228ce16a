// Secret: bytes of a password that grow as they are read, held in core's SecretBytes: locked
// against swapping while they live (best effort) and overwritten with zeros whenever they are
// released: on destruction, on clear(), and when growing moves the bytes to a larger buffer.
// Nothing of a Secret is ever copied into storage it does not own; take the view only for as
// long as the Secret lives. Move-only (a moved-from Secret is empty). Not thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/src/secret_bytes.h"

namespace narvo::node {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes) { append(bytes); }
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  void append(std::string_view bytes);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  void clear();  // wipes, keeps the allocation

  std::string_view view() const { return {reinterpret_cast<const char*>(buf_.data()), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  core::SecretBytes buf_;  // the whole allocation: its size is the capacity
  std::size_t size_ = 0;   // bytes of buf_ in use
};

// Overwrites `n` bytes at `p` with zeros in a way the compiler does not drop.
void wipe(void* p, std::size_t n);

}  // namespace narvo::node
