// Reading the log back: positional reads that stop at the end of the file, segment headers,
// and one message at a position of a segment, with every check a message must pass before
// anything built on it may trust its bytes.
//
// `read_message` is the one place that decides what a position of the log holds. It takes
// a segment already in memory (at most segment_size bytes; fewer when the file ended inside
// the segment) and a file offset `lid` inside it, and answers with a MessageRead:
//   - Inline: a page message and its body;            Blob: a blob pointer and the blob;
//   - Canceled: an aborted reservation;              Cap: the padding that ends a segment;
//   - Corrupted: anything that fails a check (an impossible length, kind byte 0 or unknown,
//     a bad checksum, a segment number that is not the segment's, a manifest or blob
//     pointer whose body is not 8 bytes, a blob whose stored kind is not the pointer's);
//   - DanglingBlob: a checksummed blob pointer whose file does not exist;
//   - BatchManifest: the lsn that the log must have made stable for a batch to count.
// Errors are left for what cannot be judged from the bytes: a position past the bytes held
// or a body running past them ("failed to fill buffer", UnexpectedEof), a header the decoder
// refuses, and blob reads that fail for other reasons than a missing file.
//
// Nothing here allocates more than the checked message needs: a declared body length is
// compared with the room left in the segment before any byte of the body is touched, so a
// damaged length never sizes a buffer. The header is decoded from the first 128 bytes at
// `lid`: in place when the segment holds them all, else from a copy whose bytes past the
// segment's read as zero. The one buffer sized by a length the caller expects
// (read_message_shared) never reaches past the end of the segment.
//
// Every read from disk goes through file_io (and so through its fault-injection
// table). Logs with target `vosk::pagecache::logger`.
//
// Threads: pure readers of shared files; any thread. A File is read with positional reads
// only, so one handle may serve many readers at once.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/src/config.h"
#include "engine/src/error.h"
#include "engine/src/ids.h"
#include "engine/src/ivec.h"
#include "engine/src/pagecache/file_io.h"
#include "engine/src/pagecache/header.h"

namespace vosk {

// The header window copied out of a segment for a message read.
inline constexpr std::size_t MESSAGE_READ_WINDOW = 128;

// Reads at `offset` (+ bytes read so far) until `buf` is full or a read returns 0 (the end
// of the file); EINTR is repeated, every other failure is Io. Returns the bytes read; an
// empty buffer returns 0 at once.
Result<std::size_t> pread_exact_or_eof(const File& file, std::span<std::uint8_t> buf, LogOffset offset);

// Reads the 20 bytes at `lid` (bytes past the end of the file read as zero) and decodes
// them. A checksum mismatch or an lsn below `lid` is logged at debug level but is no error:
// the header comes back with its `ok` flag. Only a failed read is an error (Io).
Result<SegmentHeader> read_segment_header(const File& file, LogOffset lid);

// The outcome of reading one message. `inline_len` is the message's length in the log:
// encoded header length + body length (bounded by the segment size, hence 32 bits).
struct MessageRead {
  struct Inline {
    MessageHeader header;
    std::vector<std::uint8_t> body;
    std::uint32_t inline_len = 0;
    friend bool operator==(const Inline&, const Inline&) = default;
  };
  struct Blob {
    MessageHeader header;
    std::vector<std::uint8_t> data;
    Lsn blob_lsn = 0;
    std::uint32_t inline_len = 0;
    friend bool operator==(const Blob&, const Blob&) = default;
  };
  struct Canceled {
    std::uint32_t inline_len = 0;
    friend bool operator==(const Canceled&, const Canceled&) = default;
  };
  struct Cap {
    SegmentNumber segment_number;
    friend bool operator==(const Cap&, const Cap&) = default;
  };
  struct Corrupted {
    friend bool operator==(const Corrupted&, const Corrupted&) = default;
  };
  struct DanglingBlob {
    MessageHeader header;
    Lsn blob_lsn = 0;
    std::uint32_t inline_len = 0;
    friend bool operator==(const DanglingBlob&, const DanglingBlob&) = default;
  };
  struct BatchManifest {
    Lsn lsn = 0;
    std::uint32_t inline_len = 0;
    friend bool operator==(const BatchManifest&, const BatchManifest&) = default;
  };

  // In declared order.
  std::variant<Inline, Blob, Canceled, Cap, Corrupted, DanglingBlob, BatchManifest> v;

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v);
  }

  friend bool operator==(const MessageRead&, const MessageRead&) = default;

  // Tuple form with the header in its debug form and a body as its bytes in brackets:
  //   Inline(MessageHeader { crc32: .., kind: InlineNode, .. }, [97, 98, 99], 11)
  //   Blob(MessageHeader { .. }, [1, 2], 524308, 16)   Canceled(11)   Cap(SegmentNumber(3))
  //   Corrupted   DanglingBlob(MessageHeader { .. }, 524308, 16)   BatchManifest(1000, 16)
  std::string debug() const;
};

// What a message read keeps of the body of an Inline message: the log iterator only needs
// the message's place and length, the page reader needs the bytes.
enum class KeepBody : bool { No = false, Yes = true };

// Reads the message at file offset `lid` of `segment`, the bytes of the segment that starts
// at lid - (lid mod segment_size). `expected` is the number of that segment's lsn.
// `lid` must lie at least 20 bytes into the segment and at least 32 bytes before its end
// (a broken invariant otherwise: panic).
Result<MessageRead> read_message(std::span<const std::uint8_t> segment, LogOffset lid, SegmentNumber expected,
                                 const RunningConfig& config, KeepBody keep_body = KeepBody::Yes);

// A message that scan_intact_messages found: its position in the segment, its header and
// its length in the log.
struct IntactMessage {
  std::uint64_t pos = 0;
  MessageHeader header;
  std::uint32_t inline_len = 0;
};

// Where scan_intact_messages goes on after a message it found.
enum class ScanNext : std::uint8_t { Stop, Behind, NextByte };

// The one search of a segment's bytes for what survived in them: every position from `from`
// (at least byte 20) to the red zone, where the bytes held by `segment` reach, is tried as
// the start of a message; `found` is called for each one that passes the checks of
// read_message before its segment number (a length that fits the segment, a kind other than
// Corrupted, a matching checksum; no blob is read) and says whether the search stops, goes
// on behind the message, or at the next byte. `segment` holds the bytes of the segment that
// starts at file offset `seg_start`.
void scan_intact_messages(std::span<const std::uint8_t> segment, LogOffset seg_start, std::uint64_t from,
                          const RunningConfig& config, const std::function<ScanNext(const IntactMessage&)>& found);

// The segment number named by the first intact message (scan_intact_messages) of the
// segment at `seg_start`; nothing when none is. For a segment whose header is not valid: a
// message that survived says whose log the segment holds. Reads the segment (one read of up
// to segment_size bytes); errors: a failed read.
Result<std::optional<SegmentNumber>> first_intact_message(const File& file, LogOffset seg_start,
                                                          const RunningConfig& config);

// The same reader and checks for one message read straight from `db` at `lid`: the first
// 128 bytes by pread_exact_or_eof (a shorter read leaves the rest of the window zero), a
// body that does not fit in the window after the header with one exact read at lid +
// header length (a short read is an Io error of UnexpectedEof).
Result<MessageRead> read_message_at(const File& file, LogOffset lid, SegmentNumber expected,
                                    const RunningConfig& config);

// read_message_at with the message's bytes in one shared buffer, for readers that keep
// parts of the body (the page reader cuts a node's long strings out of it). The first
// read takes max(128, expected_len) bytes, never past the end of the segment, so a message
// of the expected length or shorter costs one read and one allocation; a longer one is
// read again whole into a buffer of its own, its body with one exact read. The outcome
// and its checks are those of read_message_at, except that an Inline outcome keeps no copy
// of its body: `body` is the body within `buf`. For every other outcome `buf` and `body`
// are empty. `expected_len` is only a hint: any value reads the same message, and a buffer
// more than twice the message's length (plus 128 bytes) is not kept: the message is then
// copied into one of its own size.
//
// With a ReadAhead the first read may be served from its window instead (see there): the
// bytes are copied out of it, and `from_window` says so. Whatever such bytes do not prove
// (an outcome other than Inline, or an error) is read again from the file without the
// window, so the outcome is always one that a read of the file gives.
struct SharedMessageRead {
  MessageRead read{MessageRead::Corrupted{}};
  ArcBytes buf;
  Bytes body;
  // The message's bytes came from a window read before this call.
  bool from_window = false;
};
class ReadAhead;
Result<SharedMessageRead> read_message_shared(const File& file, LogOffset lid, SegmentNumber expected,
                                              const RunningConfig& config, std::uint64_t expected_len,
                                              ReadAhead* ahead = nullptr);

// A window of one segment's bytes read ahead, for a reader that reads messages one after
// another at rising positions of a segment (a range scan reading each leaf's right sibling:
// leaves written one after the other lie close together in the log). Owned by that reader.
//
// A read at a position that lies after the position of the read before it, in the same
// segment and less than kWindow bytes on, fills the window: kWindow bytes from the
// position on (never past the segment's end) with one read. Later reads whose bytes lie
// within the window copy them from it instead of reading the file. Reads in any other
// order read the file as without a window, and a failed fill is no failure: the message is
// read on its own, as without a window.
//
// The window is a hint, never trusted: its bytes may have been read before a message was
// written at a position, or before the segment was reused. What a message from the window
// proves is what its checks prove (its checksum, and the segment number and page id its
// reader expects, which name one message of one use of a segment); anything else is read
// again from the file (read_message_shared) and the window is emptied.
//
// Memory: kWindow bytes from the first fill until the ReadAhead is destroyed; nothing read
// from it keeps it alive (messages are copied into buffers of their own).
// Threads: one reader at a time.
class ReadAhead {
 public:
  static constexpr std::size_t kWindow = 64 * 1024;

  // Forgets the window's bytes (the buffer is kept for the next fill).
  void clear() noexcept { held_ = 0; }

 private:
  friend Result<SharedMessageRead> read_message_shared(const File&, LogOffset, SegmentNumber, const RunningConfig&,
                                                       std::uint64_t, ReadAhead*);
  // The window holds [lid, lid + n) of `file`.
  bool covers(const File& file, LogOffset lid, std::size_t n) const noexcept {
    return held_ != 0 && file_ == &file && lid >= start_ && lid - start_ <= held_ && n <= held_ - (lid - start_);
  }
  // The bytes at `lid` that a read of the file gave when the window was filled (the rest
  // of the window lay past the file's end and reads as zero).
  std::size_t read_at(LogOffset lid) const noexcept {
    const std::uint64_t from = lid - start_;
    return from >= read_ ? 0 : static_cast<std::size_t>(read_ - from);
  }
  const std::uint8_t* at(LogOffset lid) const noexcept { return bytes_.get() + (lid - start_); }

  std::unique_ptr<std::uint8_t[]> bytes_;
  const File* file_ = nullptr;  // the file of the window and of `last_`
  LogOffset start_ = 0;
  std::uint64_t held_ = 0;  // bytes of the window; 0: empty
  std::uint64_t read_ = 0;  // of which the file held
  std::optional<LogOffset> last_;  // the position of the last read
};

}  // namespace vosk

template <>
struct fmt::formatter<vosk::MessageRead> : vosk::detail::DebugFormatter {
  template <class Ctx>
  auto format(const vosk::MessageRead& m, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", m.debug());
  }
};
