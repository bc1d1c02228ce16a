// Whole-file reads with the operating system's errors as IoError values.
#pragma once

#include <filesystem>
#include <string>

#include "core/src/io_error.h"
#include "engine/src/expected.h"

namespace narvo::core {

// Whether the file system can report the path's metadata (following symbolic links).
bool path_exists(const std::filesystem::path& path);

// The whole content of the file at `path` (a directory fails with its read error). A file
// too large for the memory the process can have, or a buffer that cannot be allocated, is
// the error OutOfMemory "file too large to read into memory".
vosk::Expected<std::string, IoError> read_file(const std::filesystem::path& path);

}  // namespace narvo::core
