// SyncError: the error of the peer network and the sync protocol.
//
//   NetworkIdMismatch        "Network ID mismatch: expected {expected}, got {actual}"
//   HandshakeRejected        "Handshake rejected: {0}"
//   ConnectionFailed         "Connection failed: {0}"
//   PeerNotFound             "Peer not found: {0}"
//   Timeout                  "Request timed out"
//   Protocol                 "Protocol error: {0}"
//   ChunkVerificationFailed  "Chunk verification failed: expected {expected}, got {got}"
//   Serialization            "Serialization error: <JSON error>"   cause: the JSON error
//   Core                     "Core error: <CoreError>"             cause: the CoreError (and its chain)
//   Io                       "IO error: <I/O error>"               cause: the I/O error
//
// A ConnectionFailed made for a failure of the operating system has the empty text (so its
// message reads "Connection failed: "), and keeps the I/O error beside it as its reason,
// which message_with_reason() shows in the text's place. The reason is part of no
// message(), causes() or debug(), which stay as for every ConnectionFailed.
//
// A SyncError owns its texts and wrapped error; it is moved, not shared.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/error.h"
#include "core/src/io_error.h"
#include "core/src/json/error.h"

namespace narvo::sync {

class SyncError {
 public:
  enum class Kind {
    NetworkIdMismatch,
    HandshakeRejected,
    ConnectionFailed,
    PeerNotFound,
    Timeout,
    Protocol,
    ChunkVerificationFailed,
    Serialization,
    Core,
    Io,
  };

  static SyncError network_id_mismatch(std::string expected, std::string actual) {
    return SyncError(Kind::NetworkIdMismatch, TwoTexts{std::move(expected), std::move(actual)});
  }
  static SyncError handshake_rejected(std::string text) { return SyncError(Kind::HandshakeRejected, std::move(text)); }
  static SyncError connection_failed(std::string text) { return SyncError(Kind::ConnectionFailed, std::move(text)); }
  static SyncError connection_failed_by_os(core::IoError reason) {
    SyncError e(Kind::ConnectionFailed, std::string());
    e.os_reason_.emplace(std::move(reason));
    return e;
  }
  static SyncError peer_not_found(std::string text) { return SyncError(Kind::PeerNotFound, std::move(text)); }
  static SyncError timeout() { return SyncError(Kind::Timeout, std::monostate{}); }
  static SyncError protocol(std::string text) { return SyncError(Kind::Protocol, std::move(text)); }
  static SyncError chunk_verification_failed(std::string expected, std::string got) {
    return SyncError(Kind::ChunkVerificationFailed, TwoTexts{std::move(expected), std::move(got)});
  }
  static SyncError serialization(core::json::JsonError e) { return SyncError(Kind::Serialization, std::move(e)); }
  static SyncError core(core::CoreError e) { return SyncError(Kind::Core, std::move(e)); }
  static SyncError io(core::IoError e) { return SyncError(Kind::Io, std::move(e)); }

  // The conversions used when a wrapped error is passed on.
  SyncError(core::json::JsonError e) : SyncError(Kind::Serialization, std::move(e)) {}  // NOLINT(implicit)
  SyncError(core::CoreError e) : SyncError(Kind::Core, std::move(e)) {}                 // NOLINT(implicit)
  SyncError(core::IoError e) : SyncError(Kind::Io, std::move(e)) {}                     // NOLINT(implicit)

  Kind kind() const { return kind_; }
  std::string message() const;
  // The chain under the message, outermost first (Core adds the CoreError's own cause).
  std::vector<std::string> causes() const;
  // Timeout, ConnectionFailed("x"), NetworkIdMismatch { expected: "a", actual: "b" }, ...
  std::string debug() const;

  // message(), with the operating system's reason in place of the empty text when one is
  // kept: "Connection failed: Cannot assign requested address (os error 99)".
  std::string message_with_reason() const;

 private:
  struct TwoTexts {
    std::string first;
    std::string second;
  };
  using Payload = std::variant<std::monostate, std::string, TwoTexts, core::json::JsonError, core::CoreError, core::IoError>;
  SyncError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
  std::optional<core::IoError> os_reason_;
};

}  // namespace narvo::sync
