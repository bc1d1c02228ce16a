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
// damaged length never sizes a buffer. Only the first 128 bytes at `lid` are copied for the
// header. The one buffer sized by a length the caller expects (read_message_shared) never
// reaches past the end of the segment.
//
// Every read from disk goes through parallel_io_unix (and so through its fault-injection
// table). Logs with target `vosk::pagecache::logger`.
//
// Threads: pure readers of shared files; any thread. A File is read with positional reads
// only, so one handle may serve many readers at once.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/src/config.h"
#include "engine/src/error.h"
#include "engine/src/ids.h"
#include "engine/src/ivec.h"
#include "engine/src/pagecache/header.h"
#include "engine/src/pagecache/parallel_io_unix.h"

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

// The length in the log of the message at `lid` of `segment` when it passes every check of
// read_message before its kind is looked at (no blob file is read) and is no Cap; nothing
// otherwise.
std::optional<std::uint32_t> intact_message_len(std::span<const std::uint8_t> segment, LogOffset lid,
                                                SegmentNumber expected, const RunningConfig& config);

// The segment number named by the first message of the segment at `seg_start` that is
// intact (a length that fits the segment, a kind other than Corrupted, a matching checksum;
// no blob is read), searched at every position from byte 20 to the red zone, where the
// bytes held by the file reach; nothing when none is. For a segment whose header is not
// valid: a message that survived says whose log the segment holds. Reads the segment (one
// read of up to segment_size bytes); errors: a failed read.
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
struct SharedMessageRead {
  MessageRead read{MessageRead::Corrupted{}};
  ArcBytes buf;
  Bytes body;
};
Result<SharedMessageRead> read_message_shared(const File& file, LogOffset lid, SegmentNumber expected,
                                              const RunningConfig& config, std::uint64_t expected_len);

}  // namespace vosk

template <>
struct fmt::formatter<vosk::MessageRead> : vosk::detail::DebugFormatter {
  template <class Ctx>
  auto format(const vosk::MessageRead& m, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", m.debug());
  }
};
