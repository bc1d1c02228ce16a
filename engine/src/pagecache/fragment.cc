/*
 * Maps page updates to log roles and message kinds, and turns fragments read back into updates. A
 * writer takes log_role of an update, passes it to message_kind_for together with whether
 * over_blob_threshold holds, and encodes the body with serialized_size and serialize_into. A
 * reader hands the kind and body bytes to decode_fragment, then folds a node fragment and its
 * later link fragments into one node with merge_fragments. Nothing here keeps state. The two
 * decode_fragment overloads differ only in whether a node's long strings are cut from the read
 * buffer.
 */
#include "engine/src/pagecache/fragment.h"

#include <fmt/format.h>

#include "base/src/panic.h"
#include "engine/src/log.h"

namespace vosk {

using narvo::panic;

// Node, Counter and Meta break out of the switch and share the Replace return below it.
LogKind log_role(const Update& update) noexcept {
  switch (update.kind()) {
    case Update::Kind::Link: return LogKind::Link;
    case Update::Kind::Free: return LogKind::Free;
    case Update::Kind::Node:
    case Update::Kind::Counter:
    case Update::Kind::Meta: break;
  }
  return LogKind::Replace;
}

// META_PID is checked before COUNTER_PID, and each gets its own inline kind. A counter over the
// threshold is still stored as BlobNode, the same as an ordinary node. Free and Skip only have an
// inline form: with `over` set they fall through to the panic, as Corrupted always does.
MessageKind message_kind_for(PageId pid, LogKind role, bool over) {
  switch (role) {
    case LogKind::Replace:
      if (pid == META_PID) return over ? MessageKind::BlobMeta : MessageKind::InlineMeta;
      if (pid == COUNTER_PID) return over ? MessageKind::BlobNode : MessageKind::Counter;
      return over ? MessageKind::BlobNode : MessageKind::InlineNode;
    case LogKind::Link: return over ? MessageKind::BlobLink : MessageKind::InlineLink;
    case LogKind::Free:
      if (!over) return MessageKind::Free;
      break;
    case LogKind::Skip:
      if (pid == BATCH_MANIFEST_PID && !over) return MessageKind::BatchManifest;
      break;
    case LogKind::Corrupted: break;
  }
  panic("internal error: entered unreachable code: unexpected combination of PageId, LogKind, "
        "and blob status: ({}, {:?}, {})",
        pid, role, over);
}

// Dispatches on the update's variant. A Free update has no payload, so its size is 0 and
// serialize_into writes nothing for it; the two visitors must agree case by case.
std::uint64_t serialized_size(const Update& update) noexcept {
  struct Visitor {
    std::uint64_t operator()(const Link& l) const { return serialized_size(l); }
    std::uint64_t operator()(const Node& n) const { return serialized_size(n); }
    std::uint64_t operator()(Update::Free) const { return 0; }
    std::uint64_t operator()(Update::Counter c) const { return serialized_size(c.value); }
    std::uint64_t operator()(const Meta& m) const { return serialized_size(m); }
  };
  return std::visit(Visitor{}, update.variant());
}

void serialize_into(const Update& update, WriteCursor& out) {
  struct Visitor {
    WriteCursor& out;
    void operator()(const Link& l) const { serialize_into(l, out); }
    void operator()(const Node& n) const { serialize_into(n, out); }
    void operator()(Update::Free) const {}
    void operator()(Update::Counter c) const { serialize_into(c.value, out); }
    void operator()(const Meta& m) const { serialize_into(m, out); }
  };
  std::visit(Visitor{out}, update.variant());
}

namespace {

constexpr std::string_view kTarget = "vosk::pagecache";

template <class T>
Result<Update> decoded(PageId pid, Result<T> r) {
  if (!r) {
    VOSK_LOG(Debug, kTarget, "failed to deserialize data of pid {}: {:?}", pid, r.error());
    return unexpected(std::move(r).error());
  }
  return Update(std::move(*r));
}

}  // namespace

namespace {

// decode_fragment; a node's long strings are cut from `within` when it is given.
Result<Update> decode_fragment_of(MessageKind kind, PageId pid, Bytes bytes, const ArcBytes* within) {
  switch (kind) {
    case MessageKind::Counter: {
      auto c = deserialize<std::uint64_t>(bytes);
      // A counter that fails to decode goes through decoded only to reuse its log line; the
      // Result<Meta> type just fixes the template argument, and the error passes through.
      if (!c) return decoded(pid, Result<Meta>(unexpected(std::move(c).error())));
      return Update::counter(*c);
    }
    case MessageKind::InlineMeta:
    case MessageKind::BlobMeta: return decoded(pid, deserialize<Meta>(bytes));
    case MessageKind::InlineLink:
    case MessageKind::BlobLink: return decoded(pid, deserialize<Link>(bytes));
    case MessageKind::InlineNode:
    case MessageKind::BlobNode: {
      // With a buffer, the node's long strings become subslices of it rather than copies.
      auto node = within != nullptr ? deserialize_node_in(*within, bytes) : deserialize<Node>(bytes);
      if (node) {
        // A node that decodes but fails check_stored returns that error directly, without the
        // debug log that decoded writes.
        if (auto c = node->check_stored(); !c) return unexpected(std::move(c).error());
      }
      return decoded(pid, std::move(node));
    }
    case MessageKind::Free:
      // Free is a valid kind but carries no fragment, so it is reported as ReportableBug rather
      // than Corruption.
      return unexpected(Error::reportable_bug(fmt::format("non-link/replace found in pull of pid {}", pid)));
    case MessageKind::Corrupted:
    case MessageKind::Canceled:
    case MessageKind::Cap:
    // Kinds that never carry a page fragment leave the switch and reach the debug log and
    // Corruption below.
    case MessageKind::BatchManifest: break;
  }
  VOSK_LOG(Debug, kTarget, "unexpected pull of pid {}: {:?}", pid, kind);
  return unexpected(Error::corruption());
}

}  // namespace

Result<Update> decode_fragment(MessageKind kind, PageId pid, Bytes bytes) {
  return decode_fragment_of(kind, pid, bytes, nullptr);
}

Result<Update> decode_fragment(MessageKind kind, PageId pid, const ArcBytes& buf, Bytes bytes) {
  return decode_fragment_of(kind, pid, bytes, &buf);
}

// Example: a Node base with links [L1, L2] applies L1 and then L2 to the moved node. A base that
// is not a node, or any entry in links that is not a link, stops with Corruption; an apply_stored
// error stops the merge the same way, leaving the remaining links unapplied.
Result<Node> merge_fragments(Update base, std::span<Update> links) {
  if (base.kind() != Update::Kind::Node) {
    VOSK_LOG(Debug, kTarget, "a page's first fragment is {:?}, not a node", base);
    return unexpected(Error::corruption());
  }
  // The node is moved out of base, which the caller passed by value.
  Node node = std::move(base.as_node_mut());
  for (Update& link : links) {
    if (link.kind() != Update::Kind::Link) {
      VOSK_LOG(Debug, kTarget, "a page's later fragment is {:?}, not a link", link);
      return unexpected(Error::corruption());
    }
    if (auto r = node.apply_stored(link.as_link()); !r) return unexpected(std::move(r).error());
  }
  return node;
}

}  // namespace vosk
