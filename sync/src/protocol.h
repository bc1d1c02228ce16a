// The messages of the sync protocol "/narvo/sync/1.0.0": one SyncRequest from the asking
// node, one SyncResponse from the answering node, each as one compact JSON document.
//
// JSON form (externally tagged): a variant without fields is its name as a JSON string
// ("GetIndex"); a variant with fields is an object with one member named as the variant
// whose value is the object of its fields in declared order:
//   {"Handshake":{"network_id":"..","node_id":"..","node_name":".."}}
//   {"GetChunks":{"hashes":[[32 numbers],...]}}
//   {"HandshakeOk":{"node_id":"..","node_name":".."}}
//   {"HandshakeRejected":{"reason":".."}}
//   {"Index":{"entries":[FileEntry,...]}}
//   {"Chunks":{"chunks":[ChunkData,...]}}
//   {"Error":{"message":".."}}
// Reading also takes a field-less variant as {"GetIndex":null}, and the fields of a variant
// as an array of their values in declared order; members of other names are skipped.
//
// Plain values: they own their texts and lists; moved through queues, copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/json/reader.h"
#include "core/src/records.h"

namespace narvo::sync {

inline constexpr std::string_view kSyncProtocol = "/narvo/sync/1.0.0";
// The most bytes the codec reads of one request or one response: 64 MiB.
inline constexpr std::size_t MAX_MESSAGE_SIZE = 67108864;

struct SyncRequest {
  struct Handshake {
    std::string network_id;
    std::string node_id;
    std::string node_name;
    bool operator==(const Handshake&) const = default;
  };
  struct GetIndex {
    bool operator==(const GetIndex&) const = default;
  };
  struct GetChunks {
    std::vector<core::ChunkId> hashes;
    bool operator==(const GetChunks&) const = default;
  };
  using Variant = std::variant<Handshake, GetIndex, GetChunks>;

  Variant value;

  SyncRequest() = default;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  SyncRequest(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)
  bool operator==(const SyncRequest&) const = default;
};

struct SyncResponse {
  struct HandshakeOk {
    std::string node_id;
    std::string node_name;
    bool operator==(const HandshakeOk&) const = default;
  };
  struct HandshakeRejected {
    std::string reason;
    bool operator==(const HandshakeRejected&) const = default;
  };
  struct Index {
    std::vector<core::FileEntry> entries;
    bool operator==(const Index&) const = default;
  };
  struct Chunks {
    std::vector<core::ChunkData> chunks;
    bool operator==(const Chunks&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  using Variant = std::variant<HandshakeOk, HandshakeRejected, Index, Chunks, Error>;

  Variant value;

  SyncResponse() = default;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  SyncResponse(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)
  bool operator==(const SyncResponse&) const = default;
};

// Compact JSON; json_size is the exact length of what write_json appends.
std::size_t json_size(const SyncRequest& request);
std::size_t json_size(const SyncResponse& response);
void write_json(std::string& out, const SyncRequest& request);
void write_json(std::string& out, const SyncResponse& response);
std::string to_json(const SyncRequest& request);
std::string to_json(const SyncResponse& response);

// One JSON document (white space around it allowed, nothing else).
core::json::Result<SyncRequest> request_from_json(std::span<const std::uint8_t> bytes);
core::json::Result<SyncResponse> response_from_json(std::span<const std::uint8_t> bytes);
core::json::Result<SyncRequest> read_request(core::json::Reader& r);
core::json::Result<SyncResponse> read_response(core::json::Reader& r);

// Debug forms for log lines: GetIndex, Handshake { node_id: "..", node_name: ".." } (the
// network id is never shown), HandshakeRejected { reason: ".." }, ...
std::string debug_string(const SyncRequest& request);
std::string debug_string(const SyncResponse& response);

}  // namespace narvo::sync
