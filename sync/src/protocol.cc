/*
 * Encodes and decodes the sync protocol's request and response messages as externally tagged
 * compact JSON, and renders their debug forms. The writers visit each variant with an Overloaded
 * set of lambdas and emit a {"Name":{...}} frame through small member writers. json_size mirrors
 * those writers byte for byte, so to_json reserves once. Reading goes through read_enum, which
 * takes a bare name or a one-member object, looks the name up in kRequestVariants or
 * kResponseVariants, and hands its index to a per-variant switch that binds Field readers to the
 * struct's members.
 */
#include "sync/src/protocol.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "base/src/escape.h"
#include "core/src/json/writer.h"

namespace narvo::sync {

namespace {

using core::json::ErrorCode;
using core::json::Field;
using core::json::JsonError;
using core::json::Reader;
using core::json::Result;

// The order must match the case numbers in read_request (0 Handshake, 1 GetIndex, default
// GetChunks), and the is_unit test there, which picks index 1.
constexpr std::array<std::string_view, 3> kRequestVariants = {"Handshake", "GetIndex", "GetChunks"};
// The order must match the cases in read_response: HandshakeOk 0, HandshakeRejected 1, Index 2,
// Chunks 3, and Error as the default for index 4.
constexpr std::array<std::string_view, 5> kResponseVariants = {"HandshakeOk", "HandshakeRejected", "Index", "Chunks",
                                                               "Error"};

// ---- writing

void write_fields_begin(std::string& out, std::string_view variant) {
  // Opens both the outer object and the variant's fields object; every caller closes them with
  // "}}" after its members.
  out += '{';
  core::json::write_key(out, variant);
  out += '{';
}

// Only the first member of a variant passes first as true; each later one gets a leading comma.
void write_text_member(std::string& out, std::string_view name, const std::string& value, bool first) {
  if (!first) out += ',';
  core::json::write_key(out, name);
  core::json::write_string(out, value);
}

// Writes no leading comma, so it can only be the first member; in every writer here it is the sole
// member.
template <class T>
void write_list_member(std::string& out, std::string_view name, const std::vector<T>& list) {
  core::json::write_key(out, name);
  out += '[';
  // A comma goes before every element but the first, so three elements give [a,b,c] and an empty
  // list gives [].
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    core::write_json(out, list[i]);
  }
  out += ']';
}

// ---- reading

// The variant's name, as the index into `names`.
Result<std::size_t> read_variant_name(Reader& r, std::span<const std::string_view> names) {
  // A failed string read is passed on as it is; only an unknown name is turned into an
  // unknown_variant error.
  auto name = r.read_string("variant identifier");
  if (!name) return unexpected(std::move(name).error());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return i;
  }
  // The error lists the allowed names, and it goes through r.fix_position before it is returned.
  return unexpected(r.fix_position(core::json::unknown_variant(*name, names)));
}

Field text_field(std::string_view name, std::string& target) {
  return core::json::field_of(name, false, target, [](Reader& rr) { return rr.read_string("a string"); });
}

template <class T, class F>
Field list_field(std::string_view name, std::vector<T>& target, F read_element) {
  return core::json::field_of(name, false, target,
                              [read_element](Reader& rr) { return core::json::read_list<T>(rr, read_element); });
}

// The fields of a struct variant named `qualified` ("SyncRequest::Handshake").
Result<void> read_variant_fields(Reader& r, std::string_view qualified, std::span<const Field> fields) {
  // For Handshake, the second text reads "struct variant SyncRequest::Handshake with 3 elements",
  // with the count taken from the fields span.
  const std::string expecting = fmt::format("struct variant {}", qualified);
  const std::string length_expecting = fmt::format("struct variant {} with {} elements", qualified, fields.size());
  return core::json::read_fields(r, expecting, length_expecting, fields);
}

// An externally tagged enumeration: `read_content(index, reader)` reads the variant's
// content after "name": in the object form; `is_unit(index)` says whether a bare name
// is allowed.
template <class T, class Content, class IsUnit, class Unit>
Result<T> read_enum(Reader& r, std::span<const std::string_view> names, Content&& read_content, IsUnit&& is_unit,
                    Unit&& make_unit) {
  // An empty result means the input ended before any value.
  const auto p = r.parse_whitespace();
  if (!p) return unexpected(r.peek_error(ErrorCode::EofWhileParsingValue));
  // The string form is accepted only for unit variants. "GetIndex" gives index 1 and make_unit,
  // while a bare "Handshake" is refused with invalid_type.
  if (*p == '"') {
    auto index = read_variant_name(r, names);
    if (!index) return unexpected(std::move(index).error());
    if (!is_unit(*index)) {
      // Found after the whole name was read; it carries no position.
      return unexpected(core::json::invalid_type("unit variant", "struct variant"));
    }
    return make_unit(*index);
  }
  // Anything other than a string or an object, such as a number or an array, is refused here.
  if (*p != '{') return unexpected(r.peek_error(ErrorCode::ExpectedSomeValue));
  // The depth is checked before the '{' is eaten, so a failure leaves the reader on the brace and
  // needs no leave_nested.
  if (auto depth = r.enter_nested(); !depth) return unexpected(std::move(depth).error());
  r.eat_char();
  // All early returns are collected in this lambda so that leave_nested runs exactly once after a
  // successful enter_nested, whichever way the content read ends.
  Result<T> value = [&]() -> Result<T> {
    auto index = read_variant_name(r, names);
    if (!index) return unexpected(std::move(index).error());
    if (auto colon = r.parse_object_colon(); !colon) return unexpected(std::move(colon).error());
    return read_content(*index);
  }();
  r.leave_nested();
  // On a failed read, the closing brace is not looked for.
  if (!value) return value;
  const auto close = r.parse_whitespace();
  if (!close) return unexpected(r.error(ErrorCode::EofWhileParsingObject));
  // Only one member is allowed. In {"GetIndex":null,"x":1} the ',' lands here and fails with
  // ExpectedSomeValue.
  if (*close != '}') return unexpected(r.error(ErrorCode::ExpectedSomeValue));
  r.eat_char();
  return value;
}

// Joins the hashes' debug forms with ", " inside brackets; an empty list gives "[]".
std::string debug_hashes(const std::vector<core::ChunkId>& hashes) {
  std::string out = "[";
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i) out += ", ";
    out += core::debug_string(hashes[i]);
  }
  return out + "]";
}

// Works like debug_hashes, for any record type that core::debug_string accepts.
template <class T>
std::string debug_records(const std::vector<T>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += core::debug_string(list[i]);
  }
  return out + "]";
}

// Merges the lambdas into one visitor for std::visit; the deduction guide below lets
// Overloaded{...} take the lambdas' types.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// Output must stay in step with json_size below: every byte added or removed here changes the size
// that to_json reserves.
void write_json(std::string& out, const SyncRequest& request) {
  std::visit(Overloaded{
                 [&](const SyncRequest::Handshake& h) {
                   write_fields_begin(out, "Handshake");
                   write_text_member(out, "network_id", h.network_id, true);
                   write_text_member(out, "node_id", h.node_id, false);
                   write_text_member(out, "node_name", h.node_name, false);
                   // Closes the fields object and the outer object opened by write_fields_begin.
                   out += "}}";
                 },
                 [&](const SyncRequest::GetIndex&) { core::json::write_string(out, "GetIndex"); },
                 [&](const SyncRequest::GetChunks& g) {
                   write_fields_begin(out, "GetChunks");
                   write_list_member(out, "hashes", g.hashes);
                   out += "}}";
                 },
             },
             request.value);
}

// Every response variant uses the object form; none is written as a bare name.
void write_json(std::string& out, const SyncResponse& response) {
  std::visit(Overloaded{
                 [&](const SyncResponse::HandshakeOk& h) {
                   write_fields_begin(out, "HandshakeOk");
                   write_text_member(out, "node_id", h.node_id, true);
                   write_text_member(out, "node_name", h.node_name, false);
                   out += "}}";
                 },
                 [&](const SyncResponse::HandshakeRejected& h) {
                   write_fields_begin(out, "HandshakeRejected");
                   write_text_member(out, "reason", h.reason, true);
                   out += "}}";
                 },
                 [&](const SyncResponse::Index& i) {
                   write_fields_begin(out, "Index");
                   write_list_member(out, "entries", i.entries);
                   out += "}}";
                 },
                 [&](const SyncResponse::Chunks& c) {
                   write_fields_begin(out, "Chunks");
                   write_list_member(out, "chunks", c.chunks);
                   out += "}}";
                 },
                 [&](const SyncResponse::Error& e) {
                   write_fields_begin(out, "Error");
                   write_text_member(out, "message", e.message, true);
                   out += "}}";
                 },
             },
             response.value);
}

namespace {

using core::json::string_json_size;

// {"Name":{ ... }} around the members, and "name": before a member.
std::size_t variant_frame(std::string_view variant) { return string_json_size(variant) + 5; }
// A key is its quoted name plus ':'. The +5 in variant_frame counts '{', ':', '{' and the closing
// "}}". For example, "Index" is 7 bytes quoted, so its frame is 12, the length of {"Index":{}}.
std::size_t key_size(std::string_view name) { return string_json_size(name) + 1; }

template <class T>
std::size_t list_member_size(std::string_view name, const std::vector<T>& list) {
  // The 2 counts the brackets, plus one comma between each pair of elements. An empty list gives
  // the key plus 2, for "[]".
  std::size_t size = key_size(name) + 2 + (list.empty() ? 0 : list.size() - 1);
  for (const auto& e : list) size += core::json_size(e);
  return size;
}

}  // namespace

std::size_t json_size(const SyncRequest& request) {
  return std::visit(Overloaded{
                        [](const SyncRequest::Handshake& h) {
                          // Each + 1 is the comma before a non-first member. With three empty
                          // strings (2 bytes each) the sum is 16+13+2+1+10+2+1+12+2 = 59, the
                          // length of {"Handshake":{"network_id":"","node_id":"","node_name":""}}.
                          return variant_frame("Handshake") + key_size("network_id") +
                                 string_json_size(h.network_id) + 1 + key_size("node_id") +
                                 string_json_size(h.node_id) + 1 + key_size("node_name") +
                                 string_json_size(h.node_name);
                        },
                        [](const SyncRequest::GetIndex&) { return string_json_size("GetIndex"); },
                        [](const SyncRequest::GetChunks& g) {
                          // GetChunks writes no comma before its one list member, so no + 1
                          // appears here.
                          return variant_frame("GetChunks") + list_member_size("hashes", g.hashes);
                        },
                    },
                    request.value);
}

std::size_t json_size(const SyncResponse& response) {
  return std::visit(Overloaded{
                        [](const SyncResponse::HandshakeOk& h) {
                          return variant_frame("HandshakeOk") + key_size("node_id") + string_json_size(h.node_id) +
                                 1 + key_size("node_name") + string_json_size(h.node_name);
                        },
                        [](const SyncResponse::HandshakeRejected& h) {
                          return variant_frame("HandshakeRejected") + key_size("reason") +
                                 string_json_size(h.reason);
                        },
                        [](const SyncResponse::Index& i) {
                          return variant_frame("Index") + list_member_size("entries", i.entries);
                        },
                        [](const SyncResponse::Chunks& c) {
                          return variant_frame("Chunks") + list_member_size("chunks", c.chunks);
                        },
                        [](const SyncResponse::Error& e) {
                          return variant_frame("Error") + key_size("message") + string_json_size(e.message);
                        },
                    },
                    response.value);
}

// Reserving json_size lets write_json append without reallocating, as long as the two stay in
// step.
std::string to_json(const SyncRequest& request) {
  std::string out;
  out.reserve(json_size(request));
  write_json(out, request);
  return out;
}

std::string to_json(const SyncResponse& response) {
  std::string out;
  out.reserve(json_size(response));
  write_json(out, response);
  return out;
}

// The index comes from read_variant_name, so it is always below kRequestVariants.size().
Result<SyncRequest> read_request(Reader& r) {
  auto content = [&](std::size_t index) -> Result<SyncRequest> {
    switch (index) {
      case 0: {
        SyncRequest::Handshake h;
        // The Fields write into h's members, so h is moved out only after read_variant_fields has
        // returned.
        const Field fields[] = {text_field("network_id", h.network_id), text_field("node_id", h.node_id),
                                text_field("node_name", h.node_name)};
        if (auto res = read_variant_fields(r, "SyncRequest::Handshake", fields); !res) {
          return unexpected(std::move(res).error());
        }
        return SyncRequest(std::move(h));
      }
      case 1:
        // The object form of a unit variant must carry null as its value, as in {"GetIndex":null};
        // any other value is an error.
        if (auto res = r.read_null("unit"); !res) return unexpected(std::move(res).error());
        return SyncRequest(SyncRequest::GetIndex{});
      // Only index 2 reaches this branch, because read_variant_name returns no index past the
      // three names.
      default: {
        SyncRequest::GetChunks g;
        const Field fields[] = {list_field("hashes", g.hashes, core::read_chunk_id)};
        if (auto res = read_variant_fields(r, "SyncRequest::GetChunks", fields); !res) {
          return unexpected(std::move(res).error());
        }
        return SyncRequest(std::move(g));
      }
    }
  };
  // is_unit is true only for GetIndex, so make_unit can ignore its index and always build
  // GetIndex.
  return read_enum<SyncRequest>(
      r, kRequestVariants, content, [](std::size_t i) { return i == 1; },
      [](std::size_t) { return SyncRequest(SyncRequest::GetIndex{}); });
}

// Because is_unit always returns false here, the make_unit lambda is never called, and the
// SyncResponse() it would build is never returned.
Result<SyncResponse> read_response(Reader& r) {
  auto content = [&](std::size_t index) -> Result<SyncResponse> {
    switch (index) {
      case 0: {
        SyncResponse::HandshakeOk h;
        const Field fields[] = {text_field("node_id", h.node_id), text_field("node_name", h.node_name)};
        if (auto res = read_variant_fields(r, "SyncResponse::HandshakeOk", fields); !res) {
          return unexpected(std::move(res).error());
        }
        return SyncResponse(std::move(h));
      }
      case 1: {
        SyncResponse::HandshakeRejected h;
        const Field fields[] = {text_field("reason", h.reason)};
        if (auto res = read_variant_fields(r, "SyncResponse::HandshakeRejected", fields); !res) {
          return unexpected(std::move(res).error());
        }
        return SyncResponse(std::move(h));
      }
      case 2: {
        SyncResponse::Index i;
        // Each element is read with core::read_file_entry; a failing element fails the whole
        // response.
        const Field fields[] = {list_field("entries", i.entries, core::read_file_entry)};
        if (auto res = read_variant_fields(r, "SyncResponse::Index", fields); !res) {
          return unexpected(std::move(res).error());
        }
        return SyncResponse(std::move(i));
      }
      case 3: {
        SyncResponse::Chunks c;
        const Field fields[] = {list_field("chunks", c.chunks, core::read_chunk_data)};
        if (auto res = read_variant_fields(r, "SyncResponse::Chunks", fields); !res) {
          return unexpected(std::move(res).error());
        }
        return SyncResponse(std::move(c));
      }
      // Only index 4, Error, reaches this branch.
      default: {
        SyncResponse::Error e;
        const Field fields[] = {text_field("message", e.message)};
        if (auto res = read_variant_fields(r, "SyncResponse::Error", fields); !res) {
          return unexpected(std::move(res).error());
        }
        return SyncResponse(std::move(e));
      }
    }
  };
  // Every response variant has fields: a bare name is always refused.
  return read_enum<SyncResponse>(
      r, kResponseVariants, content, [](std::size_t) { return false; },
      [](std::size_t) { return SyncResponse(); });
}

// Passes read_request to read_document as the reader for the one value in the bytes.
Result<SyncRequest> request_from_json(std::span<const std::uint8_t> bytes) {
  return core::json::read_document(bytes, [](Reader& r) { return read_request(r); });
}

Result<SyncResponse> response_from_json(std::span<const std::uint8_t> bytes) {
  return core::json::read_document(bytes, [](Reader& r) { return read_response(r); });
}

// Text fields are shown through debug_quoted and hashes through debug_hashes, so neither appears
// raw in a log line.
std::string debug_string(const SyncRequest& request) {
  return std::visit(Overloaded{
                        [](const SyncRequest::Handshake& h) {
                          return fmt::format("Handshake {{ node_id: {}, node_name: {} }}", debug_quoted(h.node_id),
                                             debug_quoted(h.node_name));
                        },
                        [](const SyncRequest::GetIndex&) { return std::string("GetIndex"); },
                        [](const SyncRequest::GetChunks& g) {
                          return fmt::format("GetChunks {{ hashes: {} }}", debug_hashes(g.hashes));
                        },
                    },
                    request.value);
}

// Each variant prints its name and its fields in braces; lists go through debug_records, one
// element's debug form each.
std::string debug_string(const SyncResponse& response) {
  return std::visit(Overloaded{
                        [](const SyncResponse::HandshakeOk& h) {
                          return fmt::format("HandshakeOk {{ node_id: {}, node_name: {} }}", debug_quoted(h.node_id),
                                             debug_quoted(h.node_name));
                        },
                        [](const SyncResponse::HandshakeRejected& h) {
                          return fmt::format("HandshakeRejected {{ reason: {} }}", debug_quoted(h.reason));
                        },
                        [](const SyncResponse::Index& i) {
                          return fmt::format("Index {{ entries: {} }}", debug_records(i.entries));
                        },
                        [](const SyncResponse::Chunks& c) {
                          return fmt::format("Chunks {{ chunks: {} }}", debug_records(c.chunks));
                        },
                        [](const SyncResponse::Error& e) {
                          return fmt::format("Error {{ message: {} }}", debug_quoted(e.message));
                        },
                    },
                    response.value);
}

}  // namespace narvo::sync
