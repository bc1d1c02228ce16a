/*
 * Manages SecretBytes' memory. The constructor allocates a zero-filled buffer and locks it with
 * sodium_mlock, ignoring a failed lock. Moves hand over the pointer, size and capacity and leave
 * the source empty. release() is the only path that frees the buffer; the destructor and move
 * assignment both reach it, and it zeroes the whole capacity before unlocking and deleting.
 * wipe_stack_and_vector_registers clears the stack below the caller and then the vector registers,
 * but only on x86-64 does the second step do anything.
 */
#include "core/src/secret_bytes.h"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace narvo::core {

// A size of 0 allocates nothing and leaves data_ null, so release() returns at once. The ()
// value-initializes every byte to zero, so a buffer not yet filled never holds old heap contents.
SecretBytes::SecretBytes(std::size_t size) : size_(size), capacity_(size) {
  if (capacity_ == 0) return;
  data_ = new std::uint8_t[capacity_]();
  (void)sodium_mlock(data_, capacity_);
}

SecretBytes SecretBytes::copy_of(std::span<const std::uint8_t> bytes) {
  SecretBytes s(bytes.size());
  // The copy is skipped when bytes is empty, because data_ is then null and no allocation exists
  // to write into.
  if (!bytes.empty()) std::memcpy(s.data_, bytes.data(), bytes.size());
  return s;
}

SecretBytes SecretBytes::copy_of(std::string_view text) {
  // The characters are reinterpreted as bytes; no terminating zero is copied, so the size equals
  // text.size().
  return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SecretBytes::~SecretBytes() { release(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this guard, a self-move would free the buffer in release() and then take the
  // already-null pointer back from itself.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretBytes::truncate(std::size_t n) {
  // Only shrinking does anything. For example, with size 32, truncate(16) zeroes bytes 16..31 and
  // sets size 16. Capacity stays 32, so release() still wipes and unlocks all 32 bytes.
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
  // Resetting the fields lets a later release(), from the destructor after a move-assign, see null
  // and do nothing.
  size_ = capacity_ = 0;
}

namespace {

// Every vector register the System V ABI treats as clobbered by a call; clearing them cannot
// disturb the caller.
void clear_vector_registers() {
#if defined(__x86_64__)
// The clobber list tells the compiler that these registers and memory change, so it keeps no live
// values in them across the asm.
#define NARVO_VECTOR_CLOBBERS                                                                                    \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", \
      "xmm14", "xmm15", "memory"
  // This is chosen at run time. vzeroall reaches only registers 0 to 15, so on AVX-512 the
  // registers zmm16 to zmm31 are zeroed one by one with vpxord.
  if (__builtin_cpu_supports("avx512f")) {
    asm volatile(
        "vzeroall\n"
        "vpxord %%zmm16, %%zmm16, %%zmm16\n vpxord %%zmm17, %%zmm17, %%zmm17\n"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n vpxord %%zmm19, %%zmm19, %%zmm19\n"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n vpxord %%zmm21, %%zmm21, %%zmm21\n"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n vpxord %%zmm23, %%zmm23, %%zmm23\n"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n vpxord %%zmm25, %%zmm25, %%zmm25\n"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n vpxord %%zmm27, %%zmm27, %%zmm27\n"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n vpxord %%zmm29, %%zmm29, %%zmm29\n"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n vpxord %%zmm31, %%zmm31, %%zmm31\n"
        "vzeroupper\n" ::
            : NARVO_VECTOR_CLOBBERS);
  } else if (__builtin_cpu_supports("avx")) {
    // In 64-bit mode, vzeroall zeroes all sixteen ymm registers, including their xmm halves.
    asm volatile("vzeroall" ::: NARVO_VECTOR_CLOBBERS);
  } else {
    // Without AVX, each of the sixteen xmm registers is zeroed by xoring it with itself.
    asm volatile(
        "pxor %%xmm0, %%xmm0\n pxor %%xmm1, %%xmm1\n pxor %%xmm2, %%xmm2\n pxor %%xmm3, %%xmm3\n"
        "pxor %%xmm4, %%xmm4\n pxor %%xmm5, %%xmm5\n pxor %%xmm6, %%xmm6\n pxor %%xmm7, %%xmm7\n"
        "pxor %%xmm8, %%xmm8\n pxor %%xmm9, %%xmm9\n pxor %%xmm10, %%xmm10\n pxor %%xmm11, %%xmm11\n"
        "pxor %%xmm12, %%xmm12\n pxor %%xmm13, %%xmm13\n pxor %%xmm14, %%xmm14\n pxor %%xmm15, %%xmm15\n" ::
            : NARVO_VECTOR_CLOBBERS);
  }
#undef NARVO_VECTOR_CLOBBERS
#endif
}

}  // namespace

void wipe_stack_and_vector_registers(std::size_t stack_bytes) {
  // The stack is wiped first. On targets other than x86-64, clear_vector_registers is empty, so
  // this call wipes only the stack.
  sodium_stackzero(stack_bytes);
  clear_vector_registers();
}

}  // namespace narvo::core
