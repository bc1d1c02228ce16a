#include "engine/src/pagecache/log_read.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/src/panic.h"
#include "engine/src/crc32.h"
#include "engine/src/ivec.h"
#include "engine/src/log.h"
#include "engine/src/pagecache/blob_io.h"

namespace vosk {

using narvo::panic;

namespace {

constexpr std::string_view kTarget = "vosk::pagecache::logger";

using Window = std::array<std::uint8_t, MESSAGE_READ_WINDOW>;
// The first 128 bytes at a message's position, wherever they are held.
using WindowBytes = std::span<const std::uint8_t, MESSAGE_READ_WINDOW>;

Error fill_error() { return Error::io(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill buffer")); }

Lsn le_i64(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return static_cast<Lsn>(v);
}

// The start of the segment that holds `lid`, after the red-zone checks every reader makes.
LogOffset checked_segment_start(LogOffset lid, std::uint64_t segment_size) {
  LogOffset seg_start = lid - lid % segment_size;
  VOSK_LOG(Trace, kTarget, "reading message from segment: {} at lid: {}", seg_start, lid);
  if (lid < seg_start + SEG_HEADER_LEN) panic("assertion failed: seg_start + SEG_HEADER_LEN as LogOffset <= lid");
  if (lid > seg_start + segment_size - MINIMUM_SEGMENT_TAIL) panic("tried to read a message from the red zone");
  return seg_start;
}

// A message whose header decodes, whose length fits the segment, whose kind is not
// Corrupted and whose checksum matches, with the body it was checked over.
struct Checked {
  MessageHeader header;
  std::size_t header_len = 0;
  std::span<const std::uint8_t> body;
};

// The checks every reader makes on the message whose first 128 bytes are `window`, before
// the segment number: true when it passes them (`out` then holds its header and body),
// false when one fails. `fetch_body(header_len, len)` gives the body when it does not fit
// in the window after the header; it is only called with a len that fits in the segment.
// Errors: the header decoder's, and the fetch's.
template <class FetchBody>
[[gnu::always_inline]] inline Result<bool> check_message(WindowBytes window, LogOffset lid, LogOffset seg_start,
                                                         std::uint64_t segment_size, FetchBody&& fetch_body,
                                                         Checked& out) {
  ReadCursor cursor{Bytes(window.data(), window.size())};
  auto decoded = MessageHeader::deserialize(cursor);
  if (!decoded) return unexpected(std::move(decoded).error());
  out.header = *decoded;
  out.header_len = window.size() - cursor.remaining();
  const MessageHeader& header = out.header;
  VOSK_LOG(Trace, kTarget, "read message header at lid {}: {:?}", lid, header);

  // The red-zone check of the caller leaves at least 32 bytes, and a header is at most 32.
  const std::uint64_t room = seg_start + segment_size - lid - out.header_len;
  if (header.len > room) {
    VOSK_LOG(Trace, kTarget, "read a corrupted message with impossibly long length {:?}", header);
    return false;
  }
  if (header.kind == MessageKind::Corrupted) {
    VOSK_LOG(Trace, kTarget, "read a corrupted message with Corrupted MessageKind: {:?}", header);
    return false;
  }
  const auto len = static_cast<std::size_t>(header.len);
  if (out.header_len + len <= window.size()) {
    out.body = Bytes(window.data() + out.header_len, len);
  } else {
    auto fetched = fetch_body(out.header_len, len);
    if (!fetched) return unexpected(std::move(fetched).error());
    out.body = *fetched;
  }
  if (!message_intact(header.crc32, Bytes(window.data(), out.header_len), out.body)) {
    VOSK_LOG(Trace, kTarget, "read a message with a bad checksum with header {:?}", header);
    return false;
  }
  return true;
}

// Copies the bytes of `segment` (the segment's bytes as far as the file held them) from
// `pos` on into `window`, zeroing what the segment does not fill; false when `pos` lies
// past the bytes held.
[[gnu::always_inline]] inline bool fill_window(std::span<const std::uint8_t> segment, std::uint64_t pos,
                                               Window& window) {
  if (pos > segment.size()) return false;
  const std::size_t copied = std::min<std::size_t>(window.size(), segment.size() - pos);
  if (copied != 0) std::memcpy(window.data(), segment.data() + pos, copied);
  std::memset(window.data() + copied, 0, window.size() - copied);
  return true;
}

// The first 128 bytes at `pos` of `segment`: in place when the segment holds them all,
// else copied into `scratch` and zero-filled (fill_window); none when `pos` lies past the
// bytes held.
[[gnu::always_inline]] inline std::optional<WindowBytes> window_at(std::span<const std::uint8_t> segment,
                                                                   std::uint64_t pos, Window& scratch) {
  if (pos <= segment.size() && segment.size() - pos >= MESSAGE_READ_WINDOW) {
    return WindowBytes(segment.data() + pos, MESSAGE_READ_WINDOW);
  }
  if (!fill_window(segment, pos, scratch)) return std::nullopt;
  return WindowBytes(scratch);
}

// The body of a message from the segment's bytes.
auto segment_body(std::span<const std::uint8_t> segment, std::uint64_t pos) {
  return [segment, pos](std::size_t header_len, std::size_t len) -> Result<std::span<const std::uint8_t>> {
    const std::uint64_t from = pos + header_len;
    if (from > segment.size() || len > segment.size() - from) return unexpected(fill_error());
    return segment.subspan(from, len);
  };
}

// The outcomes of read_message once the window at `lid` is filled (see check_message).
// With `inline_body` set, an Inline outcome keeps no copy of its body: the body checked
// (within the window or what fetch_body gave) is left there instead.
template <class FetchBody>
Result<MessageRead> decode_message(WindowBytes window, LogOffset lid, LogOffset seg_start, SegmentNumber expected,
                                   const RunningConfig& config, KeepBody keep_body, FetchBody&& fetch_body,
                                   Bytes* inline_body = nullptr) {
  Checked message;
  auto checked =
      check_message(window, lid, seg_start, config->segment_size, std::forward<FetchBody>(fetch_body), message);
  if (!checked) return unexpected(std::move(checked).error());
  if (!*checked) return MessageRead{MessageRead::Corrupted{}};
  const MessageHeader& header = message.header;
  const std::span<const std::uint8_t> body = message.body;
  const auto inline_len = static_cast<std::uint32_t>(message.header_len + body.size());
  if (header.segment_number != expected) {
    VOSK_LOG(Debug, kTarget, "header {:?} does not contain expected segment_number {:?}", header, expected);
    return MessageRead{MessageRead::Corrupted{}};
  }

  // Manifests and blob pointers carry exactly one little-endian lsn. A checksummed body of
  // another length was never written by this engine; it reads as corrupt instead of being
  // trusted or ending the process.
  auto lsn_body = [&]() -> bool {
    if (body.size() == 8) return true;
    VOSK_LOG(Debug, kTarget, "read a {} message with a body of {} bytes instead of 8: {:?}",
             message_kind_name(header.kind), body.size(), header);
    return false;
  };

  switch (header.kind) {
    case MessageKind::Canceled:
      VOSK_LOG(Trace, kTarget, "read failed of len {}", header.len);
      return MessageRead{MessageRead::Canceled{inline_len}};
    case MessageKind::Cap:
      VOSK_LOG(Trace, kTarget, "read pad in segment number {:?}", header.segment_number);
      return MessageRead{MessageRead::Cap{header.segment_number}};
    case MessageKind::BatchManifest:
      if (!lsn_body()) return MessageRead{MessageRead::Corrupted{}};
      return MessageRead{MessageRead::BatchManifest{le_i64(body), inline_len}};
    case MessageKind::BlobMeta:
    case MessageKind::BlobNode:
    case MessageKind::BlobLink: {
      if (!lsn_body()) return MessageRead{MessageRead::Corrupted{}};
      const Lsn blob_lsn = le_i64(body);
      auto blob = read_blob(config, blob_lsn);
      if (!blob) {
        const Error& e = blob.error();
        if (e.is_io() && e.io_error().kind() == IoErrorKind::NotFound) {
          VOSK_LOG(Debug, kTarget, "underlying blob file not found for blob {} in segment number {:?}", blob_lsn,
                   header.segment_number);
          return MessageRead{MessageRead::DanglingBlob{header, blob_lsn, inline_len}};
        }
        VOSK_LOG(Debug, kTarget, "failed to read blob: {:?}", e);
        return unexpected(std::move(blob).error());
      }
      if (blob->first != header.kind) {
        // Both files passed their checksums yet disagree on what the fragment is.
        VOSK_LOG(Debug, kTarget, "blob {} holds a {} fragment but its pointer {:?} names {}", blob_lsn,
                 message_kind_name(blob->first), header, message_kind_name(header.kind));
        return MessageRead{MessageRead::Corrupted{}};
      }
      VOSK_LOG(Trace, kTarget, "read a successful blob message for blob {} in segment number {:?}", blob_lsn,
               header.segment_number);
      return MessageRead{MessageRead::Blob{header, std::move(blob->second), blob_lsn, inline_len}};
    }
    case MessageKind::Corrupted:  // refused above
    case MessageKind::Free:
    case MessageKind::Counter:
    case MessageKind::InlineMeta:
    case MessageKind::InlineNode:
    case MessageKind::InlineLink:
      break;
  }
  VOSK_LOG(Trace, kTarget, "read a successful inline message");
  std::vector<std::uint8_t> kept;
  if (inline_body != nullptr) {
    *inline_body = body;
  } else if (keep_body == KeepBody::Yes) {
    kept.assign(body.begin(), body.end());
  }
  return MessageRead{MessageRead::Inline{header, std::move(kept), inline_len}};
}

}  // namespace

Result<std::size_t> pread_exact_or_eof(const File& file, std::span<std::uint8_t> buf, LogOffset offset) {
  if (buf.empty()) return std::size_t{0};
  return file.pread_exact_or_eof(buf, offset);
}

Result<SegmentHeader> read_segment_header(const File& file, LogOffset lid) {
  VOSK_LOG(Trace, kTarget, "reading segment header at {}", lid);
  std::array<std::uint8_t, SEG_HEADER_LEN> buf{};
  auto n = pread_exact_or_eof(file, buf, lid);
  if (!n) return unexpected(std::move(n).error());
  SegmentHeader header = SegmentHeader::decode(buf);
  if (!header.ok) {
    std::uint32_t stored = std::uint32_t{buf[0]} | std::uint32_t{buf[1]} << 8 | std::uint32_t{buf[2]} << 16 |
                           std::uint32_t{buf[3]} << 24;
    VOSK_LOG(Debug, kTarget, "segment with lsn {} had computed crc {}, but stored crc {}", header.lsn,
             crc32(std::span<const std::uint8_t>(buf).subspan(4)), stored);
  }
  if (header.lsn < 0 || static_cast<LogOffset>(header.lsn) < lid) {
    VOSK_LOG(Debug, kTarget, "segment had lsn {} but we expected something greater, as the base lid is {}",
             header.lsn, lid);
  }
  return header;
}

Result<MessageRead> read_message(std::span<const std::uint8_t> segment, LogOffset lid, SegmentNumber expected,
                                 const RunningConfig& config, KeepBody keep_body) {
  const LogOffset seg_start = checked_segment_start(lid, config->segment_size);
  const std::uint64_t pos = lid - seg_start;
  Window scratch;
  const auto window = window_at(segment, pos, scratch);
  if (!window) return unexpected(fill_error());
  return decode_message(*window, lid, seg_start, expected, config, keep_body, segment_body(segment, pos));
}

Result<SharedMessageRead> read_message_shared(const File& file, LogOffset lid, SegmentNumber expected,
                                              const RunningConfig& config, std::uint64_t expected_len,
                                              ReadAhead* ahead) {
  const LogOffset seg_start = checked_segment_start(lid, config->segment_size);
  // The bytes read at once: the window, or the expected length when it is longer, and
  // never past the end of the segment (no message reaches past it).
  const std::uint64_t room = seg_start + config->segment_size - lid;
  const std::size_t want = static_cast<std::size_t>(std::max<std::uint64_t>(MESSAGE_READ_WINDOW, std::min(expected_len, room)));
  SharedMessageRead out;
  std::size_t got = 0;
  Result<void> read_failed;
  // The read-ahead window: served from when it holds the bytes, filled when this read
  // follows the one before it closely enough within the segment.
  bool filled = false;
  if (ahead != nullptr) {
    if (ahead->covers(file, lid, want)) {
      out.from_window = true;
    } else if (const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(ReadAhead::kWindow, room));
               want <= len && ahead->file_ == &file && ahead->last_ && *ahead->last_ < lid &&
               *ahead->last_ >= seg_start && lid - *ahead->last_ < ReadAhead::kWindow) {
      // (A first read longer than the window, or reaching past the segment's end, is made
      // without it.)
      if (!ahead->bytes_) ahead->bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(ReadAhead::kWindow);
      auto n = pread_exact_or_eof(file, std::span<std::uint8_t>(ahead->bytes_.get(), len), lid);
      if (n) {
        std::memset(ahead->bytes_.get() + *n, 0, len - *n);
        ahead->start_ = lid;
        ahead->held_ = len;
        ahead->read_ = *n;
        filled = true;
      } else {
        // The message alone is read next, and a failure of its own read is its outcome.
        VOSK_LOG(Debug, kTarget, "failed to read ahead {} bytes at lid {}: {:?}", len, lid, n.error());
        ahead->clear();
      }
    }
    ahead->file_ = &file;
    ahead->last_ = lid;
  }
  out.buf = ArcBytes::build(want, [&](std::uint8_t* bytes) {
    if (out.from_window || filled) {
      std::memcpy(bytes, ahead->at(lid), want);
      got = std::min(want, ahead->read_at(lid));
      return;
    }
    auto n = pread_exact_or_eof(file, std::span<std::uint8_t>(bytes, want), lid);
    if (n) {
      got = *n;
    } else {
      read_failed = unexpected(std::move(n).error());
    }
    // What the file did not hold reads as zero, as in the window of any other reader.
    std::memset(bytes + got, 0, want - got);
  });
  if (!read_failed) return unexpected(std::move(read_failed).error());
  const WindowBytes window(out.buf.data(), MESSAGE_READ_WINDOW);
  ArcBytes whole;  // the message, when it is longer than the first read
  auto read = decode_message(
      window, lid, seg_start, expected, config, KeepBody::No,
      [&](std::size_t header_len, std::size_t len) -> Result<std::span<const std::uint8_t>> {
        // len was checked against the room left in the segment.
        if (header_len + len <= got) return Bytes(out.buf.data() + header_len, len);
        // Longer than expected: the message whole in a buffer of its own, the header copied
        // from the first read and the body read with one exact read, or copied from the
        // window when that holds it.
        Result<void> body_failed;
        whole = ArcBytes::build(header_len + len, [&](std::uint8_t* bytes) {
          std::memcpy(bytes, out.buf.data(), header_len);
          if ((out.from_window || filled) && header_len + len <= ahead->read_at(lid)) {
            std::memcpy(bytes + header_len, ahead->at(lid) + header_len, len);
            return;
          }
          body_failed = file.pread_exact(std::span<std::uint8_t>(bytes + header_len, len), lid + header_len);
        });
        if (!body_failed) return unexpected(std::move(body_failed).error());
        return Bytes(whole.data() + header_len, len);
      },
      &out.body);
  if (out.from_window && !(read && read->is<MessageRead::Inline>())) {
    // Bytes read before this call prove nothing but an intact message: the file decides.
    ahead->clear();
    return read_message_shared(file, lid, expected, config, expected_len, nullptr);
  }
  if (!read) return unexpected(std::move(read).error());
  // The window is checked by now; the body lies in `whole` when that was read.
  if (whole) out.buf = std::move(whole);
  out.read = std::move(*read);
  if (!out.read.is<MessageRead::Inline>()) {
    out.buf.reset();
    out.body = {};
    return out;
  }
  // A first read far longer than the message (an expectation that was wrong) is not kept
  // alive by what is cut from the body: the message moves to a buffer of its own size.
  const std::size_t inline_len = out.read.as<MessageRead::Inline>().inline_len;
  if (out.buf.size() > 2 * inline_len + MESSAGE_READ_WINDOW) {
    const std::size_t body_at = static_cast<std::size_t>(out.body.data() - out.buf.data());
    out.buf = ArcBytes::copy_from_slice(out.buf.bytes().first(inline_len));
    out.body = Bytes(out.buf.data() + body_at, out.body.size());
  }
  return out;
}

Result<MessageRead> read_message_at(const File& file, LogOffset lid, SegmentNumber expected,
                                    const RunningConfig& config) {
  auto shared = read_message_shared(file, lid, expected, config, 0);
  if (!shared) return unexpected(std::move(shared).error());
  if (shared->read.is<MessageRead::Inline>()) {
    auto& m = std::get<MessageRead::Inline>(shared->read.v);
    m.body.assign(shared->body.begin(), shared->body.end());
  }
  return std::move(shared->read);
}

void scan_intact_messages(std::span<const std::uint8_t> segment, LogOffset seg_start, std::uint64_t from,
                          const RunningConfig& config, const std::function<ScanNext(const IntactMessage&)>& found) {
  const std::uint64_t segment_size = config->segment_size;
  for (std::uint64_t pos = std::max<std::uint64_t>(from, SEG_HEADER_LEN);
       pos + 5 <= segment.size() && pos <= segment_size - MINIMUM_SEGMENT_TAIL;) {
    // Most positions fail at the kind byte, before anything is decoded.
    const std::uint8_t kind = segment[static_cast<std::size_t>(pos) + 4];
    if (kind == 0 || kind > 11) {
      ++pos;
      continue;
    }
    Window scratch;
    const auto window = window_at(segment, pos, scratch);
    if (!window) break;
    Checked message;
    auto checked = check_message(*window, seg_start + pos, seg_start, segment_size, segment_body(segment, pos), message);
    if (!checked || !*checked) {
      ++pos;
      continue;
    }
    const auto inline_len = static_cast<std::uint32_t>(message.header_len + message.body.size());
    switch (found(IntactMessage{pos, message.header, inline_len})) {
      case ScanNext::Stop: return;
      case ScanNext::Behind: pos += inline_len; break;
      case ScanNext::NextByte: ++pos; break;
    }
  }
}

Result<std::optional<SegmentNumber>> first_intact_message(const File& file, LogOffset seg_start,
                                                          const RunningConfig& config) {
  std::vector<std::uint8_t> segment(static_cast<std::size_t>(config->segment_size));
  auto n = pread_exact_or_eof(file, segment, seg_start);
  if (!n) return unexpected(std::move(n).error());
  segment.resize(*n);
  std::optional<SegmentNumber> named;
  scan_intact_messages(segment, seg_start, SEG_HEADER_LEN, config, [&](const IntactMessage& m) {
    named = m.header.segment_number;
    return ScanNext::Stop;
  });
  return named;
}

std::string MessageRead::debug() const {
  struct Visitor {
    std::string operator()(const Inline& m) const {
      return fmt::format("Inline({:?}, {}, {})", m.header, debug_bytes(m.body), m.inline_len);
    }
    std::string operator()(const Blob& m) const {
      return fmt::format("Blob({:?}, {}, {}, {})", m.header, debug_bytes(m.data), m.blob_lsn, m.inline_len);
    }
    std::string operator()(const Canceled& m) const { return fmt::format("Canceled({})", m.inline_len); }
    std::string operator()(const Cap& m) const { return fmt::format("Cap({:?})", m.segment_number); }
    std::string operator()(const Corrupted&) const { return "Corrupted"; }
    std::string operator()(const DanglingBlob& m) const {
      return fmt::format("DanglingBlob({:?}, {}, {})", m.header, m.blob_lsn, m.inline_len);
    }
    std::string operator()(const BatchManifest& m) const {
      return fmt::format("BatchManifest({}, {})", m.lsn, m.inline_len);
    }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace vosk
