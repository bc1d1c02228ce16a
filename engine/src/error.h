// vosk::Error, the one error type of every engine operation, and vosk::Result.
//
// Variants, in declared order:
//   CollectionNotFound(name)  a named tree does not exist
//   Unsupported(text)         a setting or stored format this engine refuses
//   ReportableBug(text)       an internal failure that should not happen
//   Io(IoError)               a failed operation of the operating system, as reported
//   Corruption{at, bt}        stored data failed a check; `at` names the fragment if known
//
// Display (`{}`):
//   "Collection [1, 2] does not exist", "Unsupported: <text>",
//   "Unexpected bug has happened: <text>. PLEASE REPORT THIS BUG!", "IO error: <io text>",
//   "Read corrupted data at file offset None backtrace ()" (or Some(Inline(4096)) ...).
// Debug (`{:?}`): CollectionNotFound([1, 2]), Unsupported("text"), ReportableBug("text"),
//   Io(<IoError debug>), Corruption { at: None, bt: () }.
// An engine error reports no wrapped cause.
//
// Copying: the C++ copy keeps everything. `clone()` is the engine's hand-out copy (used for
// the fatal error of a running database): an Io error becomes a new IoError of the same kind
// whose text is the Display text of the original, without the system error code.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/src/expected.h"
#include "engine/src/debug_format.h"
#include "engine/src/ivec.h"
#include "engine/src/pagecache/disk_pointer.h"

namespace vosk {

// Every fallible engine operation returns a Result: base's Expected with the engine's Error.
using narvo::Expected;
using narvo::Unexpected;
using narvo::unexpected;

// The kind of an I/O error, named as the platform's error kinds are.
enum class IoErrorKind : std::uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable,
  NetworkUnreachable, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable,
  NetworkDown, BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory,
  DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle, InvalidInput,
  InvalidData, TimedOut, WriteZero, StorageFull, NotSeekable, FilesystemQuotaExceeded,
  FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock, CrossesDevices, TooManyLinks,
  InvalidFilename, ArgumentListTooLong, Interrupted, Unsupported, UnexpectedEof, OutOfMemory,
  Other, Uncategorized,
};

std::string_view io_error_kind_name(IoErrorKind kind) noexcept;         // "NotFound"
std::string_view io_error_kind_description(IoErrorKind kind) noexcept;  // "entity not found"
IoErrorKind io_error_kind_from_errno(int code) noexcept;

// An I/O error: from the operating system (errno, its kind and the system's text), with a
// text of our own, or a bare kind.
class IoError {
 public:
  // The error of errno `code`: Display "<strerror> (os error <code>)".
  static IoError from_os(int code);
  // The current errno.
  static IoError last_os_error();
  // A kind with a text of our own: Display is the text.
  static IoError custom(IoErrorKind kind, std::string text);
  // A bare kind: Display is the kind's description.
  static IoError from_kind(IoErrorKind kind);

  IoErrorKind kind() const noexcept { return kind_; }
  std::optional<int> raw_os_error() const noexcept { return os_code_; }
  std::string display() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" },
  // Custom { kind: Other, error: "text" }, or Kind(NotFound).
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  enum class Repr : std::uint8_t { Os, Custom, Simple };
  IoError(Repr r, IoErrorKind k, std::optional<int> c, std::string t)
      : repr_(r), kind_(k), os_code_(c), text_(std::move(t)) {}
  Repr repr_;
  IoErrorKind kind_;
  std::optional<int> os_code_;
  std::string text_;  // system text for Os, own text for Custom
};

class Error {
 public:
  enum class Kind : std::uint8_t { CollectionNotFound, Unsupported, ReportableBug, Io, Corruption };

  static Error collection_not_found(IVec name) { return Error(CollectionNotFoundV{std::move(name)}); }
  static Error unsupported(std::string text) { return Error(UnsupportedV{std::move(text)}); }
  static Error reportable_bug(std::string text) { return Error(ReportableBugV{std::move(text)}); }
  static Error io(IoError e) { return Error(IoV{std::move(e)}); }
  static Error corruption(std::optional<DiskPointer> at = std::nullopt) {
    return Error(CorruptionV{at});
  }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_corruption() const noexcept { return kind() == Kind::Corruption; }
  bool is_io() const noexcept { return kind() == Kind::Io; }

  // The variant's data; each requires the matching kind (a mismatch panics).
  const IVec& collection_name() const;
  const std::string& text() const;  // Unsupported or ReportableBug
  const IoError& io_error() const;
  std::optional<DiskPointer> corruption_at() const;

  Error clone() const;

  std::string display() const;
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  struct CollectionNotFoundV {
    IVec name;
    friend bool operator==(const CollectionNotFoundV&, const CollectionNotFoundV&) = default;
  };
  struct UnsupportedV {
    std::string text;
    friend bool operator==(const UnsupportedV&, const UnsupportedV&) = default;
  };
  struct ReportableBugV {
    std::string text;
    friend bool operator==(const ReportableBugV&, const ReportableBugV&) = default;
  };
  struct IoV {
    IoError error;
    friend bool operator==(const IoV&, const IoV&) = default;
  };
  struct CorruptionV {
    std::optional<DiskPointer> at;
    friend bool operator==(const CorruptionV&, const CorruptionV&) = default;
  };
  using Variant = std::variant<CollectionNotFoundV, UnsupportedV, ReportableBugV, IoV, CorruptionV>;
  explicit Error(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

template <class T>
using Result = Expected<T, Error>;

// Shorthand for the frequent decoding failure: Corruption without a location.
inline Unexpected<Error> corruption() { return unexpected(Error::corruption()); }

}  // namespace vosk

// `{}`: Display; `{:?}`: Debug.
VOSK_DISPLAY_DEBUG_FORMATTER(vosk::Error);
VOSK_DISPLAY_DEBUG_FORMATTER(vosk::IoError);
