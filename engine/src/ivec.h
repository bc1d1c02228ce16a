// IVec: the engine's immutable byte string for keys, values and tree names.
//
// Three forms. `Inline` keeps up to 22 bytes inside the object (no allocation); `Remote`
// denotes a whole shared byte buffer (an ArcBytes); `Subslice` denotes `len` bytes from
// `offset` of such a buffer. Building from bytes gives Inline for at most 22 bytes and
// Remote over a fresh buffer otherwise. Copying an Inline copies it; copying a Remote or a
// Subslice adds one reference to the buffer, never copies the bytes.
//
// Equality and order look at the bytes only, never at the form: lexicographic over
// unsigned bytes, a proper prefix ordering first, the empty string smallest.
//
// Formatting (`{}` or `{:?}`) gives the Debug form, the bytes as decimal numbers in
// brackets: [1, 2, 3]; `{:#?}` gives one byte per line with a trailing comma.
//
// Threads: an IVec is a value; copies move freely between threads (only the buffer's count
// is shared).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/src/arc.h"
#include "engine/src/debug_format.h"

namespace vosk {

using Bytes = std::span<const std::uint8_t>;

// Byte order of keys: unsigned lexicographic, the shorter of two equal prefixes first.
inline std::strong_ordering compare_bytes(Bytes a, Bytes b) noexcept {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n != 0) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}
inline bool bytes_equal(Bytes a, Bytes b) noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}
inline Bytes as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Copies len (<= 24) bytes from src to dst with at most two fixed-size moves chosen by
// len; reads and writes exactly the len bytes at each side (no libc call for the short
// strings that dominate keys and index separators).
inline void copy_short(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) noexcept {
  if (len >= 8) {
    std::uint64_t tail;
    std::memcpy(&tail, src + len - 8, 8);
    if (len > 16) {
      std::uint8_t head[16];
      std::memcpy(head, src, 16);
      std::memcpy(dst, head, 16);
    } else {
      std::uint64_t head;
      std::memcpy(&head, src, 8);
      std::memcpy(dst, &head, 8);
    }
    std::memcpy(dst + len - 8, &tail, 8);
  } else if (len >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + len - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + len - 4, &tail, 4);
  } else if (len != 0) {
    std::uint8_t a = src[0], b = src[len >> 1], c = src[len - 1];
    dst[0] = a;
    dst[len >> 1] = b;
    dst[len - 1] = c;
  }
}

class IVec {
 public:
  // Tag of the decoders' constructor from padded input (see below).
  struct InlinePadded {};
  static constexpr InlinePadded kInlinePadded{};

  static constexpr std::size_t kInlineCapacity = 22;
  enum class Form : std::uint8_t { Inline, Remote, Subslice };

  IVec() noexcept : form_(Form::Inline) { new (&inl_) InlineRep{}; }
  IVec(Bytes bytes) {  // NOLINT: bytes convert to an IVec implicitly
    if (bytes.size() <= kInlineCapacity) {
      form_ = Form::Inline;
      new (&inl_) InlineRep{};
      inl_.len = static_cast<std::uint8_t>(bytes.size());
      copy_short(inl_.bytes, bytes.data(), bytes.size());
    } else {
      form_ = Form::Remote;
      new (&sh_) SharedRep{ArcBytes::copy_from_slice(bytes), 0, bytes.size()};
    }
  }
  IVec(std::string_view s) : IVec(as_bytes(s)) {}  // NOLINT
  IVec(const std::string& s) : IVec(std::string_view(s)) {}  // NOLINT
  // A C string up to its first zero byte (use the string_view or Bytes forms for keys that
  // hold zero bytes).
  IVec(const char* s) : IVec(std::string_view(s)) {}  // NOLINT

  IVec(const IVec& o) noexcept : form_(o.form_) {
    if (form_ == Form::Inline) {
      new (&inl_) InlineRep(o.inl_);
    } else {
      new (&sh_) SharedRep(o.sh_);
    }
  }
  // The source is left empty.
  IVec(IVec&& o) noexcept : form_(Form::Inline) {
    construct_from(std::move(o));
    o.destroy();
  }
  IVec& operator=(const IVec& o) noexcept {
    if (this != &o) {
      IVec tmp(o);
      destroy();
      construct_from(std::move(tmp));
    }
    return *this;
  }
  IVec& operator=(IVec&& o) noexcept {
    if (this != &o) {
      destroy();
      construct_from(std::move(o));
      o.destroy();
    }
    return *this;
  }
  ~IVec() { destroy(); }

  void swap(IVec& o) noexcept {
    IVec tmp(std::move(o));
    o = std::move(*this);
    *this = std::move(tmp);
  }

  // The Inline of the first `len` (<= 22) bytes at `src`, where all 22 bytes at `src` may
  // be read; the same string as IVec(Bytes(src, len)), built with fixed-size moves only.
  IVec(InlinePadded, const std::uint8_t* src, std::size_t len) noexcept : form_(Form::Inline) {
    new (&inl_) InlineRep;
    assign_inline_padded(src, len);
  }
  // Makes this string (which must be Inline, as a fresh IVec is) the Inline of the first
  // `len` (<= 22) bytes at `src`, where all 22 bytes at `src` may be read. Fixed-size moves
  // only, written in place; used by decoders on the hot path.
  void assign_inline_padded(const std::uint8_t* src, std::size_t len) noexcept {
    static_assert(kInlineCapacity == 22);
    static_assert(std::endian::native == std::endian::little);
    // Three overlapping 8-byte words cover bytes 0..22; each keeps only the bytes below
    // `len` (little-endian: byte i of a word is bits 8i..8i+7).
    // Masks by the number of kept bytes 0..8, looked up without branches.
    static constexpr std::uint64_t kKeep[9] = {
        0, 0xff, 0xffff, 0xffffff, 0xffffffff, 0xffffffffff, 0xffffffffffff, 0xffffffffffffff,
        ~std::uint64_t{0}};
    auto keep = [len](std::size_t off) -> std::uint64_t {
      std::size_t k = len > off ? len - off : 0;
      return kKeep[k < 8 ? k : 8];
    };
    std::uint64_t a, b, c;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + 8, 8);
    std::memcpy(&c, src + 14, 8);
    a &= keep(0);
    b &= keep(8);
    c &= keep(14);
    inl_.len = static_cast<std::uint8_t>(len);
    std::memcpy(inl_.bytes, &a, 8);
    std::memcpy(inl_.bytes + 8, &b, 8);
    std::memcpy(inl_.bytes + 14, &c, 8);
  }
  // The bytes of `a` followed by those of `b`, by the same rule as building from bytes.
  static IVec concat(Bytes a, Bytes b);
  // A Remote over an existing buffer (the whole buffer).
  static IVec remote(ArcBytes buf) noexcept;
  // A Subslice of a buffer. offset + len must lie within the buffer; a violation panics on
  // the first access.
  static IVec subslice(ArcBytes buf, std::uint64_t offset, std::uint64_t len) noexcept;
  // A Subslice of `buf` that adopts one of the holders added ahead by `buf.add_holders`
  // (see ArcBytes): the count is not changed here; dropping the result drops that holder.
  static IVec subslice_adopted(const ArcBytes& buf, std::uint64_t offset, std::uint64_t len) noexcept {
    IVec v;
    v.form_ = Form::Subslice;
    new (&v.sh_) SharedRep{buf.adopt(), offset, len};
    return v;
  }
  // `len` bytes from `offset` of this string without copying a shared buffer (an Inline is
  // copied, a short range of a shared buffer stays shared). Panics when out of range.
  IVec slice(std::size_t offset, std::size_t len) const;

  Form form() const noexcept { return form_; }
  // The shared buffer of a Remote or a Subslice (what this string keeps alive); null for an
  // Inline.
  const ArcBytes* shared_buffer() const noexcept { return form_ == Form::Inline ? nullptr : &sh_.buf; }
  bool is_inline() const noexcept { return form_ == Form::Inline; }
  // The inline storage, all 22 bytes of it (bytes past size() are zero); only for an
  // Inline string. Lets writers copy short strings with one fixed-size move.
  const std::uint8_t* inline_storage() const noexcept { return inl_.bytes; }

  const std::uint8_t* data() const noexcept {
    if (form_ == Form::Inline) return inl_.bytes;
    check_range();
    return sh_.buf.data() + sh_.offset;
  }
  std::size_t size() const noexcept {
    return form_ == Form::Inline ? inl_.len : static_cast<std::size_t>(sh_.len);
  }
  bool empty() const noexcept { return size() == 0; }
  Bytes bytes() const noexcept { return {data(), size()}; }
  operator Bytes() const noexcept { return bytes(); }  // NOLINT
  std::string_view as_string_view() const noexcept {
    return {reinterpret_cast<const char*>(data()), size()};
  }
  std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }
  const std::uint8_t* begin() const noexcept { return data(); }
  const std::uint8_t* end() const noexcept { return data() + size(); }

  friend bool operator==(const IVec& a, const IVec& b) noexcept {
    return bytes_equal(a.bytes(), b.bytes());
  }
  friend std::strong_ordering operator<=>(const IVec& a, const IVec& b) noexcept {
    return compare_bytes(a.bytes(), b.bytes());
  }

 private:
  // Made zeroed (InlineRep{}) everywhere except the padded constructor, which writes every
  // byte itself.
  struct InlineRep {
    std::uint8_t len;
    std::uint8_t bytes[kInlineCapacity];
  };
  struct SharedRep {
    ArcBytes buf;
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
  };

  // Panics unless offset + len lies within the buffer; the check is inline, the panic not.
  void check_range() const noexcept {
    if (sh_.offset > sh_.buf.size() || sh_.len > sh_.buf.size() - sh_.offset) [[unlikely]] {
      range_panic();
    }
  }
  [[noreturn]] void range_panic() const noexcept;
  void destroy() noexcept {
    if (form_ != Form::Inline) sh_.~SharedRep();
    form_ = Form::Inline;
    new (&inl_) InlineRep{};
  }
  // Requires *this to hold an Inline with nothing to release; `o` keeps a shell that
  // destroy() clears.
  void construct_from(IVec&& o) noexcept {
    form_ = o.form_;
    if (form_ == Form::Inline) {
      new (&inl_) InlineRep(o.inl_);
    } else {
      new (&sh_) SharedRep(std::move(o.sh_));
    }
  }

  union {
    InlineRep inl_;
    SharedRep sh_;
  };
  Form form_;
};

inline void swap(IVec& a, IVec& b) noexcept { a.swap(b); }

// The Debug form of a byte slice, as an IVec prints: [1, 2, 3]; pretty: one per line.
std::string debug_bytes(Bytes bytes, bool pretty = false);

}  // namespace vosk

// `{}` / `{:?}`: the Debug form; `{:#}` / `{:#?}`: the pretty form.
template <>
struct fmt::formatter<vosk::IVec> : vosk::detail::DebugFormatter {
  template <class Ctx>
  auto format(const vosk::IVec& v, Ctx& ctx) const {
    auto s = vosk::debug_bytes(v.bytes(), pretty);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
