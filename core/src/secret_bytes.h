// SecretBytes: a fixed-size buffer for key material and passwords. Its memory is locked
// against swapping while it lives (best effort: a failed lock is ignored) and overwritten
// with zeros over the whole allocation before it is released. Move-only; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace narvo::core {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  // A copy of `bytes`; the caller still wipes its own buffer.
  static SecretBytes copy_of(std::span<const std::uint8_t> bytes);
  static SecretBytes copy_of(std::string_view text);
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  // The first `n` bytes stay; the rest is wiped (the allocation keeps its size).
  void truncate(std::size_t n);

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Wipes what a finished computation on secrets leaves behind outside its own buffers: the
// `stack_bytes` of stack below the caller's frame (where the frames of the functions it
// called lay, with their locals and the registers they spilled) and the processor's vector
// registers (which the cipher and the copying routines leave holding key bytes, and which a
// signal frame or a core dump would write out). Call it after the functions that handled the
// secret have returned, from the frame that called them.
void wipe_stack_and_vector_registers(std::size_t stack_bytes);

}  // namespace narvo::core
