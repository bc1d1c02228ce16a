/*
 * Implements the engine's file layer. FileIo's default methods forward straight to the libc calls.
 * File wraps one descriptor together with the FileIo it was opened through, and turns each call's
 * -1 and errno into an Io error. Reads and writes retry EINTR and loop until the whole span is
 * transferred, and offsets that do not fit off_t are rejected before any call. File also keeps an
 * atomic durable length, which sync_range raises and set_len lowers, so that a range sync knows
 * when an fdatasync must follow; the free functions sync, rename, remove and create folders
 * through the same FileIo.
 */
#include "engine/src/pagecache/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <new>
#include <stdexcept>

#include "base/src/escape.h"
#include "engine/src/sys_limits.h"

namespace vosk {
namespace {

// This is the largest offset off_t can hold; offsets and lengths are checked against it so the
// cast to off_t never wraps.
constexpr std::uint64_t kMaxOff = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

Unexpected<Error> invalid_offset() {
  return unexpected(Error::io(IoError::custom(IoErrorKind::InvalidInput, "offset does not fit off_t")));
}

// Repeats `call` while it fails with EINTR; returns its last result.
template <class F>
auto retry_eintr(F call) {
  for (;;) {
    auto rc = call();
    // errno is read only when the call failed (rc < 0); a success returns at once, whatever errno
    // holds.
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

}  // namespace

int FileIo::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FileIo::close(int fd) { return ::close(fd); }
ssize_t FileIo::pread(int fd, void* buf, size_t len, off_t offset) { return ::pread(fd, buf, len, offset); }
ssize_t FileIo::pwrite(int fd, const void* buf, size_t len, off_t offset) {
  return ::pwrite(fd, buf, len, offset);
}
int FileIo::fsync(int fd) { return ::fsync(fd); }
int FileIo::fdatasync(int fd) { return ::fdatasync(fd); }
int FileIo::sync_file_range(int fd, off_t offset, off_t len, unsigned flags) {
  return ::sync_file_range(fd, offset, len, flags);
}
int FileIo::ftruncate(int fd, off_t len) { return ::ftruncate(fd, len); }
int FileIo::flock(int fd, int op) { return ::flock(fd, op); }
int FileIo::fstat(int fd, struct ::stat* st) { return ::fstat(fd, st); }
int FileIo::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileIo::unlink(const char* path) { return ::unlink(path); }
int FileIo::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int FileIo::rmdir(const char* path) { return ::rmdir(path); }

const std::shared_ptr<FileIo>& FileIo::real() {
  // Never destroyed: the io thread pool's jobs may still use it while the process exits.
  static const auto* const real = new std::shared_ptr<FileIo>(std::make_shared<FileIo>());
  return *real;
}

Error io_error_from_errno(int code) { return Error::io(IoError::from_os(code)); }

// The moved-from File is left with descriptor -1 and a durable length of 0, so its destructor
// closes nothing.
File::File(File&& o) noexcept
    : io_(std::move(o.io_)),
      fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      durable_len_(o.durable_len_.exchange(0)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The descriptor this File held is closed first; the self-check keeps a self-move from closing
    // the descriptor it would keep.
    close();
    io_ = std::move(o.io_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    durable_len_.store(o.durable_len_.exchange(0));
  }
  return *this;
}

void File::note_durable_len(std::uint64_t len) const noexcept {
  std::uint64_t cur = durable_len_.load();
  // Only ever raised here; terminates because each failed exchange sees a larger value.
  while (cur < len && !durable_len_.compare_exchange_weak(cur, len)) {
  }
}

File::~File() { close(); }

void File::close() noexcept {
  // A close that fails has released the descriptor all the same (Linux); it is not retried,
  // since the number may already belong to another open.
  if (fd_ >= 0) io_->close(std::exchange(fd_, -1));
}

Result<File> File::open(std::shared_ptr<FileIo> io, const std::filesystem::path& path, int flags,
                        mode_t mode) {
  // O_CLOEXEC is added to every open so that descriptors are not inherited across exec.
  int fd = retry_eintr([&] { return io->open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return unexpected(io_error_from_errno(errno));
  return File(std::move(io), fd, path);
}

Result<void> File::pwrite_all(std::span<const std::uint8_t> bytes, std::uint64_t offset) const {
  // Checks offset plus size against the limit without computing the sum, which could overflow; for
  // example, offset kMaxOff - 2 passes with 2 bytes and fails with 3.
  if (offset > kMaxOff || bytes.size() > kMaxOff - offset) return invalid_offset();
  while (!bytes.empty()) {
    // A short write returns a smaller n, and the span and offset then move past those bytes so the
    // next call writes the rest.
    ssize_t n = io_->pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(io_error_from_errno(errno));
    }
    // Zero bytes written for a non-empty buffer would loop forever, so the write ends as
    // WriteZero.
    if (n == 0) {
      return unexpected(Error::io(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer")));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::size_t> File::pread_exact_or_eof(std::span<std::uint8_t> buf, std::uint64_t offset) const {
  if (offset > kMaxOff || buf.size() > kMaxOff - offset) return invalid_offset();
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = io_->pread(fd_, buf.data() + done, buf.size() - done,
                            static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(io_error_from_errno(errno));
    }
    // A read of zero bytes is the end of the file: the count so far is returned, possibly short,
    // without an error.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void> File::pread_exact(std::span<std::uint8_t> buf, std::uint64_t offset) const {
  auto n = pread_exact_or_eof(buf, offset);
  if (!n) return unexpected(std::move(n).error());
  // For example, a 4-byte buffer with only 3 bytes left in the file gives n = 3 and then
  // UnexpectedEof.
  if (*n < buf.size()) {
    return unexpected(Error::io(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
  }
  return {};
}

Result<std::vector<std::uint8_t>> File::read_from(std::uint64_t offset) const {
  auto total = len();
  if (!total) return unexpected(std::move(total).error());
  const auto too_large = [] {
    return unexpected(Error::io(IoError::custom(IoErrorKind::OutOfMemory, "file too large to read into memory")));
  };
  // An offset at or past the current length gives a want of 0, and the loop below still makes one
  // read in case the file grew.
  const std::uint64_t want = *total > offset ? *total - offset : 0;
  if (!fits_in_memory(want)) return too_large();
  std::vector<std::uint8_t> out;
  try {
    out.resize(static_cast<std::size_t>(want));
    // The file may have grown since fstat; keep reading until a read returns nothing.
    std::size_t have = 0;
    for (;;) {
      // A full buffer grows by 4096 bytes so reading goes on. For example, with want 10 and 10
      // bytes read, the buffer grows to 4106; if the next read returns 0, have stays 10, which is
      // below 4106, and the loop ends.
      if (have == out.size()) out.resize(out.size() + 4096);
      auto n = pread_exact_or_eof(std::span(out).subspan(have), offset + have);
      if (!n) return unexpected(std::move(n).error());
      have += *n;
      if (have < out.size()) break;
    }
    // Cuts off the unfilled tail, including the extra 4096 bytes when nothing more came.
    out.resize(have);
  } catch (const std::bad_alloc&) {
    return too_large();
  } catch (const std::length_error&) {
    return too_large();
  }
  return out;
}

Result<void> File::sync_all() const {
  if (retry_eintr([&] { return io_->fsync(fd_); }) != 0) return unexpected(io_error_from_errno(errno));
  return {};
}

Result<void> File::sync_data() const {
  if (retry_eintr([&] { return io_->fdatasync(fd_); }) != 0) {
    return unexpected(io_error_from_errno(errno));
  }
  return {};
}

Result<void> File::sync_file_range(std::uint64_t offset, std::uint64_t len, unsigned flags) const {
  if (offset > kMaxOff || len > kMaxOff) return invalid_offset();
  if (retry_eintr([&] {
        return io_->sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(len), flags);
      }) != 0) {
    return unexpected(io_error_from_errno(errno));
  }
  return {};
}

Result<void> File::sync_range(std::uint64_t offset, std::uint64_t len) const {
  auto r = sync_file_range(offset, len, kSyncRangeWaitWriteWait);
  // Only ENOSYS falls back to sync_all, which makes both the data and the length durable.
  if (!r && r.error().io_error().raw_os_error() == ENOSYS) return sync_all();
  if (!r) return r;
  std::uint64_t end = offset + len;
  // For example, with 8192 durable, sync_range(8192, 4096) runs fdatasync and records 12288; a
  // later sync_range(4096, 4096) ends at 8192 and skips the fdatasync.
  if (end > durable_len_.load()) {
    if (auto d = sync_data(); !d) return d;
    note_durable_len(end);
  }
  return {};
}

Result<void> File::set_len(std::uint64_t length) const {
  if (length > kMaxOff) return invalid_offset();
  // Lowered before the call: a shorter file must never be taken as durable up to the old end.
  std::uint64_t cur = durable_len_.load();
  // durable_len_ is lowered only when it is above length, and the compare-exchange retries until
  // it sees a value no larger than length.
  while (cur > length && !durable_len_.compare_exchange_weak(cur, length)) {
  }
  if (retry_eintr([&] { return io_->ftruncate(fd_, static_cast<off_t>(length)); }) != 0) {
    return unexpected(io_error_from_errno(errno));
  }
  return {};
}

Result<std::uint64_t> File::len() const {
  struct ::stat st{};
  if (retry_eintr([&] { return io_->fstat(fd_, &st); }) != 0) return unexpected(io_error_from_errno(errno));
  // The size comes from the open descriptor and not from the path, so a rename of the path does
  // not change the answer.
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> File::try_lock_exclusive() const {
  if (retry_eintr([&] { return io_->flock(fd_, LOCK_EX | LOCK_NB); }) != 0) {
    return unexpected(io_error_from_errno(errno));
  }
  return {};
}

std::string File::debug() const {
  return "File { fd: " + std::to_string(fd_) + ", path: " + narvo::debug_quoted(path_.string()) + " }";
}

Result<void> sync_directory(const std::shared_ptr<FileIo>& io, const std::filesystem::path& dir) {
  // The folder is opened read-only with O_DIRECTORY so that fsync can act on its descriptor; the
  // File closes when f goes out of scope.
  auto f = File::open(io, dir, O_RDONLY | O_DIRECTORY);
  if (!f) return unexpected(std::move(f).error());
  return f->sync_all();
}

Result<void> rename_path(const std::shared_ptr<FileIo>& io, const std::filesystem::path& from,
                         const std::filesystem::path& to) {
  if (retry_eintr([&] { return io->rename(from.c_str(), to.c_str()); }) != 0) {
    return unexpected(io_error_from_errno(errno));
  }
  return {};
}

Result<void> remove_path(const std::shared_ptr<FileIo>& io, const std::filesystem::path& path) {
  if (retry_eintr([&] { return io->unlink(path.c_str()); }) == 0) return {};
  // Any other failure, such as ENOENT, is returned as unlink reported it.
  if (errno != EISDIR && errno != EPERM) return unexpected(io_error_from_errno(errno));
  // Linux answers EISDIR for a folder (POSIX allows EPERM): then it is one for rmdir.
  const int unlink_error = errno;
  if (retry_eintr([&] { return io->rmdir(path.c_str()); }) == 0) return {};
  // ENOTDIR from rmdir shows the path was no folder, so the error reported is unlink's own.
  if (errno == ENOTDIR) return unexpected(io_error_from_errno(unlink_error));
  return unexpected(io_error_from_errno(errno));
}

Result<void> create_directories_durably(const std::shared_ptr<FileIo>& io, const std::filesystem::path& dir) {
  // The folders that are missing, innermost first; the walk stops at the first one that
  // exists (or at the path's first component).
  std::vector<std::filesystem::path> missing;
  // Walks from dir toward the root, collecting the missing folders; for example, for a/b/c where
  // only a exists, missing becomes [a/b/c, a/b] and the walk stops at a.
  for (std::filesystem::path p = dir.lexically_normal(); !p.empty();) {
    if (p.filename().empty() && p.has_parent_path() && p != p.root_path()) {
      p = p.parent_path();  // a trailing separator
      continue;
    }
    struct ::stat st{};
    // This stat goes to the file system directly and not through FileIo, since it changes nothing.
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return unexpected(io_error_from_errno(errno));
    missing.push_back(p);
    // A relative path's first component has no parent, and a root is its own parent; either one
    // ends the walk.
    if (!p.has_parent_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  // Folders are made outermost first, the reverse of missing, because mkdir needs the parent to
  // exist.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (retry_eintr([&] { return io->mkdir(it->c_str(), 0777); }) != 0) {
      const int err = errno;
      // Made meanwhile by someone else: fine when it is a folder.
      struct ::stat st{};
      // EEXIST is accepted only when the path is now a folder; a file in the way keeps mkdir's
      // error.
      if (err != EEXIST || ::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return unexpected(io_error_from_errno(err));
      }
    }
  }
  // Syncs each new folder's parent, innermost first (for a/b/c: a/b, then a); a relative path with
  // no parent syncs the current folder ".".
  for (const auto& p : missing) {
    const std::filesystem::path parent = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
    if (auto r = sync_directory(io, parent); !r) return r;
  }
  return {};
}

}  // namespace vosk
