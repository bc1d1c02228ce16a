// A database directory written byte by byte from the file format alone: the `conf` file,
// segment headers, message headers, node, link, catalogue and counter bodies, blob files.
//
// Nothing here uses the engine's own encoders or its checksum (the byte layouts of the log
// come from log_bytes.h, which lays them out by hand too): a mistake that the engine's
// writer and reader share shows up as a database the engine cannot read as written here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/tests/support/log_bytes.h"

namespace handmade {

using Bytes = std::vector<std::uint8_t>;

// The standard CRC-32 of `a` followed by `b`.
inline std::uint32_t crc32(const Bytes& a, const Bytes& b = {}) {
  return vosk::testing::slow_crc32(b, vosk::testing::slow_crc32(a));
}
inline void put_le(Bytes& out, std::uint64_t v, int n) { vosk::testing::put_le_bytes(out, v, n); }
inline void varint(Bytes& out, std::uint64_t v) {
  Bytes b = vosk::testing::varint_bytes(v);
  out.insert(out.end(), b.begin(), b.end());
}

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline void ivec(Bytes& out, const Bytes& b) {
  varint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

// A tree node in its stored form: keys already without the node's first prefix_len bytes.
struct Node {
  std::uint64_t next = 0;
  std::uint64_t merging_child = 0;
  bool merging = false;
  std::uint8_t prefix_len = 0;
  Bytes lo, hi;
  bool index = false;
  std::vector<Bytes> keys;
  std::vector<Bytes> values;          // leaf
  std::vector<std::uint64_t> children;  // index

  Bytes encode() const {
    Bytes out;
    varint(out, next);
    varint(out, merging_child);
    out.push_back(merging ? 1 : 0);
    out.push_back(prefix_len);
    ivec(out, lo);
    ivec(out, hi);
    out.push_back(index ? 1 : 0);
    varint(out, keys.size());
    for (const Bytes& k : keys) ivec(out, k);
    if (index) {
      for (std::uint64_t c : children) varint(out, c);
    } else {
      for (const Bytes& v : values) ivec(out, v);
    }
    return out;
  }
};

inline Bytes link_set(const Bytes& stored_key, const Bytes& value) {
  Bytes out{0};
  ivec(out, stored_key);
  ivec(out, value);
  return out;
}
inline Bytes link_del(const Bytes& stored_key) {
  Bytes out{1};
  ivec(out, stored_key);
  return out;
}
// The catalogue: (name, root) entries in ascending name order.
inline Bytes meta(const std::vector<std::pair<Bytes, std::uint64_t>>& entries) {
  Bytes out;
  for (const auto& [name, root] : entries) {
    ivec(out, name);
    varint(out, root);
  }
  return out;
}
inline Bytes counter(std::uint64_t c) {
  Bytes out;
  varint(out, c);
  return out;
}

enum Kind : std::uint8_t {
  kCanceled = 1,
  kCap = 2,
  kBatchManifest = 3,
  kFree = 4,
  kCounter = 5,
  kInlineMeta = 6,
  kBlobMeta = 7,
  kInlineNode = 8,
  kBlobNode = 9,
  kInlineLink = 10,
  kBlobLink = 11,
};
inline constexpr std::uint64_t kBatchManifestPid = ~std::uint64_t{0} - 666;
inline constexpr std::uint64_t kNoPid = ~std::uint64_t{0};

inline Bytes segment_header(std::int64_t lsn, std::int64_t max_stable_lsn) {
  return vosk::testing::segment_header_bytes(lsn, max_stable_lsn);
}
inline Bytes message(std::uint8_t kind, std::uint64_t segment_number, std::uint64_t pid, const Bytes& body,
                     std::uint64_t declared_len) {
  return vosk::testing::message_bytes(kind, declared_len, segment_number, pid, body);
}
inline Bytes message(std::uint8_t kind, std::uint64_t segment_number, std::uint64_t pid, const Bytes& body) {
  return message(kind, segment_number, pid, body, body.size());
}

// The `db` file, segment after segment, with its blob files.
class Log {
 public:
  explicit Log(std::uint64_t segment_size) : ss_(segment_size) {}

  // Starts a segment at file offset `offset` with base lsn `lsn`.
  void begin_segment(std::uint64_t offset, std::int64_t lsn, std::int64_t max_stable_lsn) {
    seg_offset_ = offset;
    seg_lsn_ = lsn;
    if (file_.size() < offset + 20) file_.resize(offset + 20, 0);
    Bytes h = segment_header(lsn, max_stable_lsn);
    std::copy(h.begin(), h.end(), file_.begin() + static_cast<std::ptrdiff_t>(offset));
    pos_ = 20;
  }
  // Appends a message; returns its lsn.
  std::int64_t put(std::uint8_t kind, std::uint64_t pid, const Bytes& body) {
    return put_raw(message(kind, segment_number(), pid, body));
  }
  // A page fragment kept in a blob file named by the pointer message's lsn.
  std::int64_t put_blob(std::uint8_t kind, std::uint64_t pid, const Bytes& data) {
    std::int64_t lsn = current_lsn();
    blobs_.emplace_back(lsn, vosk::testing::blob_file_bytes(kind, data));
    Bytes body;
    put_le(body, static_cast<std::uint64_t>(lsn), 8);
    return put(kind, pid, body);
  }
  // The bytes of a reservation that was given up: kind Canceled, the body left as it was.
  std::int64_t put_canceled(std::uint64_t pid, const Bytes& body) {
    return put_raw(message(kCanceled, segment_number(), pid, body));
  }
  // Closes the segment: a Cap over the unused tail, zeros to its end.
  void cap() {
    std::uint64_t unused = ss_ - pos_;
    if (unused >= 32) {
      Bytes zeros(unused - 32, 0);
      Bytes m = message(kCap, segment_number(), kNoPid, zeros, unused - 32);
      m.resize(m.size() - zeros.size());  // header only: the rest of the segment is zero
      write_at(seg_offset_ + pos_, m);
    }
    if (file_.size() < seg_offset_ + ss_) file_.resize(seg_offset_ + ss_, 0);
    pos_ = ss_;
  }

  std::int64_t current_lsn() const { return seg_lsn_ + static_cast<std::int64_t>(pos_); }

  void write(const std::filesystem::path& dir) const {
    std::filesystem::create_directories(dir / "blobs");
    write_file(dir / "db", file_);
    for (const auto& [lsn, blob] : blobs_) write_file(dir / "blobs" / std::to_string(lsn), blob);
  }

  static void write_file(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }

 private:
  std::uint64_t segment_number() const { return static_cast<std::uint64_t>(seg_lsn_) / ss_; }
  std::int64_t put_raw(const Bytes& m) {
    std::int64_t lsn = current_lsn();
    write_at(seg_offset_ + pos_, m);
    pos_ += m.size();
    return lsn;
  }
  void write_at(std::uint64_t at, const Bytes& m) {
    if (file_.size() < at + m.size()) file_.resize(at + m.size(), 0);
    std::copy(m.begin(), m.end(), file_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  std::uint64_t ss_;
  Bytes file_;
  std::vector<std::pair<std::int64_t, Bytes>> blobs_;
  std::uint64_t seg_offset_ = 0;
  std::int64_t seg_lsn_ = 0;
  std::uint64_t pos_ = 0;
};

// The `conf` file: three lines of text and the CRC-32 of the text, little-endian.
inline Bytes conf(std::uint64_t segment_size) {
  Bytes text = bytes("segment_size: " + std::to_string(segment_size) +
                     "\nuse_compression: false\nversion: 0.34\n");
  std::uint32_t c = crc32(text);
  put_le(text, c, 4);
  return text;
}

// The file index of a node as another program writes it: the default tree (catalogue entry
// "__vosk__default") of one index root over three leaves, in two segments of 512 KiB (the
// engine's default segment size, so that a database opened with the defaults reads it).
//
// Segment 0: META, the counter, leaf 2 and the root 3, a canceled reservation, leaf 4, a
// batch manifest, a Cap. Segment 1: leaf 5 in a blob file (one value over the blob
// threshold), links on leaves 4 and 2 (a Set of a new key, a Del, a Set over an old value),
// page 6 written and freed. The log ends in the middle of segment 1.
struct IndexDb {
  // Final content of each tree page, links applied.
  Node leaf2, root3, leaf4, leaf5;
  std::uint64_t counter = 0;
  // The entries whose keys start with "file:", in key order: (key, value).
  std::vector<std::pair<Bytes, Bytes>> index;
};

inline Bytes long_path() { return bytes("/" + std::string(140000, 'p')); }

inline IndexDb write_index_db(const std::filesystem::path& dir) {
  constexpr std::uint64_t ss = 524288;
  IndexDb db;
  db.counter = 7;
  const Bytes b_old = bytes(R"({"path":"/b","modified":1,"size":1,"chunks":[]})");
  const Bytes b_new = bytes("[\"/b\",20,21,[]]\n \t\r\n");
  const Bytes hash(32, 0xab);
  std::string hash_json = "[";
  for (int i = 0; i < 32; ++i) hash_json += i == 0 ? "171" : ",171";
  hash_json += "]";

  Node& a = db.leaf2;
  a.next = 4;
  a.hi = bytes("file:/m");
  a.keys = {bytes("aaa"), bytes("file"), bytes("file:"), bytes("file:/a"), bytes("file:/b")};
  a.values = {bytes("not json"), bytes("{"),
              bytes(R"({"path":"","modified":0,"size":0,"chunks":[]})"),
              bytes(R"( {"size":5,"chunks":[{"hash":)" + hash_json +
                    R"(,"size":5,"hints":["x"]}],"extra":{"k":[1,2]},"path":"/a","modified":18446744073709551615} )"),
              b_old};

  Node& r = db.root3;
  r.index = true;
  r.keys = {bytes(""), bytes("file:/m"), bytes("file:/x")};
  r.children = {2, 4, 5};

  Node& b = db.leaf4;  // whole keys file:/m .. file:/x share "file:/"
  b.next = 5;
  b.prefix_len = 6;
  b.lo = bytes("file:/m");
  b.hi = bytes("file:/x");
  b.keys = {bytes("m"), bytes("p"), bytes("q"), bytes("r")};
  b.values = {bytes(R"({"path":"/m","modified":3,"size":4,"chunks":[]})"),
              bytes(R"({"path":"/p","modified":5,"size":6,"chunks":[]})"),
              bytes(R"({"path":"/q","modified":7,"size":8,"chunks":[]})"),
              bytes(R"(["/r",9,10,[[)" + hash_json + R"(,11]]])")};

  Node& c = db.leaf5;
  c.lo = bytes("file:/x");
  Bytes x = bytes(R"({"path":")");
  Bytes lp = long_path();
  x.insert(x.end(), lp.begin(), lp.end());
  Bytes x_tail = bytes(R"(","modified":12,"size":13,"chunks":[]})");
  x.insert(x.end(), x_tail.begin(), x_tail.end());
  c.keys = {bytes("file:/x"), bytes("file:/y"), bytes("file;"), bytes("filez"), bytes("zzz")};
  c.values = {x, bytes(R"({"path":"/y","modified":14,"size":15,"chunks":[]})"), bytes("no"), bytes("no"), bytes("no")};

  Log log(ss);
  log.begin_segment(0, 0, -1);
  log.put(kInlineMeta, 0, meta({{bytes("__vosk__default"), 3}}));
  log.put(kCounter, 1, counter(db.counter));
  log.put(kInlineNode, 2, a.encode());
  log.put(kInlineNode, 3, r.encode());
  log.put_canceled(6, bytes("half written"));
  log.put(kInlineNode, 4, b.encode());
  {
    Bytes body;
    put_le(body, static_cast<std::uint64_t>(log.current_lsn()), 8);
    log.put(kBatchManifest, kBatchManifestPid, body);
  }
  log.cap();

  log.begin_segment(ss, static_cast<std::int64_t>(ss), 1000);
  log.put_blob(kBlobNode, 5, c.encode());
  const Bytes n_value = bytes(R"({"path":"/n","modified":16,"size":17,"chunks":[]})");
  log.put(kInlineLink, 4, link_set(bytes("n"), n_value));
  log.put(kInlineLink, 4, link_del(bytes("q")));
  log.put(kInlineLink, 2, link_set(bytes("file:/b"), b_new));
  Node gone;
  gone.keys = {bytes("k")};
  gone.values = {bytes("v")};
  log.put(kInlineNode, 6, gone.encode());
  log.put(kFree, 6, {});

  // The links, applied.
  a.values[4] = b_new;
  b.keys = {bytes("m"), bytes("n"), bytes("p"), bytes("r")};
  b.values = {b.values[0], n_value, b.values[1], b.values[3]};

  std::filesystem::create_directories(dir);
  log.write(dir);
  Log::write_file(dir / "conf", conf(ss));

  auto add = [&db](const Node& n) {
    for (std::size_t i = 0; i < n.keys.size(); ++i) {
      Bytes whole(n.lo.begin(), n.lo.begin() + n.prefix_len);
      whole.insert(whole.end(), n.keys[i].begin(), n.keys[i].end());
      Bytes from = bytes("file:"), to = bytes("file;");
      if (whole >= from && whole < to) db.index.emplace_back(whole, n.values[i]);
    }
  };
  add(a);
  add(b);
  add(c);
  return db;
}

}  // namespace handmade
