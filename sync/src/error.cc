/*
 * Renders a SyncError as text in three forms. message() builds the user-facing line from the kind
 * and its payload, causes() lists the wrapped errors' messages beneath it, and debug() gives a
 * struct-like form with quoted texts. Each switch reads the payload alternative that the matching
 * factory stored, so a kind and its payload must agree, or std::get throws
 * std::bad_variant_access.
 */
#include "sync/src/error.h"

#include <fmt/format.h>

#include "base/src/escape.h"

namespace narvo::sync {

namespace {

const char* name_of(SyncError::Kind kind) {
  switch (kind) {
    case SyncError::Kind::NetworkIdMismatch: return "NetworkIdMismatch";
    case SyncError::Kind::HandshakeRejected: return "HandshakeRejected";
    case SyncError::Kind::ConnectionFailed: return "ConnectionFailed";
    case SyncError::Kind::PeerNotFound: return "PeerNotFound";
    case SyncError::Kind::Timeout: return "Timeout";
    case SyncError::Kind::Protocol: return "Protocol";
    case SyncError::Kind::ChunkVerificationFailed: return "ChunkVerificationFailed";
    case SyncError::Kind::Serialization: return "Serialization";
    case SyncError::Kind::Core: return "Core";
    case SyncError::Kind::Io: return "Io";
  }
  // Reached only for a value outside the enumerators, and gives an empty name.
  return "";
}

}  // namespace

std::string SyncError::message() const {
  // The kinds built from one string (HandshakeRejected, ConnectionFailed, PeerNotFound, Protocol)
  // read it through this helper.
  const auto text = [&]() -> const std::string& { return std::get<std::string>(payload_); };
  switch (kind_) {
    case Kind::NetworkIdMismatch: {
      const auto& t = std::get<TwoTexts>(payload_);
      return fmt::format("Network ID mismatch: expected {}, got {}", t.first, t.second);
    }
    case Kind::HandshakeRejected: return "Handshake rejected: " + text();
    case Kind::ConnectionFailed: return "Connection failed: " + text();
    case Kind::PeerNotFound: return "Peer not found: " + text();
    case Kind::Timeout: return "Request timed out";
    case Kind::Protocol: return "Protocol error: " + text();
    case Kind::ChunkVerificationFailed: {
      const auto& t = std::get<TwoTexts>(payload_);
      return fmt::format("Chunk verification failed: expected {}, got {}", t.first, t.second);
    }
    case Kind::Serialization: return "Serialization error: " + std::get<core::json::JsonError>(payload_).message();
    case Kind::Core: return "Core error: " + std::get<core::CoreError>(payload_).message();
    case Kind::Io: return "IO error: " + std::get<core::IoError>(payload_).message();
  }
  return {};
}

std::string SyncError::message_with_reason() const {
  // The reason's message is appended directly after message(). For connection_failed_by_os the
  // text is empty, so the result is "Connection failed: " followed by the operating system's
  // message.
  if (os_reason_) return message() + os_reason_->message();
  return message();
}

std::vector<std::string> SyncError::causes() const {
  // Kinds without a wrapped error give an empty chain. Core puts its own message first, then each
  // cause of the CoreError in its order.
  switch (kind_) {
    case Kind::Serialization: return {std::get<core::json::JsonError>(payload_).message()};
    case Kind::Core: {
      const auto& c = std::get<core::CoreError>(payload_);
      std::vector<std::string> chain{c.message()};
      for (auto& m : c.causes()) chain.push_back(std::move(m));
      return chain;
    }
    case Kind::Io: return {std::get<core::IoError>(payload_).message()};
    default: return {};
  }
}

std::string SyncError::debug() const {
  switch (kind_) {
    case Kind::NetworkIdMismatch: {
      const auto& t = std::get<TwoTexts>(payload_);
      return fmt::format("NetworkIdMismatch {{ expected: {}, actual: {} }}", debug_quoted(t.first),
                         debug_quoted(t.second));
    }
    case Kind::ChunkVerificationFailed: {
      const auto& t = std::get<TwoTexts>(payload_);
      return fmt::format("ChunkVerificationFailed {{ expected: {}, got: {} }}", debug_quoted(t.first),
                         debug_quoted(t.second));
    }
    case Kind::Timeout: return "Timeout";
    case Kind::Serialization:
      return fmt::format("Serialization({})", std::get<core::json::JsonError>(payload_).debug());
    case Kind::Core: return fmt::format("Core({})", std::get<core::CoreError>(payload_).debug());
    case Kind::Io: return fmt::format("Io({})", std::get<core::IoError>(payload_).debug());
    // The remaining kinds all hold a single string, printed as Name("text"). A ConnectionFailed
    // made by the operating system prints Name("") because os_reason_ is left out.
    default: return fmt::format("{}({})", name_of(kind_), debug_quoted(std::get<std::string>(payload_)));
  }
}

}  // namespace narvo::sync
