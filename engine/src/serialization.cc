#include "engine/src/serialization.h"

#include "engine/src/panic.h"
#include "engine/src/pagecache/disk_pointer.h"

namespace vosk {

void WriteCursor::short_buffer() { panic("assertion failed: buf.len() >= amount"); }

Result<IVec> read_ivec(ReadCursor& in) {
  auto len = varint_read(in);
  if (!len) return unexpected(std::move(len).error());
  if (*len > in.remaining()) return corruption();
  auto bytes = in.take(static_cast<std::size_t>(*len));
  if (!bytes) return unexpected(std::move(bytes).error());
  return IVec(*bytes);
}

Result<std::vector<IVec>> read_ivec_list(std::uint64_t n, ReadCursor& in) {
  std::vector<IVec> out;
  // Every item takes at least one byte, so the input bounds what is worth reserving.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, in.remaining())));
  for (std::uint64_t i = 0; i < n && !in.empty(); ++i) {
    auto v = read_ivec(in);
    if (!v) return unexpected(std::move(v).error());
    out.push_back(std::move(*v));
  }
  return out;
}

// ---- DiskPointer ----

std::uint64_t DiskPointer::serialized_size() const noexcept {
  return 1 + varint_size(offset_) + (is_blob() ? 8 : 0);
}

void DiskPointer::serialize_into(WriteCursor& out) const {
  out.put_u8(static_cast<std::uint8_t>(kind_));
  varint_write(out, offset_);
  if (is_blob()) out.put_le(static_cast<std::uint64_t>(lsn_), 8);
}

Result<DiskPointer> DiskPointer::deserialize(ReadCursor& in) {
  auto tag = in.read_u8();
  if (!tag) return unexpected(std::move(tag).error());
  if (*tag > 1) return corruption();
  auto offset = varint_read(in);
  if (!offset) return unexpected(std::move(offset).error());
  if (*tag == 0) return DiskPointer::new_inline(*offset);
  auto lsn = in.read_le(8);
  if (!lsn) return unexpected(std::move(lsn).error());
  return DiskPointer::new_blob(*offset, static_cast<Lsn>(*lsn));
}

}  // namespace vosk
