// The index records: FileEntry (one backed-up file), ChunkRef (one chunk of a file) and
// ChunkData (one chunk's bytes on the wire), with their JSON forms and Debug forms.
//
// Reading accepts a record as an object of its members (any order; other members are
// skipped; a member given twice or a missing member fails; a missing `hints` is the empty
// list) or as an array of its values in field order (`hints` may be left out). Nothing is
// validated beyond the JSON types: sizes need not match, chunks need not be unique.
//
// Writing is compact: FileEntry {"path":..,"modified":..,"size":..,"chunks":[..]},
// ChunkRef {"hash":[32 numbers],"size":..} plus "hints" only when there are any,
// ChunkData {"hash":[..],"data":[one number per byte]}.
//
// Records are plain values; each owns its texts, lists and bytes. Their in-memory form is
// kept close to the size of their text, since a peer's answer may hold millions of them:
// the hints of a chunk live in one block (a hint costs four bytes beyond its text), and
// the lists read from JSON are sized once, not grown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json/reader.h"

namespace narvo::core {

// A chunk's id: 32 bytes.
using ChunkId = std::array<std::uint8_t, 32>;

// The id as 64 lower-case hexadecimal digits, high digit first.
std::string to_hex(const ChunkId& id);

// The hints of a chunk: a list of texts in one block of 32-bit words, [count][capacity]
// [end offset of each text (capacity of them)][the texts' bytes], none for an empty list.
// The texts together may hold at most 4 GiB - 1 bytes (more is a std::length_error, as
// with the standard containers).
class Hints {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    const_iterator() = default;
    std::string_view operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    difference_type operator-(const const_iterator& o) const {
      return static_cast<difference_type>(i_) - static_cast<difference_type>(o.i_);
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    friend class Hints;
    const_iterator(const Hints* list, std::size_t i) : list_(list), i_(i) {}
    const Hints* list_ = nullptr;
    std::size_t i_ = 0;
  };

  // Builds a list in place: room for `count` texts of `bytes` bytes in all is taken at
  // once; more are still accepted (the block then grows).
  class Builder {
   public:
    Builder(std::size_t count, std::size_t bytes);
    void add(std::string_view text);
    Hints finish() &&;

   private:
    void grow(std::size_t count, std::size_t bytes);
    std::unique_ptr<std::uint32_t[]> block_;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
    std::size_t bytes_ = 0;
    std::size_t byte_capacity_ = 0;
  };

  Hints() = default;
  Hints(std::initializer_list<std::string_view> texts);
  explicit Hints(const std::vector<std::string>& texts);
  Hints(const Hints& other);
  Hints(Hints&&) noexcept = default;
  Hints& operator=(const Hints& other);
  Hints& operator=(Hints&&) noexcept = default;
  ~Hints() = default;

  bool empty() const { return block_ == nullptr; }
  std::size_t size() const { return block_ ? block_[0] : 0; }
  std::string_view operator[](std::size_t i) const;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  // Appends one text (copies the block: for a few additions, not for building a list).
  void push_back(std::string_view text);
  std::vector<std::string> to_vector() const;

  friend bool operator==(const Hints& a, const Hints& b);

 private:
  explicit Hints(std::unique_ptr<std::uint32_t[]> block) : block_(std::move(block)) {}
  template <class It>
  static Hints from_range(It first, It last, std::size_t count);
  std::size_t words() const;
  std::unique_ptr<std::uint32_t[]> block_;
};

struct ChunkRef {
  ChunkId hash{};
  std::uint32_t size = 0;
  Hints hints;

  bool operator==(const ChunkRef&) const = default;
};

struct FileEntry {
  std::string path;
  std::uint64_t modified = 0;
  std::uint64_t size = 0;
  std::vector<ChunkRef> chunks;

  bool operator==(const FileEntry&) const = default;
};

struct ChunkData {
  ChunkId hash{};
  std::vector<std::uint8_t> data;

  bool operator==(const ChunkData&) const = default;
};

}  // namespace narvo::core

// The shortest valid JSON of each record (bounds what a list of them reserves ahead):
// a chunk id [0,...] 65 bytes; ["",0,0,[]]; [[id],0]; [[id],[]].
template <>
inline constexpr std::size_t narvo::core::json::kMinElementBytes<narvo::core::ChunkId> = 65;
template <>
inline constexpr std::size_t narvo::core::json::kMinElementBytes<narvo::core::FileEntry> = 11;
template <>
inline constexpr std::size_t narvo::core::json::kMinElementBytes<narvo::core::ChunkRef> = 69;
template <>
inline constexpr std::size_t narvo::core::json::kMinElementBytes<narvo::core::ChunkData> = 70;

namespace narvo::core {

// ---- reading one value from a reader (inside a larger document)
json::Result<ChunkId> read_chunk_id(json::Reader& r);
json::Result<Hints> read_hints(json::Reader& r);
json::Result<ChunkRef> read_chunk_ref(json::Reader& r);
json::Result<FileEntry> read_file_entry(json::Reader& r);
// The same read member by member, without taking the compact written form directly (the
// reference that direct reading is held to).
json::Result<FileEntry> read_file_entry_members(json::Reader& r);
json::Result<ChunkData> read_chunk_data(json::Reader& r);

// ---- reading a whole document (white space around the value; nothing else after it)
json::Result<FileEntry> file_entry_from_json(std::span<const std::uint8_t> bytes);
json::Result<ChunkRef> chunk_ref_from_json(std::span<const std::uint8_t> bytes);
json::Result<ChunkData> chunk_data_from_json(std::span<const std::uint8_t> bytes);

// Whether `bytes` is exactly the text that write_json gives of the FileEntry they read to
// (compact, members in written order, no escapes, no empty hints list), so that the text
// can stand for its entry unchanged. False says nothing about whether the text reads.
bool is_written_file_entry(std::span<const std::uint8_t> bytes);

// ---- writing (appends to `out`; cannot fail)
void write_json(std::string& out, const ChunkId& id);
void write_json(std::string& out, const ChunkRef& r);
void write_json(std::string& out, const FileEntry& e);
void write_json(std::string& out, const ChunkData& d);
// The exact length of what write_json appends.
std::size_t json_size(const ChunkId& id);
std::size_t json_size(const ChunkRef& r);
std::size_t json_size(const FileEntry& e);
std::size_t json_size(const ChunkData& d);
template <class T>
std::string to_json(const T& value) {
  std::string out;
  out.reserve(json_size(value));
  write_json(out, value);
  return out;
}

// ---- Debug forms: ChunkRef { hash: [0, 1, ...], size: 5, hints: [] }
std::string debug_string(const ChunkId& id);
std::string debug_string(const ChunkRef& r);
std::string debug_string(const FileEntry& e);
std::string debug_string(const ChunkData& d);

// Helpers shared with the other JSON forms.
json::Result<std::vector<std::string>> read_string_list(json::Reader& r, std::string_view element_expecting);
void write_string_list(std::string& out, const std::vector<std::string>& list);
void write_string_list(std::string& out, const Hints& list);
std::string debug_string_list(const std::vector<std::string>& list);
std::string debug_string_list(const Hints& list);

}  // namespace narvo::core
