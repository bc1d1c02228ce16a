// Page fragments as log messages: which role an update plays in the log, which message kind
// carries it, when it goes to a blob file, its byte form, and the decoding of a fragment
// read back.
//
// The byte form of an update is the encoding of its payload (serialization.h): a node or a
// catalogue in their record forms, the counter as a varint, a free marker as nothing. A link
// fragment carries the encoded `Link`.
//
// A fragment goes to a blob file when its encoded length + 32 (the largest message header)
// is more than segment_size / 4 - 20: then the message body is only the blob's lsn (8 bytes,
// little-endian) and the blob file holds the kind and the encoded fragment.
//
// Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <tuple>

#include "engine/src/error.h"
#include "engine/src/ids.h"
#include "engine/src/node.h"
#include "engine/src/pagecache/header.h"
#include "engine/src/pagecache/page_cache.h"
#include "engine/src/serialization.h"

namespace vosk {

// Link -> Link, Free -> Free, Node, Counter and Meta -> Replace.
LogKind log_role(const Update& update) noexcept;

// True when a fragment of `serialized_len` bytes goes to a blob file.
constexpr bool over_blob_threshold(std::uint64_t serialized_len, std::uint64_t segment_size) noexcept {
  return serialized_len + MAX_MESSAGE_HEADER > segment_size / 4 - SEG_HEADER_LEN;
}

// The message kind of a fragment of page `pid` in `role`, stored in a blob file or not:
// META_PID Replace: InlineMeta / BlobMeta; COUNTER_PID Replace: Counter / BlobNode; any
// other Replace: InlineNode / BlobNode; Link: InlineLink / BlobLink; Free (not over): Free;
// BATCH_MANIFEST_PID Skip (not over): BatchManifest. Any other combination panics
// "internal error: entered unreachable code: unexpected combination of PageId, LogKind, and
// blob status: (pid, role, over)".
MessageKind message_kind_for(PageId pid, LogKind role, bool over);

// The byte form of an update.
std::uint64_t serialized_size(const Update& update) noexcept;
void serialize_into(const Update& update, WriteCursor& out);

// Decodes the body (inline) or the blob data of a fragment of page `pid` by its message
// kind. A Free fragment is ReportableBug "non-link/replace found in pull of pid {}"; a kind
// that never carries a fragment, bytes that passed their checksum but do not decode, and a
// node that Node::check_stored refuses are Corruption (without a location).
Result<Update> decode_fragment(MessageKind kind, PageId pid, Bytes bytes);
// The same for bytes that lie within `buf`: the long strings of a node are Subslices of
// `buf` (nothing copied; the node keeps `buf` alive while it holds one of them).
Result<Update> decode_fragment(MessageKind kind, PageId pid, const ArcBytes& buf, Bytes bytes);

// Reads one fragment of `pid` from the log at `pointer` (inline, or the blob file) and
// decodes it, without waiting for the log: the message must pass its checks and be this
// page's, of the segment its lsn names (Corruption at `pointer` otherwise). An inline
// message is read with one read when it is at most max(128, `log_size`) bytes long (the
// fragment's length in the log, as its cache info records it; a hint only) and decoded in
// place: a node keeps its long strings in the buffer the message was read into. With
// `ahead`, an inline message may be copied from that read-ahead window (log_read.h); one
// found there that is not this page's is read again from the file.
Result<Update> read_fragment(const RunningConfig& config, PageId pid, Lsn lsn, DiskPointer pointer,
                             std::uint64_t log_size = 0, ReadAhead* ahead = nullptr);

// Merges fragments read back in log order into one node: the first (`base`) must be a node,
// every later one (`links`) a link, applied in order with Node::apply_stored; Corruption
// otherwise. The fragments are moved from.
Result<Node> merge_fragments(Update base, std::span<Update> links);

}  // namespace vosk
