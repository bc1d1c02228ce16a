// IoError: an input/output failure, as the operating system or the program reports it.
//
// Three forms:
// - an operating-system error: message "<strerror text> (os error <code>)";
// - a kind with a fixed text made by the program, e.g. InvalidData with "stream did not
//   contain valid UTF-8", or a bare kind whose message is the kind's own text
//   ("unexpected end of file", "write zero", "invalid data");
// - a kind carrying a JSON error (the codec's "invalid data"): the message is the JSON
//   error's message, with its line and column.
// None of them has a cause of its own.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "core/src/json/error.h"

namespace narvo::core {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  FileTooLarge,
  Other,
  Uncategorized,
};

// The kind's own text ("entity not found", "unexpected end of file", ...).
const char* kind_text(IoErrorKind kind);
// The kind's name as it appears in Debug forms ("NotFound", "UnexpectedEof", ...).
const char* kind_name(IoErrorKind kind);

class IoError {
 public:
  // From an errno value.
  static IoError from_os(int code);
  // The current errno.
  static IoError last_os_error();
  // From a std::error_code: system/generic categories become operating-system errors,
  // anything else keeps its category's text (kind Other).
  static IoError from_error_code(const std::error_code& ec);
  // A bare kind; its message is kind_text(kind).
  static IoError simple(IoErrorKind kind);
  // A kind with a text made by the program.
  static IoError with_message(IoErrorKind kind, std::string text);
  // A kind carrying a JSON error.
  static IoError with_json(IoErrorKind kind, json::JsonError error);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> raw_os_error() const { return os_code_; }
  // The JSON error carried, if any.
  const json::JsonError* json_error() const { return json_ ? &*json_ : nullptr; }

  std::string message() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" }, Kind(WriteZero),
  // Error { kind: InvalidData, message: "..." }, Custom { kind: InvalidData, error: ... }.
  std::string debug() const;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  std::optional<int> os_code_;
  std::optional<std::string> text_;
  std::optional<json::JsonError> json_;
};

// The fixed text for bytes that are not UTF-8.
IoError invalid_utf8_error();

}  // namespace narvo::core
