#include "engine/src/serialization.h"

#include <algorithm>

#include "base/src/panic.h"
#include "engine/src/pagecache/disk_pointer.h"

namespace vosk {

using narvo::panic;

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

// Writers for the node body over a raw pointer; each checks its own room.
[[noreturn]] void short_buffer() { panic("assertion failed: buf.len() >= amount"); }

[[gnu::always_inline]] inline std::uint8_t* put_varint(std::uint8_t* p, const std::uint8_t* end,
                                                       std::uint64_t v) {
  auto room = static_cast<std::size_t>(end - p);
  if (room < kMaxVarintSize && varint_size(v) > room) short_buffer();
  return p + varint_encode(v, p);
}

// `bytes_after` is a lower bound of the bytes that the record still writes after this
// string. When it covers the inline storage, a short string is written with one
// fixed-size copy of all 22 bytes: the spill past the string lies within the record and
// is overwritten by what follows, never past the record's end.
// Otherwise a short string is copied exactly, with at most two fixed-size moves.
[[gnu::always_inline]] inline std::uint8_t* put_ivec(std::uint8_t* p, const std::uint8_t* end,
                                                     const IVec& v, std::size_t bytes_after = 0) {
  std::size_t len = v.size();
  auto room = static_cast<std::size_t>(end - p);
  if (v.is_inline()) {
    // len <= 22: its varint is the single byte len.
    if (room >= 1 + IVec::kInlineCapacity && bytes_after >= IVec::kInlineCapacity) {
      *p = static_cast<std::uint8_t>(len);
      std::memcpy(p + 1, v.inline_storage(), IVec::kInlineCapacity);
      return p + 1 + len;
    }
    if (room < 1 + len) short_buffer();
    *p = static_cast<std::uint8_t>(len);
    copy_short(p + 1, v.inline_storage(), len);
    return p + 1 + len;
  }
  if (varint_size(len) + len > room) short_buffer();
  p += varint_encode(len, p);
  if (len != 0) std::memcpy(p, v.data(), len);
  return p + len;
}

inline std::uint8_t* put_byte(std::uint8_t* p, const std::uint8_t* end, std::uint8_t b) {
  if (p == end) short_buffer();
  *p = b;
  return p + 1;
}


// Decoding state of one node: where its bytes start, where the input ends, and the shared
// buffer that long strings are cut from: the buffer the input lies in when the caller
// gives one, else a copy of the node's bytes made for the first long string. `origin` is
// where the shared buffer's first byte lies in the input's address space.
struct NodeDecoder {
  const std::uint8_t* begin;
  const std::uint8_t* end;
  ArcBytes shared;
  const std::uint8_t* origin = nullptr;

  // A string longer than the inline limit at `at`: a Subslice of the shared buffer.
  [[gnu::noinline]] bool long_string(const std::uint8_t* at, std::size_t len, IVec& out) {
    if (!shared) {
      auto whole = NodeView::parse(Bytes(begin, static_cast<std::size_t>(end - begin)));
      if (!whole) return false;
      shared = ArcBytes::copy_from_slice(whole->encoded());
      origin = begin;
    }
    out = IVec::subslice(shared, static_cast<std::uint64_t>(at - origin), len);
    return true;
  }

  // One string at p: the from-slice rule, with long strings cut from the shared copy.
  [[gnu::always_inline]] bool string(const std::uint8_t*& p, IVec& out) {
    std::uint64_t len;
    if (!varint_read_bounded(p, end, len) || len > static_cast<std::uint64_t>(end - p)) return false;
    if (len <= IVec::kInlineCapacity) {
      out = IVec(Bytes(p, static_cast<std::size_t>(len)));
    } else if (!long_string(p, static_cast<std::size_t>(len), out)) {
      return false;
    }
    p += len;
    return true;
  }

  // Appends exactly n byte strings to `out`. The common entry, a length byte of at most 22
  // with the 22 bytes after it readable, takes one comparison and fixed-size moves into the
  // string made in place; everything else takes the general path.
  bool strings(const std::uint8_t*& cursor, std::uint64_t n, std::vector<IVec>& out) {
    const std::uint8_t* p = cursor;
    if (n > static_cast<std::uint64_t>(end - p)) return false;  // each takes at least a byte
    out.reserve(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      if (static_cast<std::size_t>(end - p) >= 1 + IVec::kInlineCapacity &&
          p[0] <= IVec::kInlineCapacity) [[likely]] {
        std::size_t len = p[0];
        out.emplace_back(IVec::kInlinePadded, p + 1, len);
        p += 1 + len;
        continue;
      }
      if (!string(p, out.emplace_back())) return false;
    }
    cursor = p;
    return true;
  }
};

// Reads exactly n child page ids into `out` (which it resizes to n).
bool get_children(const std::uint8_t*& cursor, const std::uint8_t* end, std::uint64_t n,
                  std::vector<PageId>& out) {
  const std::uint8_t* p = cursor;
  if (n > static_cast<std::uint64_t>(end - p)) return false;  // each takes at least a byte
  out.resize(static_cast<std::size_t>(n));
  PageId* dst = out.data();
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    if (!varint_read_bounded(p, end, dst[i])) return false;
  }
  cursor = p;
  return true;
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
  // Nothing past the node's own bytes is touched: every write checks its room, and the
  // fixed-size copies of put_ivec only spill into bytes that later entries overwrite
  // (each entry still to come writes at least one byte).
  std::uint8_t* const begin = out.data();
  const std::uint8_t* const end = begin + out.remaining();
  std::uint8_t* p = begin;
  std::size_t entries_after = 0;
  if (const auto* leaf = std::get_if<Leaf>(&node.data.v)) {
    if (leaf->values.size() != leaf->keys.size()) {
      panic("leaf has {} keys and {} values", leaf->keys.size(), leaf->values.size());
    }
    entries_after = 2 * leaf->keys.size();
  } else {
    const auto& index = std::get<Index>(node.data.v);
    if (index.pointers.size() != index.keys.size()) {
      panic("index has {} keys and {} children", index.keys.size(), index.pointers.size());
    }
    entries_after = 2 * index.keys.size();
  }
  p = put_varint(p, end, node.next);
  p = put_varint(p, end, node.merging_child);
  p = put_byte(p, end, node.merging ? 1 : 0);
  p = put_byte(p, end, node.prefix_len);
  p = put_ivec(p, end, node.lo);
  p = put_ivec(p, end, node.hi);
  if (const auto* leaf = std::get_if<Leaf>(&node.data.v)) {
    p = put_byte(p, end, kLeafKind);
    p = put_varint(p, end, leaf->keys.size());
    for (const auto& k : leaf->keys) p = put_ivec(p, end, k, --entries_after);
    for (const auto& v : leaf->values) p = put_ivec(p, end, v, --entries_after);
  } else {
    const auto& index = std::get<Index>(node.data.v);
    p = put_byte(p, end, kIndexKind);
    p = put_varint(p, end, index.keys.size());
    for (const auto& k : index.keys) p = put_ivec(p, end, k, --entries_after);
    for (PageId child : index.pointers) p = put_varint(p, end, child);
  }
  out.advance(static_cast<std::size_t>(p - begin));
}

namespace {

// Writes at the front of a growable buffer, making room as it goes, so that a record is
// sized in the same pass as it is written.
struct GrowingWriter {
  std::vector<std::uint8_t>& buf;
  std::uint8_t* p;
  std::uint8_t* end;

  explicit GrowingWriter(std::vector<std::uint8_t>& b) noexcept
      : buf(b), p(b.data()), end(b.data() + b.size()) {}

  [[gnu::always_inline]] void room(std::size_t n) {
    if (static_cast<std::size_t>(end - p) < n) [[unlikely]] grow(n);
  }
  [[gnu::noinline]] void grow(std::size_t n) {
    auto at = static_cast<std::size_t>(p - buf.data());
    buf.resize(std::max({buf.size() * 2, at + n, std::size_t{256}}));
    p = buf.data() + at;
    end = buf.data() + buf.size();
  }
  [[gnu::always_inline]] void varint(std::uint64_t v) {
    room(kMaxVarintSize);
    p += varint_encode(v, p);
  }
  [[gnu::always_inline]] void byte(std::uint8_t b) {
    room(1);
    *p++ = b;
  }
  // A short string with one fixed-size copy of all 22 bytes of its storage: the spill
  // past the string lies within the room made for it and is overwritten by what follows.
  [[gnu::always_inline]] void string(const IVec& v) {
    if (v.is_inline()) [[likely]] {
      room(1 + IVec::kInlineCapacity);
      *p = static_cast<std::uint8_t>(v.size());
      std::memcpy(p + 1, v.inline_storage(), IVec::kInlineCapacity);
      p += 1 + v.size();
      return;
    }
    std::size_t len = v.size();
    room(kMaxVarintSize + len);
    p += varint_encode(len, p);
    std::memcpy(p, v.data(), len);
    p += len;
  }
};

}  // namespace

std::size_t serialize_node(const Node& node, std::vector<std::uint8_t>& scratch) {
  GrowingWriter w(scratch);
  w.varint(node.next);
  w.varint(node.merging_child);
  w.byte(node.merging ? 1 : 0);
  w.byte(node.prefix_len);
  w.string(node.lo);
  w.string(node.hi);
  if (const auto* leaf = std::get_if<Leaf>(&node.data.v)) {
    if (leaf->values.size() != leaf->keys.size()) {
      panic("leaf has {} keys and {} values", leaf->keys.size(), leaf->values.size());
    }
    w.byte(kLeafKind);
    w.varint(leaf->keys.size());
    for (const auto& k : leaf->keys) w.string(k);
    for (const auto& v : leaf->values) w.string(v);
  } else {
    const auto& index = std::get<Index>(node.data.v);
    if (index.pointers.size() != index.keys.size()) {
      panic("index has {} keys and {} children", index.keys.size(), index.pointers.size());
    }
    w.byte(kIndexKind);
    w.varint(index.keys.size());
    for (const auto& k : index.keys) w.string(k);
    for (PageId child : index.pointers) w.varint(child);
  }
  return static_cast<std::size_t>(w.p - scratch.data());
}

namespace {

// Decodes one node at the front of `in` into `node` (a default Node); false when the input
// is malformed or short.
bool decode_node(ReadCursor& in, Node& node, const ArcBytes* within = nullptr) {
  const std::uint8_t* p = in.data();
  NodeDecoder dec{p, p + in.remaining(), {}};
  if (within != nullptr) {
    dec.shared = *within;
    dec.origin = within->data();
  }
  const std::uint8_t* const end = dec.end;
  std::uint64_t next, merging_child, n;
  if (!varint_read_bounded(p, end, next) || !varint_read_bounded(p, end, merging_child)) return false;
  if (end - p < 2) return false;
  bool merging = p[0] != 0;
  std::uint8_t prefix_len = p[1];
  p += 2;
  if (!dec.string(p, node.lo) || !dec.string(p, node.hi)) return false;
  if (p == end) return false;
  std::uint8_t kind = *p++;
  if (kind != kLeafKind && kind != kIndexKind) return false;
  // The prefix is taken from lo and lies within a non-empty hi.
  if (prefix_len > node.lo.size() || (!node.hi.empty() && prefix_len > node.hi.size())) {
    return false;
  }
  if (!varint_read_bounded(p, end, n)) return false;

  node.next = next;
  node.merging_child = merging_child;
  node.merging = merging;
  node.prefix_len = prefix_len;
  if (kind == kLeafKind) {
    auto& leaf = std::get<Leaf>(node.data.v);  // a default Node holds a Leaf
    if (!dec.strings(p, n, leaf.keys) || !dec.strings(p, n, leaf.values)) return false;
  } else {
    auto& index = node.data.v.emplace<Index>();
    if (!dec.strings(p, n, index.keys) || !get_children(p, end, n, index.pointers)) return false;
  }
  in.skip(static_cast<std::size_t>(p - in.data()));
  return true;
}

}  // namespace

template <>
Result<Node> deserialize<Node>(ReadCursor& in) {
  Node node;
  if (!decode_node(in, node)) return corruption();
  return node;
}

Result<Node> deserialize_node_in(const ArcBytes& buf, Bytes bytes) {
  const std::uint8_t* first = buf.data();
  if (bytes.data() < first || bytes.size() > buf.size() ||
      static_cast<std::size_t>(bytes.data() - first) > buf.size() - bytes.size()) {
    panic("decoding a node of {} bytes that do not lie within its buffer of {} bytes", bytes.size(), buf.size());
  }
  ReadCursor in(bytes);
  Node node;
  if (!decode_node(in, node, &buf)) return corruption();
  return node;
}

namespace {

// Checks n strings from p; false when one runs past the end.
[[gnu::always_inline]] inline bool walk_strings(const std::uint8_t*& p, const std::uint8_t* end,
                                                std::uint64_t n) {
  if (n > static_cast<std::uint64_t>(end - p)) return false;  // each takes at least a byte
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t len;
    if (!varint_read_bounded(p, end, len) || len > static_cast<std::uint64_t>(end - p)) return false;
    p += len;
  }
  return true;
}

}  // namespace

bool NodeView::walk(const std::uint8_t* begin, const std::uint8_t* end, NodeView& view) {
  const std::uint8_t* p = begin;
  std::uint64_t lo_len, hi_len;
  if (!varint_read_bounded(p, end, view.next_) || !varint_read_bounded(p, end, view.merging_child_)) return false;
  if (end - p < 2) return false;
  view.merging_ = p[0] != 0;
  view.prefix_len_ = p[1];
  p += 2;
  if (!varint_read_bounded(p, end, lo_len) || lo_len > static_cast<std::uint64_t>(end - p)) return false;
  view.lo_ = Bytes(p, static_cast<std::size_t>(lo_len));
  p += lo_len;
  if (!varint_read_bounded(p, end, hi_len) || hi_len > static_cast<std::uint64_t>(end - p)) return false;
  view.hi_ = Bytes(p, static_cast<std::size_t>(hi_len));
  p += hi_len;
  if (p == end) return false;
  std::uint8_t kind = *p++;
  if (kind != kLeafKind && kind != kIndexKind) return false;
  if (view.prefix_len_ > lo_len || (hi_len != 0 && view.prefix_len_ > hi_len)) return false;
  if (!varint_read_bounded(p, end, view.n_)) return false;
  view.leaf_ = kind == kLeafKind;
  view.keys_ = p;
  if (!walk_strings(p, end, view.n_)) return false;
  view.second_ = p;
  if (view.leaf_) {
    if (!walk_strings(p, end, view.n_)) return false;
  } else {
    if (view.n_ > static_cast<std::uint64_t>(end - p)) return false;
    for (std::uint64_t i = 0, child; i < view.n_; ++i) {
      if (!varint_read_bounded(p, end, child)) return false;
    }
  }
  view.begin_ = begin;
  view.end_ = p;
  view.input_end_ = end;
  return true;
}

Result<NodeView> NodeView::parse(ReadCursor& in) {
  NodeView view;
  if (!walk(in.data(), in.data() + in.remaining(), view)) return corruption();
  in.skip(view.encoded().size());
  return view;
}

NodeView::StringList NodeView::values() const {
  if (!leaf_) panic("values of an index node");
  return {second_, n_};
}

NodeView::ChildList NodeView::children() const {
  if (leaf_) panic("children of a leaf");
  return {second_, n_};
}

Node NodeView::to_node() const {
  // The view has checked these bytes; decoding them again cannot fail.
  auto node = deserialize<Node>(Bytes(begin_, static_cast<std::size_t>(input_end_ - begin_)));
  if (!node) panic("a checked node failed to decode");
  return std::move(*node);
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
