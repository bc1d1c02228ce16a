// CoreError: the error of the node core (configuration, key file, records, local store).
//
// One message per variant (message()):
//   Database            "Database error: <engine error's message>"     cause: the engine error
//   Crypto              "Crypto error: <text>"
//   Storage             "Storage error: <text>"                         (never built here)
//   ChunkNotFound       "Chunk not found: <text>"
//   InvalidPassword     "Invalid password"
//   NotInitialized      "Not initialized - run 'narvo init' first"
//   AlreadyInitialized  "Already initialized"                           (never built here)
//   Io                  "IO error: <I/O error's message>"               cause: the I/O error
//   Serialization       "Serialization error: <JSON error's message>"   cause: the JSON error
//
// causes() is the chain under the message, outermost first, as the entry's error report
// prints it under "Caused by:" (the wrapped errors have no causes of their own, so the
// chain has at most one element). A CoreError owns its text or wrapped error; it is moved
// or copied whole, never shared.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/src/io_error.h"
#include "core/src/json/error.h"

namespace narvo::core {

// The storage engine's error as the core carries it: its message and its Debug form.
struct DatabaseError {
  std::string message;
  std::string debug;
};

class CoreError {
 public:
  enum class Kind {
    Database,
    Crypto,
    Storage,
    ChunkNotFound,
    InvalidPassword,
    NotInitialized,
    AlreadyInitialized,
    Io,
    Serialization,
  };

  static CoreError database(DatabaseError e) { return CoreError(Kind::Database, std::move(e)); }
  // From the engine's error (anything with display() and debug()).
  template <class EngineError>
  static CoreError from_engine(const EngineError& e) {
    return database(DatabaseError{e.display(), e.debug()});
  }
  static CoreError crypto(std::string text) { return CoreError(Kind::Crypto, std::move(text)); }
  static CoreError storage(std::string text) { return CoreError(Kind::Storage, std::move(text)); }
  static CoreError chunk_not_found(std::string text) { return CoreError(Kind::ChunkNotFound, std::move(text)); }
  static CoreError invalid_password() { return CoreError(Kind::InvalidPassword, std::monostate{}); }
  static CoreError not_initialized() { return CoreError(Kind::NotInitialized, std::monostate{}); }
  static CoreError already_initialized() { return CoreError(Kind::AlreadyInitialized, std::monostate{}); }
  static CoreError io(IoError e) { return CoreError(Kind::Io, std::move(e)); }
  static CoreError serialization(json::JsonError e) { return CoreError(Kind::Serialization, std::move(e)); }

  // The conversions used when an I/O or JSON error is passed on.
  CoreError(IoError e) : CoreError(Kind::Io, std::move(e)) {}             // NOLINT(implicit)
  CoreError(json::JsonError e) : CoreError(Kind::Serialization, std::move(e)) {}  // NOLINT(implicit)

  Kind kind() const { return kind_; }
  // The text of Crypto, Storage and ChunkNotFound; empty for the others.
  const std::string& text() const;
  const DatabaseError* database_error() const { return std::get_if<DatabaseError>(&payload_); }
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  const json::JsonError* json_error() const { return std::get_if<json::JsonError>(&payload_); }

  std::string message() const;
  std::vector<std::string> causes() const;
  // InvalidPassword, ChunkNotFound("abc"), Io(Os { code: 13, ... }), ...
  std::string debug() const;
  // The multi-line Debug form: the value on its own line, indented, followed by a comma.
  std::string debug_pretty() const;

 private:
  using Payload = std::variant<std::monostate, std::string, DatabaseError, IoError, json::JsonError>;
  CoreError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  std::string payload_debug() const;

  Kind kind_;
  Payload payload_;
};

const char* kind_name(CoreError::Kind kind);

}  // namespace narvo::core
