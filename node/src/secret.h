// Secret: bytes of a password, kept in memory that is overwritten with zeros whenever it
// is released: on destruction, on clear(), and when growing moves the bytes to a larger
// allocation. Nothing of a Secret is ever copied into storage it does not own; take the
// view only for as long as the Secret lives. Move-only. Not thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace narvo::node {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes) { append(bytes); }
  ~Secret() { release(); }
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  void append(std::string_view bytes);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  void clear();  // wipes, keeps the allocation

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Overwrites `n` bytes at `p` with zeros in a way the compiler does not drop.
void wipe(void* p, std::size_t n);

}  // namespace narvo::node
