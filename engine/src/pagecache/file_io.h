// File I/O of the engine: one owner per descriptor, positional reads and writes that are
// completed in full, durability syncs and the advisory lock. Every later layer (the log,
// the snapshot, blob files, the conf file) goes through this module.
//
// Rules every operation keeps:
//   - A call interrupted by a signal (EINTR) is repeated; a short write is continued at the
//     next byte; a short read is continued until the buffer is full or the file ends.
//   - Any other failure comes back as vosk::Error::Io carrying the operating system's error
//     unchanged (ENOSPC, EIO, ...). Nothing here retries a real failure.
//   - A read that must fill its buffer and meets the end of the file gives an Io error of
//     kind UnexpectedEof; a write that makes no progress gives one of kind WriteZero.
//   - A name that the engine creates, renames or removes is durable only once its folder
//     is synced (sync_directory); the callers do that before they acknowledge a write that
//     depends on the name. Nothing here relies on a file system that commits names with
//     the file's own fsync.
//
// Every system call that creates, changes, syncs or removes a file or a folder of a
// database goes through that database's FileIo, the file layer named in its configuration
// (Config::file_io; the real calls unless a test names another); a File keeps the FileIo it
// was opened through for all its calls. Tests give a database a FileIo of their own to
// inject EINTR, short transfers, ENOSPC or EIO, or to record what each call made durable;
// no other database of the process sees it, so such tests run beside each other and beside
// the engine's own threads. Listing a folder and asking whether a path exists read the file
// system directly: they change nothing.
//
// Threads: a FileIo is called from every thread of its databases at once (the opening
// thread, the io thread pool's jobs, the flusher, readers); one that keeps state guards
// it. A File may be shared by reference between threads for positional I/O and syncs
// (the kernel serialises them); closing happens when its one owner destroys it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/src/error.h"
#include "engine/src/ids.h"

namespace vosk {

// The system calls of the file layer, as libc declares them (-1 and errno on failure).
// Each default makes the real call, so a test's FileIo overrides only the calls it changes
// and forwards to these for the rest.
class FileIo {
 public:
  FileIo() = default;
  FileIo(const FileIo&) = delete;
  FileIo& operator=(const FileIo&) = delete;
  virtual ~FileIo() = default;

  virtual int open(const char* path, int flags, mode_t mode);
  virtual int close(int fd);
  virtual ssize_t pread(int fd, void* buf, size_t len, off_t offset);
  virtual ssize_t pwrite(int fd, const void* buf, size_t len, off_t offset);
  virtual int fsync(int fd);
  virtual int fdatasync(int fd);
  virtual int sync_file_range(int fd, off_t offset, off_t len, unsigned flags);
  virtual int ftruncate(int fd, off_t len);
  virtual int flock(int fd, int op);
  virtual int fstat(int fd, struct ::stat* st);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int mkdir(const char* path, mode_t mode);
  virtual int rmdir(const char* path);

  // The real calls: the file layer of every database whose configuration names no other.
  // Lives until the process ends.
  static const std::shared_ptr<FileIo>& real();
};

// The Io error of errno `code`.
Error io_error_from_errno(int code);

// sync_file_range flags: wait for earlier write-out, start write-out, wait for it (7).
inline constexpr unsigned kSyncRangeWaitWriteWait = 1u | 2u | 4u;

class File {
 public:
  File() noexcept = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // open(2) through `io` with O_CLOEXEC added; `mode` applies when the file is created
  // (before the process's file-creation mask). Every later call of the File goes through
  // `io` too.
  static Result<File> open(std::shared_ptr<FileIo> io, const std::filesystem::path& path, int flags,
                           mode_t mode = 0666);

  int fd() const noexcept { return fd_; }
  // The file layer this File was opened through (null for a File that holds none).
  const std::shared_ptr<FileIo>& io() const noexcept { return io_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  bool is_open() const noexcept { return fd_ >= 0; }

  // Writes all of `bytes` at `offset`.
  Result<void> pwrite_all(std::span<const std::uint8_t> bytes, std::uint64_t offset) const;
  // Reads at `offset` until `buf` is full or the file ends; returns the bytes read.
  Result<std::size_t> pread_exact_or_eof(std::span<std::uint8_t> buf, std::uint64_t offset) const;
  // Reads exactly buf.size() bytes at `offset`; the end of the file first is UnexpectedEof.
  Result<void> pread_exact(std::span<std::uint8_t> buf, std::uint64_t offset) const;
  // Reads from `offset` to the end of the file (buffer sized from the file's length). A
  // file too large for the memory the process can have, or a buffer that cannot be
  // allocated, is the Io error OutOfMemory "file too large to read into memory".
  Result<std::vector<std::uint8_t>> read_from(std::uint64_t offset) const;

  // fsync: data and metadata.
  Result<void> sync_all() const;
  // fdatasync: data and the metadata needed to read it back (the length).
  Result<void> sync_data() const;
  // sync_file_range(offset, len, flags) as it is; ENOSYS comes back as an Io error.
  Result<void> sync_file_range(std::uint64_t offset, std::uint64_t len, unsigned flags) const;
  // The log's range sync: sync_file_range with WAIT_BEFORE | WRITE | WAIT_AFTER, falling
  // back to sync_all where the call does not exist (ENOSYS). A range sync writes data pages
  // only, never the file's length: when the range ends beyond the length this File last
  // made durable (a log that grew), fdatasync follows, so that bytes reported stable are
  // still there after a crash.
  Result<void> sync_range(std::uint64_t offset, std::uint64_t len) const;

  // ftruncate. A length that does not fit off_t is an InvalidInput error.
  Result<void> set_len(std::uint64_t len) const;
  Result<std::uint64_t> len() const;

  // flock(LOCK_EX | LOCK_NB): the error is EWOULDBLOCK while another open file holds it.
  // The lock lasts while this File is open.
  Result<void> try_lock_exclusive() const;

  // File { fd: 3, path: "index.db/db" }
  std::string debug() const;

 private:
  File(std::shared_ptr<FileIo> io, int fd, std::filesystem::path path) noexcept
      : io_(std::move(io)), fd_(fd), path_(std::move(path)) {}
  void close() noexcept;
  void note_durable_len(std::uint64_t len) const noexcept;

  std::shared_ptr<FileIo> io_;
  int fd_ = -1;
  std::filesystem::path path_;
  // The file length known to be durable (0 until a sync says more); lowered by set_len.
  mutable std::atomic<std::uint64_t> durable_len_{0};
};

// The calls below go through `io`, as a File's do.

// fsync of a directory, so that entries created, renamed or removed in it survive a crash.
Result<void> sync_directory(const std::shared_ptr<FileIo>& io, const std::filesystem::path& dir);

// rename(2): replaces `to` when it exists. Durable after a sync of both folders.
Result<void> rename_path(const std::shared_ptr<FileIo>& io, const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file, or an empty folder, as remove(3) does: unlink(2), then rmdir(2) when
// the path is a folder. A path that does not exist is the Io error NotFound (ENOENT).
Result<void> remove_path(const std::shared_ptr<FileIo>& io, const std::filesystem::path& path);

// Creates `dir` and its missing parents (permission bits 0o777 before the file-creation
// mask) and makes every new entry durable: each folder made here has its parent synced,
// innermost first, before this returns. An existing `dir` is left as it is (nothing is
// synced). A path in the way that is not a folder is the Io error of mkdir (EEXIST) or
// of the path's lookup (ENOTDIR).
Result<void> create_directories_durably(const std::shared_ptr<FileIo>& io, const std::filesystem::path& dir);

}  // namespace vosk
