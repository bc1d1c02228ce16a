// Reads of the node's own small files (the key file, config.json, the PID file), bounded and
// from regular files only, with the operating system's errors as IoError values.
//
// Whatever stands at the path, a read ends at once: a FIFO, a device or a socket is refused
// before it is opened (no read waits for a writer, none drains /dev/zero), a directory is
// the operating system's "Is a directory", and a file larger than the caller's bound is
// refused from its size alone, so a sparse file of a terabyte costs nothing. The bound also
// holds for a file that grows while it is read, and for the files of /proc, whose size
// reads as 0.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/src/expected.h"
#include "core/src/io_error.h"

namespace narvo::core {

// Whether the file system can report the path's metadata (following symbolic links).
bool path_exists(const std::filesystem::path& path);

enum class Links { Follow, Refuse };

// The whole content of the regular file at `path` when it holds at most `max_bytes`.
// Errors: the operating system's (missing, no permission, a directory: EISDIR); InvalidInput
// "a FIFO, not a regular file" (or "a character device", "a block device", "a socket"), and
// with Links::Refuse "a symbolic link, not followed" for a link at `path` itself;
// FileTooLarge "file too large (more than <bound>)".
Expected<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                       Links links = Links::Follow);

// Why a file of `mode` (as stat reports it) is not read or written as one of the node's
// files, or none for a regular file: the errors of read_regular_file.
std::optional<IoError> not_regular_file_error(unsigned mode);

// "4 KiB", "1 MiB", "100 bytes": a bound as the messages show it.
std::string size_text(std::size_t bytes);

}  // namespace narvo::core
