#include "core/src/records.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/src/json/writer.h"

namespace narvo::core {

using json::Field;
using json::Reader;
using json::Result;
using vosk::unexpected;

std::string to_hex(const ChunkId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : id) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// ---- reading

Result<ChunkId> read_chunk_id(Reader& r) {
  static constexpr std::string_view kExpecting = "an array of length 32";
  ChunkId id{};
  auto visit = [&](Reader::Seq& seq) -> Result<void> {
    for (std::size_t i = 0; i < id.size(); ++i) {
      auto more = seq.next();
      if (!more) return unexpected(std::move(more).error());
      if (!*more) return unexpected(json::invalid_length(i, kExpecting));
      auto b = r.read_unsigned(0xff, "u8");
      if (!b) return unexpected(std::move(b).error());
      id[i] = static_cast<std::uint8_t>(*b);
    }
    return {};
  };
  if (auto res = r.read_seq(kExpecting, visit); !res) return unexpected(std::move(res).error());
  return id;
}

Result<std::vector<std::string>> read_string_list(Reader& r, std::string_view element_expecting) {
  return json::read_list<std::string>(r, [&](Reader& rr) { return rr.read_string(element_expecting); });
}

Result<ChunkRef> read_chunk_ref(Reader& r) {
  ChunkRef out;
  const Field fields[] = {
      {"hash", false,
       [&](Reader& rr) -> Result<void> {
         auto v = read_chunk_id(rr);
         if (!v) return unexpected(std::move(v).error());
         out.hash = *v;
         return {};
       }},
      {"size", false,
       [&](Reader& rr) -> Result<void> {
         auto v = rr.read_unsigned(0xffffffffu, "u32");
         if (!v) return unexpected(std::move(v).error());
         out.size = static_cast<std::uint32_t>(*v);
         return {};
       }},
      {"hints", true,
       [&](Reader& rr) -> Result<void> {
         auto v = read_string_list(rr, "a string");
         if (!v) return unexpected(std::move(v).error());
         out.hints = std::move(*v);
         return {};
       }},
  };
  if (auto res = json::read_fields(r, "struct ChunkRef", "struct ChunkRef with 3 elements", fields); !res) {
    return unexpected(std::move(res).error());
  }
  return out;
}

Result<FileEntry> read_file_entry(Reader& r) {
  FileEntry out;
  const Field fields[] = {
      {"path", false,
       [&](Reader& rr) -> Result<void> {
         auto v = rr.read_string("a string");
         if (!v) return unexpected(std::move(v).error());
         out.path = std::move(*v);
         return {};
       }},
      {"modified", false,
       [&](Reader& rr) -> Result<void> {
         auto v = rr.read_unsigned(UINT64_MAX, "u64");
         if (!v) return unexpected(std::move(v).error());
         out.modified = *v;
         return {};
       }},
      {"size", false,
       [&](Reader& rr) -> Result<void> {
         auto v = rr.read_unsigned(UINT64_MAX, "u64");
         if (!v) return unexpected(std::move(v).error());
         out.size = *v;
         return {};
       }},
      {"chunks", false,
       [&](Reader& rr) -> Result<void> {
         auto v = json::read_list<ChunkRef>(rr, read_chunk_ref);
         if (!v) return unexpected(std::move(v).error());
         out.chunks = std::move(*v);
         return {};
       }},
  };
  if (auto res = json::read_fields(r, "struct FileEntry", "struct FileEntry with 4 elements", fields); !res) {
    return unexpected(std::move(res).error());
  }
  return out;
}

Result<ChunkData> read_chunk_data(Reader& r) {
  ChunkData out;
  const Field fields[] = {
      {"hash", false,
       [&](Reader& rr) -> Result<void> {
         auto v = read_chunk_id(rr);
         if (!v) return unexpected(std::move(v).error());
         out.hash = *v;
         return {};
       }},
      {"data", false,
       [&](Reader& rr) -> Result<void> {
         auto v = json::read_list<std::uint8_t>(rr, [](Reader& r2) -> Result<std::uint8_t> {
           auto b = r2.read_unsigned(0xff, "u8");
           if (!b) return unexpected(std::move(b).error());
           return static_cast<std::uint8_t>(*b);
         });
         if (!v) return unexpected(std::move(v).error());
         out.data = std::move(*v);
         return {};
       }},
  };
  if (auto res = json::read_fields(r, "struct ChunkData", "struct ChunkData with 2 elements", fields); !res) {
    return unexpected(std::move(res).error());
  }
  return out;
}

Result<FileEntry> file_entry_from_json(std::span<const std::uint8_t> bytes) {
  return json::read_document(bytes, read_file_entry);
}

Result<ChunkRef> chunk_ref_from_json(std::span<const std::uint8_t> bytes) {
  return json::read_document(bytes, read_chunk_ref);
}

Result<ChunkData> chunk_data_from_json(std::span<const std::uint8_t> bytes) {
  return json::read_document(bytes, read_chunk_data);
}

// ---- writing

void write_json(std::string& out, const ChunkId& id) { json::write_bytes(out, id); }

void write_string_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, list[i]);
  }
  out += ']';
}

void write_json(std::string& out, const ChunkRef& r) {
  out += '{';
  json::write_key(out, "hash");
  write_json(out, r.hash);
  out += ',';
  json::write_key(out, "size");
  json::write_u64(out, r.size);
  if (!r.hints.empty()) {
    out += ',';
    json::write_key(out, "hints");
    write_string_list(out, r.hints);
  }
  out += '}';
}

void write_json(std::string& out, const FileEntry& e) {
  out += '{';
  json::write_key(out, "path");
  json::write_string(out, e.path);
  out += ',';
  json::write_key(out, "modified");
  json::write_u64(out, e.modified);
  out += ',';
  json::write_key(out, "size");
  json::write_u64(out, e.size);
  out += ',';
  json::write_key(out, "chunks");
  out += '[';
  for (std::size_t i = 0; i < e.chunks.size(); ++i) {
    if (i) out += ',';
    write_json(out, e.chunks[i]);
  }
  out += "]}";
}

void write_json(std::string& out, const ChunkData& d) {
  out += '{';
  json::write_key(out, "hash");
  write_json(out, d.hash);
  out += ',';
  json::write_key(out, "data");
  json::write_bytes(out, d.data);
  out += '}';
}

// ---- Debug forms

namespace {

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

}  // namespace

std::string debug_string(const ChunkId& id) { return debug_bytes(id); }

std::string debug_string_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += json::debug_quoted(list[i]);
  }
  return out + "]";
}

std::string debug_string(const ChunkRef& r) {
  return fmt::format("ChunkRef {{ hash: {}, size: {}, hints: {} }}", debug_bytes(r.hash), r.size,
                     debug_string_list(r.hints));
}

std::string debug_string(const FileEntry& e) {
  std::string chunks = "[";
  for (std::size_t i = 0; i < e.chunks.size(); ++i) {
    if (i) chunks += ", ";
    chunks += debug_string(e.chunks[i]);
  }
  chunks += "]";
  return fmt::format("FileEntry {{ path: {}, modified: {}, size: {}, chunks: {} }}", json::debug_quoted(e.path),
                     e.modified, e.size, chunks);
}

std::string debug_string(const ChunkData& d) {
  return fmt::format("ChunkData {{ hash: {}, data: {} }}", debug_bytes(d.hash), debug_bytes(d.data));
}

}  // namespace narvo::core
