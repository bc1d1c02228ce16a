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

namespace vosk {

namespace {
constexpr std::uint8_t kLeafKind = 0;
constexpr std::uint8_t kIndexKind = 1;

std::uint64_t ivecs_size(const std::vector<IVec>& v) noexcept {
  std::uint64_t n = 0;
  for (const auto& x : v) n += varint_size(x.size()) + x.size();
  return n;
}

// Unchecked writers for the node body: the caller has checked the room for the whole node.
std::uint8_t* put_ivec(std::uint8_t* p, const IVec& v) noexcept {
  p += varint_encode(v.size(), p);
  if (!v.empty()) std::memcpy(p, v.data(), v.size());
  return p + v.size();
}

// Reads exactly n byte strings.
Result<std::vector<IVec>> read_exact_ivecs(std::uint64_t n, ReadCursor& in) {
  if (n > in.remaining()) return corruption();  // each takes at least one byte
  auto list = read_ivec_list(n, in);
  if (!list) return list;
  if (list->size() != n) return corruption();
  return list;
}
}  // namespace

std::uint64_t serialized_size(const Node& node) noexcept {
  std::uint64_t n = varint_size(node.next) + varint_size(node.merging_child) + 2 +
                    serialized_size(node.lo) + serialized_size(node.hi) + 1;
  if (const auto* leaf = std::get_if<Leaf>(&node.data.v)) {
    n += varint_size(leaf->keys.size()) + ivecs_size(leaf->keys) + ivecs_size(leaf->values);
  } else {
    const auto& index = std::get<Index>(node.data.v);
    n += varint_size(index.keys.size()) + ivecs_size(index.keys);
    for (PageId child : index.pointers) n += varint_size(child);
  }
  return n;
}

void serialize_into(const Node& node, WriteCursor& out) {
  std::uint64_t size = serialized_size(node);
  std::uint8_t* p = out.data();
  out.advance(static_cast<std::size_t>(size));  // checks the room for all of it
  p += varint_encode(node.next, p);
  p += varint_encode(node.merging_child, p);
  *p++ = node.merging ? 1 : 0;
  *p++ = node.prefix_len;
  p = put_ivec(p, node.lo);
  p = put_ivec(p, node.hi);
  if (const auto* leaf = std::get_if<Leaf>(&node.data.v)) {
    *p++ = kLeafKind;
    p += varint_encode(leaf->keys.size(), p);
    for (const auto& k : leaf->keys) p = put_ivec(p, k);
    for (const auto& v : leaf->values) p = put_ivec(p, v);
  } else {
    const auto& index = std::get<Index>(node.data.v);
    *p++ = kIndexKind;
    p += varint_encode(index.keys.size(), p);
    for (const auto& k : index.keys) p = put_ivec(p, k);
    for (PageId child : index.pointers) p += varint_encode(child, p);
  }
}

template <>
Result<Node> deserialize<Node>(ReadCursor& in) {
  Node node;
  auto next = varint_read(in);
  if (!next) return unexpected(std::move(next).error());
  auto merging_child = varint_read(in);
  if (!merging_child) return unexpected(std::move(merging_child).error());
  auto merging = in.read_u8();
  if (!merging) return unexpected(std::move(merging).error());
  auto prefix_len = in.read_u8();
  if (!prefix_len) return unexpected(std::move(prefix_len).error());
  auto lo = read_ivec(in);
  if (!lo) return unexpected(std::move(lo).error());
  auto hi = read_ivec(in);
  if (!hi) return unexpected(std::move(hi).error());
  auto kind = in.read_u8();
  if (!kind) return unexpected(std::move(kind).error());
  if (*kind != kLeafKind && *kind != kIndexKind) return corruption();
  if (*prefix_len > lo->size() || (!hi->empty() && *prefix_len > hi->size())) {
    return corruption();
  }
  auto n = varint_read(in);
  if (!n) return unexpected(std::move(n).error());
  auto keys = read_exact_ivecs(*n, in);
  if (!keys) return unexpected(std::move(keys).error());

  node.next = *next;
  node.merging_child = *merging_child;
  node.merging = *merging != 0;
  node.prefix_len = *prefix_len;
  node.lo = std::move(*lo);
  node.hi = std::move(*hi);
  if (*kind == kLeafKind) {
    auto values = read_exact_ivecs(*n, in);
    if (!values) return unexpected(std::move(values).error());
    node.data = Leaf{std::move(*keys), std::move(*values)};
  } else {
    if (*n > in.remaining()) return corruption();
    std::vector<PageId> pointers;
    pointers.reserve(static_cast<std::size_t>(*n));
    for (std::uint64_t i = 0; i < *n; ++i) {
      auto child = varint_read(in);
      if (!child) return unexpected(std::move(child).error());
      pointers.push_back(*child);
    }
    node.data = Index{std::move(*keys), std::move(pointers)};
  }
  return node;
}

std::uint64_t serialized_size(const Link& link) noexcept {
  switch (link.kind()) {
    case Link::Kind::Set: {
      const auto& s = std::get<Link::Set>(link.v);
      return 1 + serialized_size(s.key) + serialized_size(s.value);
    }
    case Link::Kind::Del:
      return 1 + serialized_size(std::get<Link::Del>(link.v).key);
    case Link::Kind::ParentMergeIntention:
      return 1 + varint_size(std::get<Link::ParentMergeIntention>(link.v).child);
    case Link::Kind::ParentMergeConfirm:
    case Link::Kind::ChildMergeCap:
      break;
  }
  return 1;
}

void serialize_into(const Link& link, WriteCursor& out) {
  out.put_u8(static_cast<std::uint8_t>(link.kind()));
  switch (link.kind()) {
    case Link::Kind::Set: {
      const auto& s = std::get<Link::Set>(link.v);
      serialize_into(s.key, out);
      serialize_into(s.value, out);
      return;
    }
    case Link::Kind::Del:
      serialize_into(std::get<Link::Del>(link.v).key, out);
      return;
    case Link::Kind::ParentMergeIntention:
      varint_write(out, std::get<Link::ParentMergeIntention>(link.v).child);
      return;
    case Link::Kind::ParentMergeConfirm:
    case Link::Kind::ChildMergeCap:
      return;
  }
}

template <>
Result<Link> deserialize<Link>(ReadCursor& in) {
  auto tag = in.read_u8();
  if (!tag) return unexpected(std::move(tag).error());
  switch (*tag) {
    case 0: {
      auto key = read_ivec(in);
      if (!key) return unexpected(std::move(key).error());
      auto value = read_ivec(in);
      if (!value) return unexpected(std::move(value).error());
      return Link(Link::Set{std::move(*key), std::move(*value)});
    }
    case 1: {
      auto key = read_ivec(in);
      if (!key) return unexpected(std::move(key).error());
      return Link(Link::Del{std::move(*key)});
    }
    case 2: {
      auto child = varint_read(in);
      if (!child) return unexpected(std::move(child).error());
      return Link(Link::ParentMergeIntention{*child});
    }
    case 3:
      return Link(Link::ParentMergeConfirm{});
    case 4:
      return Link(Link::ChildMergeCap{});
    default:
      return corruption();
  }
}

std::uint64_t serialized_size(const Meta& meta) noexcept {
  std::uint64_t n = 0;
  for (const auto& [name, root] : meta.inner) n += serialized_size(name) + varint_size(root);
  return n;
}

void serialize_into(const Meta& meta, WriteCursor& out) {
  for (const auto& [name, root] : meta.inner) {
    serialize_into(name, out);
    varint_write(out, root);
  }
}

template <>
Result<Meta> deserialize<Meta>(ReadCursor& in) {
  Meta meta;
  while (!in.empty()) {
    auto name = read_ivec(in);
    if (!name) return unexpected(std::move(name).error());
    auto root = varint_read(in);
    if (!root) return unexpected(std::move(root).error());
    meta.inner.insert_or_assign(std::move(*name), *root);
  }
  return meta;
}

}  // namespace vosk
