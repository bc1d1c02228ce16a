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
// Records are plain values; each owns its texts, lists and bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/src/json/reader.h"

namespace narvo::core {

// A chunk's id: 32 bytes.
using ChunkId = std::array<std::uint8_t, 32>;

// The id as 64 lower-case hexadecimal digits, high digit first.
std::string to_hex(const ChunkId& id);

struct ChunkRef {
  ChunkId hash{};
  std::uint32_t size = 0;
  std::vector<std::string> hints;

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

// ---- reading one value from a reader (inside a larger document)
json::Result<ChunkId> read_chunk_id(json::Reader& r);
json::Result<ChunkRef> read_chunk_ref(json::Reader& r);
json::Result<FileEntry> read_file_entry(json::Reader& r);
json::Result<ChunkData> read_chunk_data(json::Reader& r);

// ---- reading a whole document (white space around the value; nothing else after it)
json::Result<FileEntry> file_entry_from_json(std::span<const std::uint8_t> bytes);
json::Result<ChunkRef> chunk_ref_from_json(std::span<const std::uint8_t> bytes);
json::Result<ChunkData> chunk_data_from_json(std::span<const std::uint8_t> bytes);

// ---- writing (appends to `out`; cannot fail)
void write_json(std::string& out, const ChunkId& id);
void write_json(std::string& out, const ChunkRef& r);
void write_json(std::string& out, const FileEntry& e);
void write_json(std::string& out, const ChunkData& d);
template <class T>
std::string to_json(const T& value) {
  std::string out;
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
std::string debug_string_list(const std::vector<std::string>& list);

}  // namespace narvo::core
