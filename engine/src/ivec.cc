/*
 * Builds IVecs from two parts or over an existing shared buffer, choosing Inline only when the
 * bytes fit in 22, and renders byte strings in their Debug form; slicing keeps a shared buffer
 * shared instead of copying it.
 */
#include "engine/src/ivec.h"

#include "base/src/panic.h"

namespace vosk {

using narvo::panic;

IVec IVec::concat(Bytes a, Bytes b) {
  std::size_t total = a.size() + b.size();
  // Past 22 bytes both parts go into one fresh buffer as a Remote: 10 + 13 = 23 bytes is Remote,
  // 10 + 12 = 22 stays Inline.
  if (total > kInlineCapacity) return remote(ArcBytes::copy_from_parts(a, b));
  IVec v;
  v.inl_.len = static_cast<std::uint8_t>(total);
  if (!a.empty()) std::memcpy(v.inl_.bytes, a.data(), a.size());
  if (!b.empty()) std::memcpy(v.inl_.bytes + a.size(), b.data(), b.size());
  return v;
}

IVec IVec::remote(ArcBytes buf) noexcept {
  IVec v;
  v.form_ = Form::Remote;
  std::uint64_t len = buf.size();
  new (&v.sh_) SharedRep{std::move(buf), 0, len};
  return v;
}

IVec IVec::subslice(ArcBytes buf, std::uint64_t offset, std::uint64_t len) noexcept {
  IVec v;
  v.form_ = Form::Subslice;
  new (&v.sh_) SharedRep{std::move(buf), offset, len};
  return v;
}

IVec IVec::slice(std::size_t offset, std::size_t len) const {
  // Testing offset first and then len against size() - offset keeps the sum from overflowing;
  // offset 3, len 5 on 6 bytes panics.
  if (offset > size() || len > size() - offset) {
    panic("bytes {} to {} lie outside an IVec of {} bytes", offset, offset + len, size());
  }
  if (form_ == Form::Inline) return IVec(Bytes(inl_.bytes + offset, len));
  // The offset is relative to the whole buffer, so this string's own offset is added: bytes from 2
  // of a Subslice at 10 start at 12.
  return subslice(sh_.buf, sh_.offset + offset, len);
}

void IVec::range_panic() const noexcept {
  panic("assertion failed: offset + len <= buffer length ({} + {} > {})", sh_.offset, sh_.len,
        sh_.buf.size());
}

std::string debug_bytes(Bytes bytes, bool pretty) {
  std::string out;
  // About five characters per byte (up to three digits and a separator) plus the brackets.
  out.reserve(2 + bytes.size() * 5);
  out.push_back('[');
  if (pretty) {
    // An empty slice prints [] in the pretty form too, with no newline.
    if (!bytes.empty()) out.push_back('\n');
    for (std::uint8_t b : bytes) {
      out += "    ";
      out += std::to_string(b);
      out += ",\n";
    }
  } else {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) out += ", ";
      out += std::to_string(bytes[i]);
    }
  }
  out.push_back(']');
  return out;
}

}  // namespace vosk
