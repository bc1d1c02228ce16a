/*
 * Builds IoError values and renders them. Each factory sets the kind and at most one detail: an OS
 * error code (from_os, last_os_error, and from_error_code for system categories), a JsonError
 * (with_json) or a text (with_message); simple() holds the kind alone. message() and debug() look
 * at the detail in a fixed order, OS code first, then JSON, then text, and fall back to the kind's
 * own phrase or name. kind_of_errno maps errno values onto kinds, with any unlisted value as
 * Uncategorized.
 */
#include "core/src/io_error.h"

#include <string_view>

#include <fmt/format.h>

#include <cerrno>

#include "base/src/escape.h"

namespace narvo::core {

// The lower-case phrase a kind-only error shows as its message, e.g. simple(IoErrorKind::NotFound)
// reads "entity not found".
const char* kind_text(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::ConnectionAborted: return "connection aborted";
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::AddrInUse: return "address in use";
    case IoErrorKind::AddrNotAvailable: return "address not available";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::NotADirectory: return "not a directory";
    case IoErrorKind::IsADirectory: return "is a directory";
    case IoErrorKind::DirectoryNotEmpty: return "directory not empty";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::StorageFull: return "no storage space";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::FileTooLarge: return "file too large";
    case IoErrorKind::Other: return "other error";
    case IoErrorKind::Uncategorized: return "uncategorized error";
  }
  // Only reached for a value outside the enumerators.
  return "other error";
}

// The enumerator's own spelling, used inside the debug() forms.
const char* kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::FileTooLarge: return "FileTooLarge";
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::Uncategorized: return "Uncategorized";
  }
  return "Other";
}

namespace {

// EPERM and EACCES both become PermissionDenied. InvalidData, WriteZero, UnexpectedEof,
// FileTooLarge and Other never come from here, so those kinds arise only through simple,
// with_message or with_json; an unlisted code such as ELOOP becomes Uncategorized but keeps its
// number for the message.
IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ENOSPC: return IoErrorKind::StorageFull;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Uncategorized;
  }
}

}  // namespace

// The only place that sets os_code_, and the kind is derived from the code: from_os(EISDIR) has
// kind IsADirectory and the system's text followed by "(os error N)" as its message.
IoError IoError::from_os(int code) {
  IoError e;
  e.kind_ = kind_of_errno(code);
  e.os_code_ = code;
  return e;
}

// Reads errno at the call, so it must come straight after the failing call, before anything else
// can change errno.
IoError IoError::last_os_error() { return from_os(errno); }

IoError IoError::from_error_code(const std::error_code& ec) {
  // Asio reports operating-system errors in a category of its own ("asio.system") that
  // holds errno values just as the standard one does.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      std::string_view(ec.category().name()) == "asio.system") {
    // The value is taken as an errno number in each of the three accepted categories.
    return from_os(ec.value());
  }
  // Any other category keeps only its message text under kind Other; the numeric value is dropped.
  return with_message(IoErrorKind::Other, ec.message());
}

IoError IoError::simple(IoErrorKind kind) {
  IoError e;
  e.kind_ = kind;
  return e;
}

IoError IoError::with_message(IoErrorKind kind, std::string text) {
  IoError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  return e;
}

IoError IoError::with_json(IoErrorKind kind, json::JsonError error) {
  IoError e;
  e.kind_ = kind;
  e.json_ = std::move(error);
  return e;
}

std::string IoError::message() const {
  // For example, from_os(ENOENT) gives "No such file or directory (os error 2)" with the usual
  // Linux texts.
  if (os_code_) {
    return fmt::format("{} (os error {})", std::system_category().message(*os_code_), *os_code_);
  }
  if (json_) return json_->message();
  if (text_) return *text_;
  // A kind-only error shows its kind's phrase from kind_text.
  return kind_text(kind_);
}

std::string IoError::debug() const {
  // For example, from_os(EACCES) prints Os { code: 13, kind: PermissionDenied, message:
  // "Permission denied" } with the usual Linux texts.
  if (os_code_) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code_, kind_name(kind_),
                       debug_quoted(std::system_category().message(*os_code_)));
  }
  if (json_) return fmt::format("Custom {{ kind: {}, error: {} }}", kind_name(kind_), json_->debug());
  if (text_) {
    return fmt::format("Error {{ kind: {}, message: {} }}", kind_name(kind_), debug_quoted(*text_));
  }
  // For example, simple(IoErrorKind::WouldBlock) prints Kind(WouldBlock).
  return fmt::format("Kind({})", kind_name(kind_));
}

// The InvalidData error that Config::load_from returns for a config.json that is not valid UTF-8.
IoError invalid_utf8_error() {
  return IoError::with_message(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
}

}  // namespace narvo::core
