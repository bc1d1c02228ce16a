/*
 * Builds the engine's error values and their two text forms. IoError carries a kind plus either a
 * system error code with the system's text, a text of its own, or nothing, and each form renders
 * differently in display() and debug(). Kind names and descriptions come from one table indexed by
 * the kind's numeric value, and errno codes are mapped onto kinds. Error holds one of five variant
 * structs; its accessors panic when asked for data of another variant.
 */
#include "engine/src/error.h"

#include <cerrno>
#include <cstring>

#include "base/src/escape.h"
#include "base/src/panic.h"

namespace vosk {

using narvo::panic;

namespace {
struct KindText {
  std::string_view name;
  std::string_view description;
};
// Rows are found by the IoErrorKind's underlying value, so they must stay in the enum's declared
// order; the assert below checks only that the counts match.
constexpr KindText kKindTexts[] = {
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"HostUnreachable", "host unreachable"},
    {"NetworkUnreachable", "network unreachable"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"NetworkDown", "network down"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"NotADirectory", "not a directory"},
    {"IsADirectory", "is a directory"},
    {"DirectoryNotEmpty", "directory not empty"},
    {"ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {"FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
    {"StaleNetworkFileHandle", "stale network file handle"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"StorageFull", "no storage space"},
    {"NotSeekable", "seek on unseekable file"},
    {"FilesystemQuotaExceeded", "filesystem quota exceeded"},
    {"FileTooLarge", "file too large"},
    {"ResourceBusy", "resource busy"},
    {"ExecutableFileBusy", "executable file busy"},
    {"Deadlock", "deadlock"},
    {"CrossesDevices", "cross-device link or rename"},
    {"TooManyLinks", "too many links"},
    {"InvalidFilename", "invalid filename"},
    {"ArgumentListTooLong", "argument list too long"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"Other", "other error"},
    {"Uncategorized", "uncategorized error"},
};
static_assert(std::size(kKindTexts) == static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1);

// Gives "Unknown error" when strerror_r returns a null pointer; the 256-byte buffer only backs the
// call, since the text is copied into the returned string.
std::string os_text(int code) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return s != nullptr ? std::string(s) : std::string("Unknown error");
}

// Panics with the error's Debug text and the expected variant, so callers never need a return
// after it.
[[noreturn]] void wrong_kind(const char* want, const Error& e) {
  panic("engine error {} is not {}", e.debug(), want);
}
}  // namespace

// No range check: a kind outside the enum would read past the table.
std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
  return kKindTexts[static_cast<std::size_t>(kind)].name;
}
std::string_view io_error_kind_description(IoErrorKind kind) noexcept {
  return kKindTexts[static_cast<std::size_t>(kind)].description;
}

// Codes with no case here fall to Uncategorized. InvalidData, WriteZero, UnexpectedEof and Other
// are never produced by this mapping and so come only from custom() or from_kind().
IoErrorKind io_error_kind_from_errno(int code) noexcept {
  switch (code) {
    case E2BIG: return IoErrorKind::ArgumentListTooLong;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EBUSY: return IoErrorKind::ResourceBusy;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EDEADLK: return IoErrorKind::Deadlock;
    case EDQUOT: return IoErrorKind::FilesystemQuotaExceeded;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case EINTR: return IoErrorKind::Interrupted;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ELOOP: return IoErrorKind::FilesystemLoop;
    case ENOENT: return IoErrorKind::NotFound;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOSPC: return IoErrorKind::StorageFull;
    case ENOSYS: return IoErrorKind::Unsupported;
    case EMLINK: return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
    case ENETDOWN: return IoErrorKind::NetworkDown;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case ESPIPE: return IoErrorKind::NotSeekable;
    case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
    case EXDEV: return IoErrorKind::CrossesDevices;
    // Both EACCES and EPERM give PermissionDenied.
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EAGAIN: return IoErrorKind::WouldBlock;  // EWOULDBLOCK is the same number here
    default: return IoErrorKind::Uncategorized;
  }
}

// Reads the system text now, so the error keeps the message even if the locale or errno changes
// later.
IoError IoError::from_os(int code) {
  return IoError(Repr::Os, io_error_kind_from_errno(code), code, os_text(code));
}
// Reads errno at the moment of the call; any library call made between the failure and this one
// may overwrite it.
IoError IoError::last_os_error() { return from_os(errno); }
IoError IoError::custom(IoErrorKind kind, std::string text) {
  return IoError(Repr::Custom, kind, std::nullopt, std::move(text));
}
IoError IoError::from_kind(IoErrorKind kind) {
  return IoError(Repr::Simple, kind, std::nullopt, std::string());
}

// For an Os error with code 2 and system text T this gives "T (os error 2)". Dereferencing
// os_code_ is sound because only from_os builds the Os form, and it always sets the code.
std::string IoError::display() const {
  switch (repr_) {
    case Repr::Os: return fmt::format("{} (os error {})", text_, *os_code_);
    case Repr::Custom: return text_;
    case Repr::Simple: break;
  }
  // A Simple error shows the kind's description, e.g. "entity not found" for NotFound.
  return std::string(io_error_kind_description(kind_));
}

std::string IoError::debug() const {
  switch (repr_) {
    case Repr::Os:
      // The doubled braces in the format string print as literal braces. The text is quoted
      // through debug_quoted so that embedded quotes or control bytes stay readable.
      return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code_,
                         io_error_kind_name(kind_), narvo::debug_quoted(text_));
    case Repr::Custom:
      return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_),
                         narvo::debug_quoted(text_));
    case Repr::Simple: break;
  }
  return fmt::format("Kind({})", io_error_kind_name(kind_));
}

// Each accessor tests the variant with get_if; a null result means another kind and ends in
// wrong_kind's panic.
const IVec& Error::collection_name() const {
  if (auto* v = std::get_if<CollectionNotFoundV>(&v_)) return v->name;
  wrong_kind("CollectionNotFound", *this);
}
// Serves two variants, because both Unsupported and ReportableBug store a single text.
const std::string& Error::text() const {
  if (auto* v = std::get_if<UnsupportedV>(&v_)) return v->text;
  if (auto* v = std::get_if<ReportableBugV>(&v_)) return v->text;
  wrong_kind("Unsupported or ReportableBug", *this);
}
const IoError& Error::io_error() const {
  if (auto* v = std::get_if<IoV>(&v_)) return v->error;
  wrong_kind("Io", *this);
}
std::optional<DiskPointer> Error::corruption_at() const {
  if (auto* v = std::get_if<CorruptionV>(&v_)) return v->at;
  wrong_kind("Corruption", *this);
}

// An Io error becomes a Custom IoError of the same kind whose text is the original's full Display.
// For an Os error with code 2 and text T, the clone's text is "T (os error 2)", but raw_os_error()
// then returns nothing. Every other variant is copied unchanged.
Error Error::clone() const {
  if (auto* v = std::get_if<IoV>(&v_)) {
    return Error::io(IoError::custom(v->error.kind(), v->error.display()));
  }
  return *this;
}

namespace {
// Renders an optional location as "Some(<pointer debug>)" or "None".
std::string debug_optional_pointer(const std::optional<DiskPointer>& at) {
  return at ? fmt::format("Some({})", at->debug()) : std::string("None");
}
}  // namespace

// kind() is the variant's index, so the Kind enum must list the variants in the same order as the
// std::variant alternatives for these get calls to match.
std::string Error::display() const {
  switch (kind()) {
    case Kind::CollectionNotFound:
      return fmt::format("Collection {} does not exist", std::get<CollectionNotFoundV>(v_).name);
    case Kind::Unsupported:
      return fmt::format("Unsupported: {}", std::get<UnsupportedV>(v_).text);
    case Kind::ReportableBug:
      return fmt::format("Unexpected bug has happened: {}. PLEASE REPORT THIS BUG!",
                         std::get<ReportableBugV>(v_).text);
    case Kind::Io:
      return fmt::format("IO error: {}", std::get<IoV>(v_).error.display());
    case Kind::Corruption:
      break;
  }
  // Corruption is handled after the switch. The backtrace is always printed as "()", since no
  // backtrace is stored.
  return fmt::format("Read corrupted data at file offset {} backtrace ()",
                     debug_optional_pointer(std::get<CorruptionV>(v_).at));
}

std::string Error::debug() const {
  switch (kind()) {
    case Kind::CollectionNotFound:
      return fmt::format("CollectionNotFound({})", std::get<CollectionNotFoundV>(v_).name);
    case Kind::Unsupported:
      return fmt::format("Unsupported({})", narvo::debug_quoted(std::get<UnsupportedV>(v_).text));
    case Kind::ReportableBug:
      return fmt::format("ReportableBug({})", narvo::debug_quoted(std::get<ReportableBugV>(v_).text));
    case Kind::Io:
      return fmt::format("Io({})", std::get<IoV>(v_).error.debug());
    case Kind::Corruption:
      break;
  }
  // Same layout as the Display case, e.g. "Corruption { at: None, bt: () }".
  return fmt::format("Corruption {{ at: {}, bt: () }}",
                     debug_optional_pointer(std::get<CorruptionV>(v_).at));
}

}  // namespace vosk
