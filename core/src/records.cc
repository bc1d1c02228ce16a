#include "core/src/records.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/src/escape.h"
#include "base/src/utf8.h"
#include "core/src/json/writer.h"

namespace narvo::core {

using json::Field;
using json::Reader;
using json::Result;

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

// ---- Hints

namespace {
constexpr std::size_t kHintsHeaderWords = 2;  // count, capacity
std::size_t words_for(std::size_t count, std::size_t bytes) { return kHintsHeaderWords + count + (bytes + 3) / 4; }
}  // namespace

Hints::Builder::Builder(std::size_t count, std::size_t bytes) {
  if (count > 0) grow(count, bytes);
}

void Hints::Builder::grow(std::size_t count, std::size_t bytes) {
  if (count > UINT32_MAX || bytes > UINT32_MAX) throw std::length_error("hints too long");
  auto block = std::make_unique_for_overwrite<std::uint32_t[]>(words_for(count, bytes));
  if (block_) {
    std::copy_n(block_.get() + kHintsHeaderWords, count_, block.get() + kHintsHeaderWords);
    std::memcpy(block.get() + kHintsHeaderWords + count, block_.get() + kHintsHeaderWords + capacity_, bytes_);
  }
  block_ = std::move(block);
  capacity_ = count;
  byte_capacity_ = bytes;
}

void Hints::Builder::add(std::string_view text) {
  if (count_ == capacity_ || text.size() > byte_capacity_ - bytes_) {
    grow(std::max(capacity_ * 2, count_ + 1), std::max(byte_capacity_ * 2, bytes_ + text.size()));
  }
  std::uint32_t* ends = block_.get() + kHintsHeaderWords;
  std::memcpy(reinterpret_cast<char*>(ends + capacity_) + bytes_, text.data(), text.size());
  bytes_ += text.size();
  ends[count_++] = static_cast<std::uint32_t>(bytes_);
}

Hints Hints::Builder::finish() && {
  if (count_ == 0) return Hints();
  block_[0] = static_cast<std::uint32_t>(count_);
  block_[1] = static_cast<std::uint32_t>(capacity_);
  return Hints(std::move(block_));
}

template <class It>
Hints Hints::from_range(It first, It last, std::size_t count) {
  std::size_t bytes = 0;
  for (It i = first; i != last; ++i) bytes += std::string_view(*i).size();
  Builder b(count, bytes);
  for (It i = first; i != last; ++i) b.add(std::string_view(*i));
  return std::move(b).finish();
}

Hints::Hints(std::initializer_list<std::string_view> texts) : Hints(from_range(texts.begin(), texts.end(), texts.size())) {}
Hints::Hints(const std::vector<std::string>& texts) : Hints(from_range(texts.begin(), texts.end(), texts.size())) {}
Hints::Hints(const Hints& other) : Hints(from_range(other.begin(), other.end(), other.size())) {}

Hints& Hints::operator=(const Hints& other) {
  if (this != &other) *this = Hints(other);
  return *this;
}

std::string_view Hints::operator[](std::size_t i) const {
  const std::uint32_t* ends = block_.get() + kHintsHeaderWords;
  const char* text = reinterpret_cast<const char*>(ends + block_[1]);
  const std::uint32_t start = i == 0 ? 0 : ends[i - 1];
  return std::string_view(text + start, ends[i] - start);
}

void Hints::push_back(std::string_view text) {
  std::size_t bytes = text.size();
  for (std::string_view h : *this) bytes += h.size();
  Builder b(size() + 1, bytes);
  for (std::string_view h : *this) b.add(h);
  b.add(text);
  *this = std::move(b).finish();
}

std::vector<std::string> Hints::to_vector() const { return std::vector<std::string>(begin(), end()); }

bool operator==(const Hints& a, const Hints& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// ---- reading

Result<ChunkId> read_chunk_id(Reader& r) {
  static constexpr std::string_view kExpecting = "an array of length 32";
  ChunkId id{};
  if (r.read_plain_byte_array(id)) return id;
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

Result<Hints> read_hints(Reader& r) {
  std::optional<Hints::Builder> builder;
  auto visit = [&](Reader::Seq& seq) -> Result<void> {
    // Sized by a scan ahead: the texts decode to at most their raw bytes.
    const Reader::ArrayAhead ahead = r.scan_array_ahead();
    builder.emplace(std::min(ahead.elements, ahead.bytes / json::kMinElementBytes<std::string> + 1),
                    ahead.string_bytes);
    for (;;) {
      auto more = seq.next();
      if (!more) return unexpected(std::move(more).error());
      if (!*more) return {};
      auto text = r.read_string("a string");
      if (!text) return unexpected(std::move(text).error());
      builder->add(*text);
    }
  };
  if (auto res = r.read_seq("a sequence", visit); !res) return unexpected(std::move(res).error());
  return std::move(*builder).finish();
}

Result<ChunkRef> read_chunk_ref(Reader& r) {
  ChunkRef out;
  const Field fields[] = {
      json::field_of("hash", false, out.hash, read_chunk_id),
      json::field_of("size", false, out.size, [](Reader& rr) { return rr.read_unsigned(0xffffffffu, "u32"); }),
      json::field_of("hints", true, out.hints, read_hints),
  };
  if (auto res = json::read_fields(r, "struct ChunkRef", "struct ChunkRef with 3 elements", fields); !res) {
    return unexpected(std::move(res).error());
  }
  return out;
}

namespace {

// Levels of nesting in a FileEntry: the entry, its chunks, a chunk, and a chunk's hash or hints.
constexpr int kFileEntryDepth = 4;

// A cursor over the compact text that write_json gives of a FileEntry: members in their
// written order, no white space, strings without escapes. Each step either takes exactly
// what the general reader would take there, to the same value, or fails and leaves the
// text to the general reader.
class CompactText {
 public:
  explicit CompactText(std::span<const std::uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool done() const { return at_ == end_; }
  bool next_is(char c) const { return at_ != end_ && *at_ == static_cast<std::uint8_t>(c); }
  const std::uint8_t* position() const { return at_; }

  bool literal(std::string_view text) {
    if (static_cast<std::size_t>(end_ - at_) < text.size() || std::memcmp(at_, text.data(), text.size()) != 0) {
      return false;
    }
    at_ += text.size();
    return true;
  }

  // An unsigned number of at most `max`: digits without a leading zero. What may follow
  // (a separator, not a fraction or an exponent) the caller's next literal checks.
  bool number(std::uint64_t max, std::uint64_t& out) {
    const std::uint8_t* p = at_;
    if (p == end_ || static_cast<unsigned>(*p - '0') > 9) return false;
    std::uint64_t v = *p++ - '0';
    if (v != 0) {
      while (p != end_ && static_cast<unsigned>(*p - '0') <= 9) {
        const unsigned d = *p - '0';
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
        ++p;
      }
    }
    if (v > max) return false;
    out = v;
    at_ = p;
    return true;
  }

  // "[" and exactly `n` numbers (n > 0) from 0 to 255 (as number() takes them) separated
  // by "," and closed by "]"; stored in `out` unless it is null. Nothing is taken on failure.
  // A chunk id is 32 of them, most of what a compact index entry holds: one pass over the
  // bytes, without the general number() and literal() steps.
  bool byte_list(std::size_t n, std::uint8_t* out) {
    const std::uint8_t* p = at_;
    if (p == end_ || *p != '[') return false;
    ++p;
    for (std::size_t i = 0; i < n; ++i) {
      if (p == end_) return false;
      unsigned v = static_cast<unsigned>(*p - '0');
      if (v > 9) return false;
      ++p;
      if (v != 0) {  // up to two more digits; a fourth one makes it too large
        for (int more = 0; more < 2 && p != end_ && static_cast<unsigned>(*p - '0') <= 9; ++more, ++p) {
          v = v * 10 + static_cast<unsigned>(*p - '0');
        }
        if (v > 0xff || (p != end_ && static_cast<unsigned>(*p - '0') <= 9)) return false;
      }
      if (p == end_ || *p != (i + 1 < n ? ',' : ']')) return false;
      ++p;
      if (out) out[i] = static_cast<std::uint8_t>(v);
    }
    at_ = p;
    return true;
  }

  // A string of well-formed UTF-8 without escapes or control characters.
  bool text(std::string_view& out) {
    if (!next_is('"')) return false;
    const std::uint8_t* const first = at_ + 1;
    const std::uint8_t* q = first;
    for (; q != end_ && *q != '"'; ++q) {
      if (*q == '\\' || *q < 0x20) return false;
    }
    if (q == end_) return false;
    out = std::string_view(reinterpret_cast<const char*>(first), static_cast<std::size_t>(q - first));
    if (!is_valid_utf8(out)) return false;
    at_ = q + 1;
    return true;
  }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

// Each compact_ step below stores what it read in `out`, or only walks over the text when
// `out` is null; `written` asks for what write_json alone writes (no empty hints list),
// so that a text that passes is its own written form.

bool compact_chunk_id(CompactText& t, ChunkId* id) {
  return t.byte_list(std::tuple_size_v<ChunkId>, id ? id->data() : nullptr);
}

// The texts of a hints array after its '[', up to and with its ']'.
bool compact_hints(CompactText& t, Hints* out, bool written) {
  if (t.literal("]")) return !written;  // write_json leaves an empty list out
  if (!out) {
    for (;;) {
      std::string_view h;
      if (!t.text(h)) return false;
      if (t.literal("]")) return true;
      if (!t.literal(",")) return false;
    }
  }
  // Counted first, so that the hints take their final size at once.
  CompactText ahead = t;
  std::size_t count = 0, bytes = 0;
  for (;;) {
    std::string_view h;
    if (!ahead.text(h)) return false;
    ++count;
    bytes += h.size();
    if (ahead.literal("]")) break;
    if (!ahead.literal(",")) return false;
  }
  Hints::Builder builder(count, bytes);
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view h;
    t.text(h);
    t.literal(i + 1 < count ? "," : "]");
    builder.add(h);
  }
  *out = std::move(builder).finish();
  return true;
}

bool compact_chunk_ref(CompactText& t, ChunkRef* out, bool written) {
  std::uint64_t size;
  if (!t.literal("{\"hash\":") || !compact_chunk_id(t, out ? &out->hash : nullptr) || !t.literal(",\"size\":") ||
      !t.number(0xffffffffu, size)) {
    return false;
  }
  if (out) out->size = static_cast<std::uint32_t>(size);
  if (t.literal(",\"hints\":[") && !compact_hints(t, out ? &out->hints : nullptr, written)) return false;
  return t.literal("}");
}

// The members of a compact entry up to and with the '[' of its chunks.
bool compact_file_head(CompactText& t, std::string_view& path, std::uint64_t& modified, std::uint64_t& size) {
  return t.literal("{\"path\":") && t.text(path) && t.literal(",\"modified\":") && t.number(UINT64_MAX, modified) &&
         t.literal(",\"size\":") && t.number(UINT64_MAX, size) && t.literal(",\"chunks\":[");
}

// The number of chunks in a compact list after its '[', which must not be empty, walked
// up to and with its ']'.
bool compact_chunks_counted(CompactText& t, std::size_t& count) {
  for (;;) {
    if (!compact_chunk_ref(t, nullptr, false)) return false;
    ++count;
    if (t.literal("]")) return true;
    if (!t.literal(",")) return false;
  }
}

// The chunks of a compact entry after the '[' of its list, up to and with its ']';
// `out` null: only walked over.
bool compact_chunks(CompactText& t, std::vector<ChunkRef>* out, bool written) {
  if (t.literal("]")) return true;
  if (out) {
    // The list takes its final size at once. A short one (most entries have a few chunks)
    // is read in one pass into room here and moved into place; for a longer one, the rest
    // after the first ones is counted before it is read.
    constexpr std::size_t kShort = 8;
    std::array<ChunkRef, kShort> first;
    for (std::size_t n = 0; n < kShort; ++n) {
      if (!compact_chunk_ref(t, &first[n], written)) return false;
      if (t.literal("]")) {
        out->reserve(n + 1);
        for (std::size_t i = 0; i <= n; ++i) out->push_back(std::move(first[i]));
        return true;
      }
      if (!t.literal(",")) return false;
    }
    CompactText ahead = t;
    std::size_t count = 0;
    if (!compact_chunks_counted(ahead, count)) return false;
    out->reserve(kShort + count);
    for (ChunkRef& c : first) out->push_back(std::move(c));
  }
  for (;;) {
    if (!compact_chunk_ref(t, out ? &out->emplace_back() : nullptr, written)) return false;
    if (t.literal("]")) return true;
    if (!t.literal(",")) return false;
  }
}

// One FileEntry in the compact written form at `t`, its text taken up to its closing '}'.
bool compact_file_entry_at(CompactText& t, FileEntry& out) {
  std::string_view path;
  if (!compact_file_head(t, path, out.modified, out.size)) return false;
  out.path = path;
  return compact_chunks(t, &out.chunks, false) && t.literal("}");
}

// The FileEntry of a text in the compact written form, or nothing for any other text.
std::optional<FileEntry> compact_file_entry(std::span<const std::uint8_t> bytes) {
  CompactText t(bytes);
  FileEntry out;
  if (!compact_file_entry_at(t, out) || !t.done()) return std::nullopt;
  return out;
}

}  // namespace

Result<FileEntry> read_file_entry(Reader& r) {
  // An entry in the compact written form (as every answer writes them) is taken directly;
  // anything else, or anything that form does not hold, by its members.
  r.parse_whitespace();
  if (r.allows_nesting(kFileEntryDepth)) {
    CompactText t(r.rest());
    FileEntry out;
    if (compact_file_entry_at(t, out)) {
      r.skip(static_cast<std::size_t>(t.position() - r.rest().data()));
      return out;
    }
  }
  return read_file_entry_members(r);
}

Result<FileEntry> read_file_entry_members(Reader& r) {
  FileEntry out;
  const auto u64 = [](Reader& rr) { return rr.read_unsigned(UINT64_MAX, "u64"); };
  const Field fields[] = {
      json::field_of("path", false, out.path, [](Reader& rr) { return rr.read_string("a string"); }),
      json::field_of("modified", false, out.modified, u64),
      json::field_of("size", false, out.size, u64),
      json::field_of("chunks", false, out.chunks,
                     [](Reader& rr) { return json::read_list<ChunkRef>(rr, read_chunk_ref); }),
  };
  if (auto res = json::read_fields(r, "struct FileEntry", "struct FileEntry with 4 elements", fields); !res) {
    return unexpected(std::move(res).error());
  }
  return out;
}

Result<ChunkData> read_chunk_data(Reader& r) {
  ChunkData out;
  const Field fields[] = {
      json::field_of("hash", false, out.hash, read_chunk_id),
      json::field_of("data", false, out.data,
                     [](Reader& rr) {
                       return json::read_list<std::uint8_t>(rr, [](Reader& r2) -> Result<std::uint8_t> {
                         auto b = r2.read_unsigned(0xff, "u8");
                         if (!b) return unexpected(std::move(b).error());
                         return static_cast<std::uint8_t>(*b);
                       });
                     }),
  };
  if (auto res = json::read_fields(r, "struct ChunkData", "struct ChunkData with 2 elements", fields); !res) {
    return unexpected(std::move(res).error());
  }
  return out;
}


bool is_written_file_entry(std::span<const std::uint8_t> bytes) {
  CompactText t(bytes);
  std::string_view path;
  std::uint64_t modified, size;
  return compact_file_head(t, path, modified, size) && compact_chunks(t, nullptr, true) && t.literal("}") && t.done();
}

Result<FileEntry> file_entry_from_json(std::span<const std::uint8_t> bytes) {
  // The index holds entries in the compact form: read that directly, and anything else
  // (or anything it fails on, for the exact error) with the general reader.
  if (auto entry = compact_file_entry(bytes)) return std::move(*entry);
  return json::read_document(bytes, read_file_entry_members);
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

void write_string_list(std::string& out, const Hints& list) {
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

std::size_t json_size(const ChunkId& id) { return json::bytes_json_size(id); }

std::size_t json_size(const ChunkRef& r) {
  // {"hash":[..],"size":N} and ,"hints":[..] when there are hints.
  std::size_t size = sizeof(R"({"hash":,"size":})") - 1 + json::bytes_json_size(r.hash) + json::u64_json_size(r.size);
  if (!r.hints.empty()) {
    size += sizeof(R"(,"hints":[])") - 1 + r.hints.size() - 1;
    for (std::string_view h : r.hints) size += json::string_json_size(h);
  }
  return size;
}

std::size_t json_size(const FileEntry& e) {
  std::size_t size = sizeof(R"({"path":,"modified":,"size":,"chunks":[]})") - 1 + json::string_json_size(e.path) +
                     json::u64_json_size(e.modified) + json::u64_json_size(e.size);
  if (!e.chunks.empty()) size += e.chunks.size() - 1;
  for (const auto& c : e.chunks) size += json_size(c);
  return size;
}

std::size_t json_size(const ChunkData& d) {
  return sizeof(R"({"hash":,"data":})") - 1 + json::bytes_json_size(d.hash) + json::bytes_json_size(d.data);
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
    out += debug_quoted(list[i]);
  }
  return out + "]";
}

std::string debug_string_list(const Hints& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(std::string(list[i]));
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
  return fmt::format("FileEntry {{ path: {}, modified: {}, size: {}, chunks: {} }}", debug_quoted(e.path),
                     e.modified, e.size, chunks);
}

std::string debug_string(const ChunkData& d) {
  return fmt::format("ChunkData {{ hash: {}, data: {} }}", debug_bytes(d.hash), debug_bytes(d.data));
}

}  // namespace narvo::core
