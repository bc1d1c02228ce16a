// The engine's byte-level encoding of everything it stores in its log, blob files and
// snapshot: the engine varint for integers, length-prefixed byte strings, and the records
// built from them (Node, Link, Meta: see the end of this header).
//
// The engine varint writes an unsigned 64-bit value in 1 to 9 bytes; the first byte names
// the form:
//   0..=240            1 byte   v
//   241..=2287         2 bytes  241 + ((v - 240) >> 8), (v - 240) & 255
//   2288..=67823       3 bytes  249, v - 2288 as 2 bytes big-endian
//   67824..2^24        4 bytes  250, v as 3 bytes little-endian
//   ..2^32, 2^40, 2^48, 2^56, 2^64:  251..=255, then v as 4..=8 bytes little-endian
// The writer always writes the shortest form; the reader accepts every form (a long form of a
// small value included) and decides by the first byte alone.
//
// Writers cannot fail: the caller sizes the buffer with `serialized_size`, and a buffer that
// is too short is a broken invariant (panic "assertion failed: buf.len() >= amount").
// Readers never read past the end of their input; every short or malformed input is
// `Corruption` without a location. After an error the input cursor's position is
// unspecified; callers discard it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "engine/src/error.h"
#include "engine/src/ivec.h"
#include "engine/src/meta.h"
#include "engine/src/node.h"

namespace vosk {

// A cursor over a writable buffer: values are written at its front and it advances.
class WriteCursor {
 public:
  WriteCursor(std::uint8_t* data, std::size_t len) noexcept : p_(data), end_(data + len) {}
  explicit WriteCursor(std::span<std::uint8_t> buf) noexcept
      : WriteCursor(buf.data(), buf.size()) {}

  std::uint8_t* data() const noexcept { return p_; }
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }

  // Moves past `amount` bytes; panics when fewer remain.
  void advance(std::size_t amount) {
    if (remaining() < amount) short_buffer();
    p_ += amount;
  }
  void put_u8(std::uint8_t b) {
    if (p_ == end_) short_buffer();
    *p_++ = b;
  }
  void put_bytes(Bytes b) {
    if (remaining() < b.size()) short_buffer();
    if (!b.empty()) std::memcpy(p_, b.data(), b.size());
    p_ += b.size();
  }
  // `width` bytes of v, little-endian.
  void put_le(std::uint64_t v, std::size_t width) {
    if (remaining() < width) short_buffer();
    for (std::size_t i = 0; i < width; ++i) p_[i] = static_cast<std::uint8_t>(v >> (8 * i));
    p_ += width;
  }

 private:
  [[noreturn]] static void short_buffer();
  std::uint8_t* p_;
  std::uint8_t* end_;
};

// A cursor over read-only input: values are read from its front and it advances.
class ReadCursor {
 public:
  explicit ReadCursor(Bytes in) noexcept : p_(in.data()), end_(in.data() + in.size()) {}

  const std::uint8_t* data() const noexcept { return p_; }
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }
  bool empty() const noexcept { return p_ == end_; }
  Bytes rest() const noexcept { return {p_, remaining()}; }

  // Moves past n bytes that the caller has checked are there (n <= remaining()).
  void skip(std::size_t n) noexcept { p_ += n; }

  Result<std::uint8_t> read_u8() {
    if (p_ == end_) return corruption();
    return *p_++;
  }
  // The next n bytes, without copying; Corruption when fewer remain.
  Result<Bytes> take(std::size_t n) {
    if (remaining() < n) return corruption();
    Bytes b(p_, n);
    p_ += n;
    return b;
  }
  // `width` bytes read little-endian; Corruption when fewer remain.
  Result<std::uint64_t> read_le(std::size_t width) {
    if (remaining() < width) return corruption();
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{p_[i]} << (8 * i);
    p_ += width;
    return v;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// ---- the engine varint ----

inline constexpr std::size_t kMaxVarintSize = 9;

constexpr std::size_t varint_size(std::uint64_t v) noexcept {
  if (v <= 240) return 1;
  if (v <= 2287) return 2;
  if (v <= 67823) return 3;
  if (v < (std::uint64_t{1} << 24)) return 4;
  if (v < (std::uint64_t{1} << 32)) return 5;
  if (v < (std::uint64_t{1} << 40)) return 6;
  if (v < (std::uint64_t{1} << 48)) return 7;
  if (v < (std::uint64_t{1} << 56)) return 8;
  return 9;
}

// Writes the shortest form of v at `out`, which must have room for varint_size(v) bytes;
// returns the number of bytes written.
inline std::size_t varint_encode(std::uint64_t v, std::uint8_t* out) noexcept {
  if (v <= 240) {
    out[0] = static_cast<std::uint8_t>(v);
    return 1;
  }
  if (v <= 2287) {
    out[0] = static_cast<std::uint8_t>(241 + ((v - 240) >> 8));
    out[1] = static_cast<std::uint8_t>((v - 240) & 255);
    return 2;
  }
  if (v <= 67823) {
    std::uint64_t w = v - 2288;
    out[0] = 249;
    out[1] = static_cast<std::uint8_t>(w >> 8);
    out[2] = static_cast<std::uint8_t>(w & 255);
    return 3;
  }
  std::size_t n = varint_size(v);  // 4..=9
  out[0] = static_cast<std::uint8_t>(247 + (n - 1));
  for (std::size_t i = 1; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (i - 1)));
  return n;
}

inline void varint_write(WriteCursor& out, std::uint64_t v) {
  std::size_t n = varint_size(v);
  std::uint8_t* at = out.data();
  out.advance(n);  // checks the room first
  varint_encode(v, at);
}

// Reads one varint of any form. Empty input, or input that ends inside the varint, is
// Corruption.
inline Result<std::uint64_t> varint_read(ReadCursor& in) {
  const std::uint8_t* p = in.data();
  std::size_t avail = in.remaining();
  if (avail == 0) return corruption();
  std::uint8_t b = p[0];
  if (b <= 240) {
    in.skip(1);
    return std::uint64_t{b};
  }
  if (b <= 248) {
    if (avail < 2) return corruption();
    in.skip(2);
    return 240 + std::uint64_t(b - 241) * 256 + p[1];
  }
  if (b == 249) {
    if (avail < 3) return corruption();
    in.skip(3);
    return 2288 + (std::uint64_t{p[1]} << 8) + p[2];
  }
  std::size_t width = b - 247u;  // 3..=8
  if (avail < 1 + width) return corruption();
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{p[1 + i]} << (8 * i);
  in.skip(1 + width);
  return v;
}

// Reads one varint of any form at p, in input that ends at `end`, and moves p past it; false
// (p unchanged) when the input ends first. The raw-pointer form of varint_read for the
// node codec's loops.
[[gnu::always_inline]] inline bool varint_read_bounded(const std::uint8_t*& p, const std::uint8_t* end,
                                                     std::uint64_t& v) noexcept {
  if (p == end) return false;
  std::uint8_t b = *p;
  if (b <= 240) {
    v = b;
    ++p;
    return true;
  }
  auto avail = static_cast<std::size_t>(end - p);
  if (b <= 248) {
    if (avail < 2) return false;
    v = 240 + std::uint64_t(b - 241) * 256 + p[1];
    p += 2;
    return true;
  }
  if (b == 249) {
    if (avail < 3) return false;
    v = 2288 + (std::uint64_t{p[1]} << 8) + p[2];
    p += 3;
    return true;
  }
  std::size_t width = b - 247u;
  if (avail < 1 + width) return false;
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < width; ++i) x |= std::uint64_t{p[1 + i]} << (8 * i);
  v = x;
  p += 1 + width;
  return true;
}

// ---- the Serialize interface ----
//
// serialized_size(x): the exact number of bytes serialize_into(x, out) writes.
// serialize_into(x, out): writes x at the front of out and advances it.
// deserialize<T>(in): reads a T from the front of in and advances it.

// u64 (page ids, child pointers, the id-generator counter): the varint.
inline std::uint64_t serialized_size(std::uint64_t v) noexcept { return varint_size(v); }
inline void serialize_into(std::uint64_t v, WriteCursor& out) { varint_write(out, v); }

// IVec: varint of the length, then the bytes.
inline std::uint64_t serialized_size(const IVec& v) noexcept {
  return varint_size(v.size()) + v.size();
}
inline void serialize_into(const IVec& v, WriteCursor& out) {
  varint_write(out, v.size());
  out.put_bytes(v.bytes());
}

template <class T>
Result<T> deserialize(ReadCursor& in);

template <>
inline Result<std::uint64_t> deserialize<std::uint64_t>(ReadCursor& in) {
  return varint_read(in);
}

// Reads a length-prefixed byte string; a length that runs past the input is Corruption.
Result<IVec> read_ivec(ReadCursor& in);

template <>
inline Result<IVec> deserialize<IVec>(ReadCursor& in) {
  return read_ivec(in);
}

// Reads up to n byte strings, stopping without an error when the input ends between two of
// them; the first decoding error ends the list and is returned.
Result<std::vector<IVec>> read_ivec_list(std::uint64_t n, ReadCursor& in);

// DiskPointer: its own encoding (see disk_pointer.h).
inline std::uint64_t serialized_size(const DiskPointer& p) noexcept { return p.serialized_size(); }
inline void serialize_into(const DiskPointer& p, WriteCursor& out) { p.serialize_into(out); }
template <>
inline Result<DiskPointer> deserialize<DiskPointer>(ReadCursor& in) {
  return DiskPointer::deserialize(in);
}

// Node, in this order: next (varint, 0 = none), merging_child (varint, 0 = none), merging
// (1 byte: 0 or 1; any non-zero byte reads as true), prefix_len (1 byte), lo, hi, the data
// kind (1 byte: 0 = Leaf, 1 = Index), n (varint), n stored keys, then n values (Leaf) or n
// child page ids as varints (Index).
//
// Decoding requires all n keys and all n values or children: a body that ends early would
// leave keys without values, so it is Corruption. A prefix_len longer than lo (or than a
// non-empty hi) is Corruption too: the prefix could not be taken from lo.
//
// Decoded strings longer than the inline limit are Subslices of one shared copy of the
// node's own bytes (made once, for the first such string): a string that a caller keeps
// holds at most one node's bytes alive, and decoding takes one allocation for all of them.
std::uint64_t serialized_size(const Node& node) noexcept;
void serialize_into(const Node& node, WriteCursor& out);
template <>
Result<Node> deserialize<Node>(ReadCursor& in);
// The same decoding of the node at the front of `bytes`, which must lie within `buf` (a
// broken invariant otherwise: panic): its long strings are Subslices of `buf` itself, so
// nothing is copied, and a string that a caller keeps holds all of `buf` alive.
Result<Node> deserialize_node_in(const ArcBytes& buf, Bytes bytes);

// Writes the encoding of `node` at the front of `scratch`, growing it when it is too small,
// and returns the number of bytes written (serialized_size(node)). The size is found in the
// same pass as the bytes are written. `scratch` never shrinks, so a buffer reused across
// calls stops allocating; its bytes past the returned length are unspecified.
std::size_t serialize_node(const Node& node, std::vector<std::uint8_t>& scratch);

namespace detail {
// Reads a varint that a walk has already checked lies wholly within the input.
[[gnu::always_inline]] inline std::uint64_t varint_read_checked(const std::uint8_t*& p) noexcept {
  std::uint8_t b = p[0];
  if (b <= 240) {
    p += 1;
    return b;
  }
  if (b <= 248) {
    std::uint64_t v = 240 + std::uint64_t(b - 241) * 256 + p[1];
    p += 2;
    return v;
  }
  if (b == 249) {
    std::uint64_t v = 2288 + (std::uint64_t{p[1]} << 8) + p[2];
    p += 3;
    return v;
  }
  std::size_t width = b - 247u;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{p[1 + i]} << (8 * i);
  p += 1 + width;
  return v;
}
// Reads a length-prefixed string that a walk has already checked.
[[gnu::always_inline]] inline Bytes string_read_checked(const std::uint8_t*& p) noexcept {
  auto len = static_cast<std::size_t>(varint_read_checked(p));
  Bytes b(p, len);
  p += len;
  return b;
}

// n entries of checked input, read in order by Read.
template <class T, T (*Read)(const std::uint8_t*&) noexcept>
class CheckedList {
 public:
  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const std::uint8_t* p, std::uint64_t left) noexcept : p_(p), left_(left) { load(); }
    T operator*() const noexcept { return cur_; }
    iterator& operator++() noexcept {
      --left_;
      load();
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.left_ == b.left_; }

   private:
    void load() noexcept {
      if (left_ != 0) cur_ = Read(p_);
    }
    const std::uint8_t* p_ = nullptr;
    std::uint64_t left_ = 0;
    T cur_{};
  };
  CheckedList(const std::uint8_t* first, std::uint64_t n) noexcept : first_(first), n_(n) {}
  iterator begin() const noexcept { return {first_, n_}; }
  iterator end() const noexcept { return {}; }
  std::size_t size() const noexcept { return static_cast<std::size_t>(n_); }

 private:
  const std::uint8_t* first_;
  std::uint64_t n_;
};
}  // namespace detail

// A read-only view of an encoded Node, for callers that only read it. Parsing checks the
// whole node in one walk over its bytes (the same checks, and the same Corruption, as
// deserialize<Node>) and decodes the header fields; the entries stay in the input and are
// read in order through keys(), values() and children(), each a list of n items. Nothing
// is allocated. The view borrows the input: the bytes must outlive the view and every Bytes
// it hands out.
class NodeView {
 public:
  // Byte strings read in order: iterating yields Bytes into the input.
  using StringList = detail::CheckedList<Bytes, detail::string_read_checked>;
  // Child page ids read in order.
  using ChildList = detail::CheckedList<PageId, detail::varint_read_checked>;

  // Parses one node at the front of `in` and advances it past the node.
  static Result<NodeView> parse(ReadCursor& in);
  // Parses one node at the front of `bytes` (trailing bytes are left unread).
  static Result<NodeView> parse(Bytes bytes) {
    ReadCursor in(bytes);
    return parse(in);
  }

  PageId next() const noexcept { return next_; }
  PageId merging_child() const noexcept { return merging_child_; }
  bool merging() const noexcept { return merging_; }
  std::uint8_t prefix_len() const noexcept { return prefix_len_; }
  Bytes lo() const noexcept { return lo_; }
  Bytes hi() const noexcept { return hi_; }
  bool is_leaf() const noexcept { return leaf_; }
  // The number of keys.
  std::size_t len() const noexcept { return static_cast<std::size_t>(n_); }
  // The node's own bytes within the input.
  Bytes encoded() const noexcept { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }

  StringList keys() const noexcept { return {keys_, n_}; }
  // The values of a leaf; an index node panics.
  StringList values() const;
  // The child page ids of an index node; a leaf panics.
  ChildList children() const;

  // The Node itself, as deserialize<Node> gives it.
  Node to_node() const;

 private:
  NodeView() = default;
  // Walks one encoded node at `begin`, checking every field and every entry against the
  // input that ends at `end`, and records its fields and the positions of its lists.
  static bool walk(const std::uint8_t* begin, const std::uint8_t* end, NodeView& view);

  const std::uint8_t* begin_ = nullptr;
  const std::uint8_t* end_ = nullptr;         // past the node's last byte
  const std::uint8_t* input_end_ = nullptr;   // past the input's last byte
  const std::uint8_t* keys_ = nullptr;        // the first key
  const std::uint8_t* second_ = nullptr;      // the first value or child
  std::uint64_t n_ = 0;
  PageId next_ = 0;
  PageId merging_child_ = 0;
  Bytes lo_, hi_;
  bool merging_ = false;
  bool leaf_ = true;
  std::uint8_t prefix_len_ = 0;
};

// Link: a tag byte (0 Set, 1 Del, 2 ParentMergeIntention, 3 ParentMergeConfirm,
// 4 ChildMergeCap), then key and value (Set), key (Del), or the child page id as a varint
// (ParentMergeIntention). A tag above 4 is Corruption.
std::uint64_t serialized_size(const Link& link) noexcept;
void serialize_into(const Link& link, WriteCursor& out);
template <>
Result<Link> deserialize<Link>(ReadCursor& in);

// Meta: for each tree in ascending name order, the name and the root page id as a varint;
// no count, no terminator: the entries fill the body. Decoding reads entries to the end of
// the input; a name seen twice keeps its later root; a name without a root is Corruption.
std::uint64_t serialized_size(const Meta& meta) noexcept;
void serialize_into(const Meta& meta, WriteCursor& out);
template <>
Result<Meta> deserialize<Meta>(ReadCursor& in);

// The whole encoding of x in a fresh buffer of exactly serialized_size(x) bytes.
template <class T>
std::vector<std::uint8_t> serialize(const T& x) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(serialized_size(x)));
  WriteCursor out(buf.data(), buf.size());
  serialize_into(x, out);
  return buf;
}

// A Node is sized in the same pass as it is written.
inline std::vector<std::uint8_t> serialize(const Node& node) {
  std::vector<std::uint8_t> buf;
  buf.resize(serialize_node(node, buf));
  return buf;
}

// Decodes one T from the front of `bytes` (trailing bytes are left unread).
template <class T>
Result<T> deserialize(Bytes bytes) {
  ReadCursor in(bytes);
  return deserialize<T>(in);
}

}  // namespace vosk
