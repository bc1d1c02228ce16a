/*
 * Renders a CoreError as text: kind_name gives the variant's name, message() the user-facing line
 * with the payload's message, causes() the wrapped error's message alone, and debug() and
 * debug_pretty() the kind name around the payload's debug form. All of them read the payload
 * through the getters, relying on the header's factories pairing each kind with one payload type.
 */
#include "core/src/error.h"

#include <fmt/format.h>

#include "base/src/escape.h"

namespace narvo::core {

const char* kind_name(CoreError::Kind kind) {
  switch (kind) {
    case CoreError::Kind::Database: return "Database";
    case CoreError::Kind::Crypto: return "Crypto";
    case CoreError::Kind::Storage: return "Storage";
    case CoreError::Kind::ChunkNotFound: return "ChunkNotFound";
    case CoreError::Kind::InvalidPassword: return "InvalidPassword";
    case CoreError::Kind::NotInitialized: return "NotInitialized";
    case CoreError::Kind::AlreadyInitialized: return "AlreadyInitialized";
    case CoreError::Kind::Io: return "Io";
    case CoreError::Kind::Serialization: return "Serialization";
  }
  // Only reached for a value outside the enumerators.
  return "";
}

const std::string& CoreError::text() const {
  // A function-local static, so the returned reference stays valid for the kinds that carry no
  // text.
  static const std::string empty;
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return empty;
}

std::string CoreError::message() const {
  switch (kind_) {
    // Dereferenced without a check: Database, Io and Serialization are only ever built with their
    // matching payload, so these getters are not null here.
    case Kind::Database: return "Database error: " + database_error()->message;
    case Kind::Crypto: return "Crypto error: " + text();
    case Kind::Storage: return "Storage error: " + text();
    case Kind::ChunkNotFound: return "Chunk not found: " + text();
    case Kind::InvalidPassword: return "Invalid password";
    case Kind::NotInitialized: return "Not initialized - run 'narvo init' first";
    case Kind::AlreadyInitialized: return "Already initialized";
    case Kind::Io: return "IO error: " + io_error()->message();
    case Kind::Serialization: return "Serialization error: " + json_error()->message();
  }
  return {};
}

// Only the three kinds that wrap another error have a cause; text kinds such as Crypto show their
// text in the message and return an empty chain.
std::vector<std::string> CoreError::causes() const {
  switch (kind_) {
    case Kind::Database: return {database_error()->message};
    case Kind::Io: return {io_error()->message()};
    case Kind::Serialization: return {json_error()->message()};
    default: return {};
  }
}

std::string CoreError::payload_debug() const {
  // Alternatives are tried in turn and the first that matches gives the inner part, e.g.
  // ChunkNotFound with text ab renders as ChunkNotFound("ab").
  if (const auto* s = std::get_if<std::string>(&payload_)) return debug_quoted(*s);
  if (const auto* d = database_error()) return d->debug;
  if (const auto* io = io_error()) return io->debug();
  if (const auto* j = json_error()) return j->debug();
  return {};
}

std::string CoreError::debug() const {
  // Kinds without a payload print as the bare name, e.g. InvalidPassword, with no parentheses.
  if (std::holds_alternative<std::monostate>(payload_)) return kind_name(kind_);
  return fmt::format("{}({})", kind_name(kind_), payload_debug());
}

std::string CoreError::debug_pretty() const {
  if (std::holds_alternative<std::monostate>(payload_)) return kind_name(kind_);
  // An Io error, for example, gives Io( on the first line, then the Os form indented by four
  // spaces with a trailing comma, then ) on its own line.
  return fmt::format("{}(\n    {},\n)", kind_name(kind_), payload_debug());
}

}  // namespace narvo::core
