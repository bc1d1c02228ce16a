// Bytes of the log file `db` written out by hand from its layout, for tests and fuzzers that
// must not share a mistake with the engine's own encoders: the CRC-32 is computed bit by bit
// here, varints and headers are laid out field by field.
//
//   segment header: NOT crc32(bytes 4..20) LE32, lsn ^ 0x7fff.. LE64, max_stable ^ 0x7fff.. LE64
//   message: crc LE32, kind, varint len, varint segment number, varint pid, body; the crc is
//            NOT crc32(body, then header bytes 4..)
//
// TempDbDir makes a database directory (with `blobs`) below TMPDIR and removes it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/src/config.h"
#include "engine/src/pagecache/file_io.h"
#include "tests/support/temp_dir.h"

namespace vosk::testing {

using ByteVec = std::vector<std::uint8_t>;

// Bitwise CRC-32 (IEEE, reflected, initial all ones, final complement), continuable.
inline std::uint32_t slow_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0) {
  crc = ~crc;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void put_le_bytes(ByteVec& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The engine varint, shortest form.
inline ByteVec varint_bytes(std::uint64_t v) {
  ByteVec out;
  if (v <= 240) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 2287) {
    out.push_back(static_cast<std::uint8_t>(241 + ((v - 240) >> 8)));
    out.push_back(static_cast<std::uint8_t>((v - 240) & 255));
  } else if (v <= 67823) {
    out.push_back(249);
    out.push_back(static_cast<std::uint8_t>((v - 2288) >> 8));
    out.push_back(static_cast<std::uint8_t>((v - 2288) & 255));
  } else {
    int width = 3;
    while (width < 8 && (v >> (8 * width)) != 0) ++width;
    out.push_back(static_cast<std::uint8_t>(247 + width));
    put_le_bytes(out, v, width);
  }
  return out;
}

inline ByteVec segment_header_bytes(std::int64_t lsn, std::int64_t max_stable_lsn) {
  ByteVec out(4, 0);
  put_le_bytes(out, static_cast<std::uint64_t>(lsn) ^ 0x7fffffffffffffffULL, 8);
  put_le_bytes(out, static_cast<std::uint64_t>(max_stable_lsn) ^ 0x7fffffffffffffffULL, 8);
  std::uint32_t crc = ~slow_crc32(std::span<const std::uint8_t>(out).subspan(4));
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  return out;
}

// A message with kind byte `kind` and a declared body length `len` (normally body.size()).
inline ByteVec message_bytes(std::uint8_t kind, std::uint64_t len, std::uint64_t segment_number, std::uint64_t pid,
                             std::span<const std::uint8_t> body) {
  ByteVec out;
  out.reserve(32 + body.size());
  out.resize(4, 0);
  out.push_back(kind);
  for (auto part : {varint_bytes(len), varint_bytes(segment_number), varint_bytes(pid)}) {
    out.insert(out.end(), part.begin(), part.end());
  }
  std::uint32_t crc = slow_crc32(body);
  crc = ~slow_crc32(std::span<const std::uint8_t>(out).subspan(4), crc);
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline ByteVec message_bytes(std::uint8_t kind, std::uint64_t segment_number, std::uint64_t pid,
                             std::span<const std::uint8_t> body) {
  return message_bytes(kind, body.size(), segment_number, pid, body);
}

inline ByteVec le64_bytes(std::int64_t v) {
  ByteVec out;
  put_le_bytes(out, static_cast<std::uint64_t>(v), 8);
  return out;
}

// The blob file of a fragment: crc32(kind, data) LE32, kind, data.
inline ByteVec blob_file_bytes(std::uint8_t kind, std::span<const std::uint8_t> data) {
  ByteVec tail{kind};
  tail.insert(tail.end(), data.begin(), data.end());
  ByteVec out;
  put_le_bytes(out, slow_crc32(tail), 4);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// A `db` image built segment by segment.
class DbImage {
 public:
  explicit DbImage(std::uint64_t segment_size) : segment_size_(segment_size) {}

  std::uint64_t segment_size() const { return segment_size_; }
  ByteVec& bytes() { return bytes_; }
  const ByteVec& bytes() const { return bytes_; }

  // Writes `data` at `offset`, growing the image with zeros as needed.
  void put(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (bytes_.size() < offset + data.size()) bytes_.resize(offset + data.size(), 0);
    if (!data.empty()) std::memcpy(bytes_.data() + offset, data.data(), data.size());
  }
  // Zero-fills the segment at `index`.
  void zero_segment(std::uint64_t index) {
    if (bytes_.size() < (index + 1) * segment_size_) bytes_.resize((index + 1) * segment_size_, 0);
    std::memset(bytes_.data() + index * segment_size_, 0, segment_size_);
  }

  // Starts a segment at `index` with base lsn `lsn`; messages are appended after it.
  void begin_segment(std::uint64_t index, std::int64_t lsn, std::int64_t max_stable_lsn = -1) {
    zero_segment(index);
    put(index * segment_size_, segment_header_bytes(lsn, max_stable_lsn));
    segment_start_ = index * segment_size_;
    cur_offset_ = segment_start_ + 20;
    cur_lsn_ = lsn + 20;
  }
  std::uint64_t segment_number() const { return static_cast<std::uint64_t>(cur_lsn_) / segment_size_; }
  std::uint64_t offset() const { return cur_offset_; }
  // The end offset of the segment being written.
  std::uint64_t segment_end() const { return segment_start_ + segment_size_; }
  std::int64_t lsn() const { return cur_lsn_; }

  // Appends `msg` (whole encoded message) at the current position; returns its offset.
  std::uint64_t append(const ByteVec& msg) {
    std::uint64_t at = cur_offset_;
    put(at, msg);
    cur_offset_ += msg.size();
    cur_lsn_ += static_cast<std::int64_t>(msg.size());
    return at;
  }
  std::uint64_t append(std::uint8_t kind, std::uint64_t pid, const ByteVec& body) {
    return append(message_bytes(kind, segment_number(), pid, body));
  }
  // Closes the current segment: a Cap when 32 bytes or more are left, else zeros. Returns
  // the Cap's offset (or the first zero byte's).
  std::uint64_t cap() {
    std::uint64_t unused = segment_end() - cur_offset_;
    std::uint64_t at = cur_offset_;
    if (unused >= 32) {
      ByteVec zeros(static_cast<std::size_t>(unused - 32), 0);
      ByteVec cap = message_bytes(2, unused - 32, segment_number(), ~std::uint64_t{0}, zeros);
      cap.resize(static_cast<std::size_t>(unused), 0);
      put(at, cap);
    }
    return at;
  }

 private:
  std::uint64_t segment_size_;
  ByteVec bytes_;
  std::uint64_t segment_start_ = 0;
  std::uint64_t cur_offset_ = 0;
  std::int64_t cur_lsn_ = 0;
};

// A database directory below TMPDIR with `blobs`, its `db` file and a RunningConfig.
class TempDbDir {
 public:
  explicit TempDbDir(std::uint64_t segment_size, const std::string& name = "vosk-log-test")
      : temp_(name), dir_(temp_.path()) {
    std::filesystem::create_directories(dir_ / "blobs");
    config_.path(dir_).segment_size(segment_size);
    reopen();
  }
  TempDbDir(const TempDbDir&) = delete;
  TempDbDir& operator=(const TempDbDir&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const RunningConfig& config() const { return *rc_; }

  // From now on the database's files go through `io` (`db` is opened again through it).
  void use_file_io(std::shared_ptr<FileIo> io) {
    config_.file_io(std::move(io));
    reopen();
  }

  // Replaces the whole `db` file.
  void write_db(const ByteVec& bytes) {
    std::ofstream out(dir_ / "db", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    reopen();
  }
  void write_blob_file(std::int64_t lsn, const ByteVec& bytes) {
    std::ofstream out(rc_->blob_path(lsn), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void remove_blob_file(std::int64_t lsn) {
    std::error_code ec;
    std::filesystem::remove(rc_->blob_path(lsn), ec);
  }

 private:
  void reopen() {
    rc_.reset();
    auto f = File::open(config_->file_io, dir_ / "db", O_RDWR | O_CREAT, 0644);
    if (!f) std::abort();
    rc_.emplace(config_, Arc<File>::make(std::move(*f)));
  }

  // Declared first, so removed last: after the running config has closed `db`.
  narvo::test::TempDir temp_;
  std::filesystem::path dir_;
  Config config_;
  std::optional<RunningConfig> rc_;
};

}  // namespace vosk::testing
